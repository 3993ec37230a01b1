/*
 * Tests the USB source in two layers: the pure rules for choosing, naming and converting a device,
 * then the source with its worker thread, driven by HID recordings. The recordings come through a
 * faulty backend wrapper whose counters of opens, reads, writes and open handles let a test assert
 * how much device I/O a call caused, and whose switches inject open or read failures. Log records
 * are captured in memory so tests can count written and folded warnings.
 */
#include <pellmora_agent/source/usb.hpp>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pellmora/json_tree.hpp>
#include <pellmora/log.hpp>
#include <pellmora/testing/run.hpp>
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora_agent/usb_reader/recorded_backend.hpp>
#include <pellmora_agent/usb_reader/testing/faulty_backend.hpp>

namespace pellmora_agent::source::usb {
namespace {

namespace hid = usb_reader::hid;
using pellmora::json::dump_compact;
using pellmora::testing::run;
using pellmora::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using usb_reader::ReaderDevice;
using usb_reader::testing::backend_of;
using usb_reader::testing::FaultyBackend;

// PELLMORA_HID_TESTDATA names the directory that holds the recordings.
std::string testdata(std::string_view name) { return std::string(PELLMORA_HID_TESTDATA) + "/" + std::string(name); }

// Reads feature report id back through the backend: byte 0 carries the id, and the buffer is cut
// to the length the read returned, or emptied when the read fails.
std::vector<std::uint8_t> stored_report(hid::HidBackend& backend, const std::string& path, std::uint8_t id) {
  auto device = backend.open(path);
  std::vector<std::uint8_t> buf(64, 0);
  buf[0] = id;
  auto n = (*device)->get_feature(buf);
  buf.resize(n ? *n : 0);
  return buf;
}

// pid is fixed at 0501, the manufacturer is blank and the port is empty, so interface_path falls
// back to the path.
ReaderDevice device(std::string vid, std::string product, std::string serial = "", std::string path = "/dev/hidraw0") {
  return ReaderDevice{.vid = std::move(vid),
                      .pid = "0501",
                      .path = std::move(path),
                      .serial = std::move(serial),
                      .manufacturer = "",
                      .product = std::move(product)};
}

// Both members live for the test's scope, and the sink receives every log record written
// meanwhile.
struct LogCapture {
  std::shared_ptr<pellmora::log::MemorySink> sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink scoped{sink};
};

// --- the rules, without the thread ---

TEST(UsbDeclaration, ChoosesAKnownUpsVendorThenANamedProduct) {
  struct Case {
    std::vector<ReaderDevice> devices;
    std::optional<std::string> want_path;
  };
  // The fourth case has neither a listed vendor nor a product name, so nothing is chosen, just as
  // for an empty list.
  const Case cases[] = {
      {{device("1234", "Thing", "", "/a"), device("0764", "CP", "", "/b")}, "/b"},
      {{device("051D", "", "", "/a")}, "/a"},  // vendor ids compare lower-cased
      {{device("1234", " \t", "", "/a"), device("abcd", "Named", "", "/b")}, "/b"},
      {{device("1234", "", "", "/a")}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto chosen = choose_ups(c.devices);
    EXPECT_EQ(chosen ? std::optional(chosen->path) : std::nullopt, c.want_path);
  }
}

TEST(UsbDeclaration, SerialOrPathIdentity) {
  struct Case {
    std::string serial;
    std::string want_uid;
  };
  // Serials that fail is_usable_serial fall back to this vid:pid:path uid.
  const std::string path_uid = "usb:0764:0501:/dev/hidraw4";
  // "000000000000", "N/A" and "Unknown" are placeholders; "1111" repeats one character; "--" and
  // "ab" are under three bytes, and "-/-" has no letter or digit.
  const Case cases[] = {
      {"  AB12345 ", "usb:serial:AB12345"},
      {"\u3000AB12\u00a0", "usb:serial:AB12"},  // Unicode white space trimmed
      {"000000000000", path_uid},
      {"N/A", path_uid},
      {"Unknown", path_uid},
      {"1111", path_uid},
      {"--", path_uid},
      {"-/-", path_uid},
      {"", path_uid},
      {"ab", path_uid},
      {"---", path_uid},
      {"\u00e9\u00e9\u00e8", path_uid},  // no ASCII letter or digit
      {"AB\xff"
       "12",
       path_uid},             // not UTF-8
      {"0000000", path_uid},  // one character repeated
      {"00a", "usb:serial:00a"},
  };
  for (const Case& c : cases) {
    ReaderDevice d = device("0764", "CP1500", c.serial, "/dev/hidraw4");
    d.manufacturer = "CPS";
    const auto decl = declaration_of(d);
    EXPECT_EQ(decl.device_uid, c.want_uid) << c.serial;
    EXPECT_EQ(decl.identity_method, c.want_uid == path_uid ? model::IDENTITY_USB_PATH : model::IDENTITY_SERIAL);
    EXPECT_EQ(decl.serial_raw, c.serial.empty() ? std::nullopt : std::optional(c.serial));  // untrimmed
  }
  // The manufacturer is blank here, so vendor is absent from the JSON, and with no port set
  // port_path is the hidraw path.
  const auto decl = declaration_of(device("0764", "CP1500", "  AB12345 ", "/dev/hidraw4"));
  EXPECT_EQ(model::to_json(decl),
            R"({"device_uid":"usb:serial:AB12345","source":1,"identity_method":1,"model":"CP1500",)"
            R"("serial_raw":"  AB12345 ","vid_pid":"0764:0501","port_path":"/dev/hidraw4"})");
}

// Without a usable serial the UPS is named by its USB port, so the name stays
// when the hidraw numbers move (another device, another boot order).
TEST(UsbDeclaration, WithoutASerialTheUsbPortNamesTheUps) {
  // Both nodes give the same uid and port_path because the port is set.
  for (const char* node : {"/dev/hidraw0", "/dev/hidraw3"}) {
    ReaderDevice d = device("0764", "CP1500", "N/A", node);
    d.port = "1-1.4";
    const auto decl = declaration_of(d);
    EXPECT_EQ(model::to_json(decl),
              R"({"device_uid":"usb:0764:0501:1-1.4","source":1,"identity_method":2,"model":"CP1500",)"
              R"("serial_raw":"N/A","vid_pid":"0764:0501","port_path":"1-1.4"})");
  }
  // A usable serial still wins over the port.
  ReaderDevice d = device("0764", "CP1500", "AB12345", "/dev/hidraw0");
  d.port = "1-1.4";
  EXPECT_EQ(declaration_of(d).device_uid, "usb:serial:AB12345");
}

TEST(UsbSnapshotRules, StatusFlagsFromReaderBits) {
  // Each pair is reader bits and the expected flag word; the sixth case shows those five bits
  // contribute nothing.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0x1 | 0x20 | 0x10, 0x19},  // ACPresent, Charging, NeedReplacement
      {0x2000, 0x0},              // ShutdownImminent alone adds nothing
      {0x2 | 0x4 | 0x40, 0x2 | 0x4 | 0x20},
      {0x400, 0x40},
      {0x80 | 0x200 | 0x4000, 0x80 | 0x100 | 0x200},
      {0x8 | 0x100 | 0x800 | 0x1000 | 0x8000, 0x0},
      {0x0, 0x0},
  };
  for (const auto& [bits, want] : cases) EXPECT_EQ(status_flags_of(bits), want) << std::hex << bits;
}

TEST(UsbSnapshotRules, RuntimeRoundedAndClamped) {
  // NaN gives 0 through its own check; negatives and values past the uint32 range land on the
  // clamp bounds; halves round away from zero.
  const std::pair<double, std::uint32_t> cases[] = {
      {1799.5, 1800}, {1799.4, 1799}, {-5.0, 0}, {0.5, 1}, {std::nan(""), 0}, {1e12, 4294967295u}, {2580.0, 2580},
  };
  for (const auto& [runtime, want] : cases) EXPECT_EQ(runtime_seconds(runtime), want) << runtime;
}

TEST(UsbSnapshotRules, VariablesBesideTheTypedReadingsGoIntoExtra) {
  usb_reader::ReaderMetrics m;
  m.load_pct = 38.0;
  m.battery_runtime_s = 1799.5;
  m.status = 0x1;
  // ups.realpower appears twice and the later 351 wins; ups.load, battery.charge and ups.status
  // are typed and skipped. "n/a" does not parse and "1e999" is out of range for a double, so both
  // stay text, and the firmware string keeps its leading space.
  const std::vector<usb_reader::ReaderVar> vars = {
      {.name = "ups.realpower", .value = "350", .numeric = true},
      {.name = "input.transfer.low", .value = " 170 ", .numeric = true},
      {.name = "ups.load", .value = "38", .numeric = true},
      {.name = "battery.charge", .value = "100", .numeric = true},
      {.name = "ups.status", .value = "OL", .numeric = false},
      {.name = "ups.firmware", .value = " 6.5.I", .numeric = false},
      {.name = "ups.power", .value = "n/a", .numeric = true},
      {.name = "ups.power.nominal", .value = "1e999", .numeric = true},
      {.name = "ups.realpower", .value = "351", .numeric = true},
  };
  const Snapshot s = snapshot_of(m, vars);
  EXPECT_EQ(s.status_flags, 0x1u);
  // 1799.5 rounds to 1800.
  EXPECT_EQ(s.battery_runtime_s, 1800u);
  EXPECT_EQ(dump_compact(s.to_metrics()),
            R"({"battery_runtime_s":1800,"input.transfer.low":170.0,"load_pct":38.0,"status_flags":1,)"
            R"("ups.firmware":" 6.5.I","ups.power":"n/a","ups.power.nominal":"1e999","ups.realpower":351.0})");
}

// --- the source and its thread, on recordings ---

TEST(UsbSource, ApcRecordingDeclaresTheUpsAndReadsItOnMains) {
  LogCapture logs;
  const std::string file = testdata("apc-back-ups-cs-500.complete.hidrec");
  UsbSource source(backend_of({"apc-back-ups-cs-500.complete.hidrec"}));
  const auto devices = run(source.devices());
  // capabilities is an empty list rather than missing because the device opened and its commands
  // gave no tokens; port_path is the recording file, the path the device is opened by.
  ASSERT_EQ(devices.size(), 1u);
  // The charge and its low limit range over 0..100: percentages of the full charge the UPS declares.
  EXPECT_EQ(model::to_json(devices[0]),
            R"({"device_uid":"usb:serial:AB0427******","source":1,"identity_method":1,)"
            R"("vendor":"American Power Conversion","model":"Back-UPS 500","serial_raw":"AB0427******",)"
            R"("vid_pid":"051d:0002","port_path":")" +
                file +
                R"(","capabilities":[],)"
                R"("metric_caps":{"battery.charge":{"rw":false,"type":"number","min":0.0,"max":100.0},)"
                R"("battery.charge.low":{"rw":false,"type":"number","min":0.0,"max":100.0},)"
                R"("battery.runtime":{"rw":false,"type":"number","min":0.0,"max":65534.0},)"
                R"("battery.voltage":{"rw":false,"type":"number","min":0.0,"max":656.0},)"
                R"("battery.voltage.nominal":{"rw":false,"type":"number","min":0.0,"max":656.0}}})");
  // Variables outside the typed set, such as battery.charge.low, appear as extras beside the typed
  // readings.
  const auto s = run(source.snapshot("usb:serial:AB0427******"));
  ASSERT_TRUE(s);
  EXPECT_EQ(dump_compact(s->to_metrics()),
            R"({"battery.charge.low":10.0,"battery.voltage.nominal":12.0,"battery_charge":100.0,)"
            R"("battery_runtime_s":2580,"battery_voltage":13.58,"status_flags":1})");
  EXPECT_EQ(logs.sink->count("usb reader poll ok"), 1u);
}

TEST(UsbSource, ThroughTheReplayVariable) {
  LogCapture logs;
  std::shared_ptr<UsbSource> source;
  {
    // The variable is set only while the source is built; the backend is chosen then and kept
    // afterwards.
    ScopedEnv replay("PELLMORA_HID_REPLAY", testdata("synthetic-ups.hidrec").c_str());
    source = std::make_shared<UsbSource>();
  }
  const auto devices = run(source->devices());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_uid, "usb:serial:SYN0001");
  EXPECT_THAT(*devices[0].capabilities,
              ElementsAre("battery_test_quick", "battery_test_cancel", "beeper_mute", "beeper_enable"));
  const auto s = run(source->snapshot("usb:serial:SYN0001"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status_flags, status_flags::ON_MAINS | status_flags::CHARGING | status_flags::REPLACE_BATTERY);
  EXPECT_EQ(s->load_pct, 38.0);
  EXPECT_EQ(s->battery_charge, 87.0);
  EXPECT_EQ(s->battery_runtime_s, 1799u);
  EXPECT_EQ(s->input_voltage, 230.0);
  EXPECT_EQ(s->output_voltage, 230.0);
  EXPECT_EQ(s->input_frequency, 49.9);
  EXPECT_EQ(s->battery_voltage, 13.58);
  EXPECT_TRUE(s->extra.empty());
}

TEST(UsbSource, ReplayThatCannotBeLoadedGivesNoDevicesRatherThanTheRealOnes) {
  LogCapture logs;
  std::shared_ptr<UsbSource> source;
  {
    // A replay path that does not load yields an empty recorded backend, so no real device is
    // scanned and one error is logged.
    ScopedEnv replay("PELLMORA_HID_REPLAY", "/nonexistent/ups.hidrec");
    source = std::make_shared<UsbSource>();
  }
  EXPECT_TRUE(run(source->devices()).empty());
  EXPECT_EQ(logs.sink->count("cannot load the recorded HID devices"), 1u);
}

TEST(UsbSource, CommandThroughTheExecutorChangesOnlyItsFieldInTheDevice) {
  LogCapture logs;
  const std::string file = testdata("synthetic-ups.hidrec");
  auto backend = backend_of({"synthetic-ups.hidrec"});
  auto source = std::make_shared<UsbSource>(backend);
  const auto executor = source->command_executor();
  EXPECT_THAT(run(executor->supported_instcmds()),
              ElementsAre("test.battery.start.quick", "test.battery.stop", "beeper.mute", "beeper.enable"));

  EXPECT_TRUE(run(executor->execute("beeper.mute")));
  EXPECT_EQ(stored_report(backend->inner(), file, 5), (std::vector<std::uint8_t>{0x05, 0x00, 0x3c, 0x00, 0x03}));
  // Between the two accepted commands only byte 1 of feature report 5 changes.
  EXPECT_TRUE(run(executor->execute("test.battery.start.quick")));
  EXPECT_EQ(stored_report(backend->inner(), file, 5), (std::vector<std::uint8_t>{0x05, 0x01, 0x3c, 0x00, 0x03}));

  // Commands the device does not offer are refused with the bad-argument text.
  const std::pair<std::string, std::string> refusals[] = {
      {"beeper.disable", "bad argument"},
      {"test.battery.start.deep", "bad argument"},
  };
  for (const auto& [name, text] : refusals) {
    const auto r = run(executor->execute(name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().headline(), text);
  }
  const auto set = run(executor->set_var("battery.charge.low", "20"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().headline(), "bad argument");
  // Only the two accepted commands wrote to the device; the refusals and the write request did
  // not.
  EXPECT_EQ(backend->faults()->writes, 2);
  EXPECT_EQ(backend->faults()->opens, 1);  // one handle for the thread's life
}

TEST(UsbSource, NoUpsAttached) {
  LogCapture logs;
  auto source = std::make_shared<UsbSource>(std::make_shared<hid::RecordedBackend>(std::vector<hid::Recording>{}));
  // With nothing attached, each request rescans, finds nothing and fails to open.
  EXPECT_TRUE(run(source->devices()).empty());
  EXPECT_EQ(run(source->snapshot("usb:serial:X")), std::nullopt);
  const auto r = run(source->command_executor()->execute("beeper.mute"));
  ASSERT_FALSE(r);
  // execute fails on the open step, before any command reaches a reader.
  EXPECT_EQ(r.error().headline(), "device not open");
  EXPECT_TRUE(run(source->command_executor()->supported_instcmds()).empty());
  // devices tries twice (capabilities, then variables), the others once each:
  // one warning, the rest folded into the next one a minute later.
  EXPECT_EQ(logs.sink->count("UsbReader::open failed"), 1u);
  // Every open failure, written or folded, carries the not-found error text.
  for (const auto& rec : logs.sink->records())
    if (rec.message == "UsbReader::open failed") {
      EXPECT_EQ(rec.field("error"), "no matching HID UPS found");
    }
}

TEST(UsbSource, DeclaredUpsThatCannotBeOpenedIsStillDeclared) {
  LogCapture logs;
  auto backend = backend_of({"synthetic-ups.hidrec"});
  // The scan still finds the device while opening fails, so it is held and declared but nothing is
  // read from it.
  backend->faults()->open_fails = true;
  auto source = std::make_shared<UsbSource>(backend);
  auto devices = run(source->devices());
  ASSERT_EQ(devices.size(), 1u);
  // Both capability fields stay missing because neither step could open the device.
  EXPECT_EQ(devices[0].capabilities, std::nullopt);
  EXPECT_EQ(devices[0].metric_caps, std::nullopt);
  EXPECT_EQ(run(source->snapshot("usb:serial:SYN0001")), std::nullopt);
  const auto warnings = logs.sink->records();
  ASSERT_FALSE(warnings.empty());
  // Linux advice only: no group or udev rule of ours exists to point at.
  EXPECT_EQ(
      warnings[0].message,
      "a UPS is present on the USB bus but the agent cannot open it -- almost always a permission problem: "
      "hidraw device nodes (`ls -l /dev/hidraw*`) can be opened by root only, unless a udev rule grants access to "
      "another account; run the agent as root, as the pellmora-agent service does");
  EXPECT_EQ(warnings[0].field("error"), "I/O error talking to the device");
  // Each of the twenty ticks retries the open; the fold keeps the permission warning to its one
  // written line.
  for (int tick = 0; tick < 20; ++tick) EXPECT_EQ(run(source->snapshot("usb:serial:SYN0001")), std::nullopt);
  EXPECT_EQ(logs.sink->count(warnings[0].message), 1u);

  // Once it can be opened, the next devices request fills what was missing.
  backend->faults()->open_fails = false;
  // The cleared flag makes this request open the device and fill both fields.
  devices = run(source->devices());
  EXPECT_THAT(*devices[0].capabilities,
              ElementsAre("battery_test_quick", "battery_test_cancel", "beeper_mute", "beeper_enable"));
  EXPECT_EQ(devices[0].metric_caps->size(), 7u);
  const int reads = backend->faults()->reads;
  EXPECT_EQ(run(source->devices()), devices);  // filled once: no more device reads
  EXPECT_EQ(backend->faults()->reads, reads);
}

TEST(UsbSource, ReadsOnlyTheDeclaredUpsAndOnlyForItsUid) {
  LogCapture logs;
  // An unknown vendor's Power Device first, the APC second: the APC is declared
  // and read, by its path, never the first one.
  auto unbranded_first = backend_of({"vid5131-pid2007-ups.hidrec", "apc-back-ups-cs-500.complete.hidrec"});
  auto source = std::make_shared<UsbSource>(unbranded_first);
  // The APC is chosen by vendor although it is listed second, so its serial uid is the held one.
  const auto s = run(source->snapshot("usb:serial:AB0427******"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->battery_runtime_s, 2580u);
  const int reads = unbranded_first->faults()->reads;
  // The other device's path-based uid is not the held one, so the worker replies at once.
  EXPECT_EQ(run(source->snapshot("usb:5131:2007:" + testdata("vid5131-pid2007-ups.hidrec"))), std::nullopt);
  EXPECT_EQ(unbranded_first->faults()->reads, reads);  // no device I/O for another uid
}

TEST(UsbSource, PollFailuresKeepTheHandle) {
  struct Case {
    hid::HidErrorKind kind;
    pellmora::log::Level level;
    std::string message;
  };
  const Case cases[] = {
      {hid::HidErrorKind::BadAnswer, pellmora::log::Level::Debug, "reader data is stale; skipping snapshot this tick"},
      {hid::HidErrorKind::DeviceGone, pellmora::log::Level::Warn,
       "reader poll failed; keeping handle, will retry next tick"},
  };
  for (const Case& c : cases) {
    // A fresh capture per case keeps each message count to its own case.
    LogCapture logs;
    auto backend = backend_of({"synthetic-ups.hidrec"});
    auto source = std::make_shared<UsbSource>(backend);
    ASSERT_TRUE(run(source->snapshot("usb:serial:SYN0001")));
    // every_read makes each device read fail with the given kind; BadAnswer surfaces as stale
    // data, DeviceGone as a poll failure.
    backend->faults()->every_read = c.kind;
    EXPECT_EQ(run(source->snapshot("usb:serial:SYN0001")), std::nullopt);
    EXPECT_EQ(logs.sink->count(c.message), 1u) << c.message;
    backend->faults()->every_read.reset();
    EXPECT_TRUE(run(source->snapshot("usb:serial:SYN0001")));
    // The handle from the first snapshot survived the failure: still one open.
    EXPECT_EQ(backend->faults()->opens, 1);
  }
}

TEST(UsbSource, ThreadEndsAndClosesTheDeviceWhenTheLastSenderIsGone) {
  LogCapture logs;
  auto backend = backend_of({"synthetic-ups.hidrec"});
  auto source = std::make_shared<UsbSource>(backend);
  auto executor = source->command_executor();
  ASSERT_TRUE(run(executor->execute("beeper.enable")));
  source.reset();
  // The executor's own sending end keeps the thread and the device.
  EXPECT_TRUE(run(executor->execute("beeper.mute")));
  EXPECT_EQ(backend->faults()->open_handles, 1);
  executor.reset();
  // Dropping the last sender ends the worker loop and destroys the reader, closing the device on
  // the worker thread; wait_all_closed waits for that.
  EXPECT_TRUE(backend->faults()->wait_all_closed());
}

TEST(UsbSource, ConcurrentCallersAreServedOneAtATime) {
  LogCapture logs;
  auto backend = backend_of({"synthetic-ups.hidrec"});
  auto source = std::make_shared<UsbSource>(backend);
  asio::io_context io;
  int answered = 0;
  // All sixteen coroutines run on one io_context; their requests queue to the single worker, which
  // serves them one at a time.
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(io, source->snapshot("usb:serial:SYN0001"), [&](std::exception_ptr e, std::optional<Snapshot> s) {
      EXPECT_FALSE(e);
      EXPECT_TRUE(s);
      ++answered;
    });
    asio::co_spawn(io, source->devices(), [&](std::exception_ptr e, std::vector<model::DeviceDecl> d) {
      EXPECT_FALSE(e);
      EXPECT_EQ(d.size(), 1u);
      ++answered;
    });
  }
  io.run();
  EXPECT_EQ(answered, 16);
  // Sixteen interleaved requests still share a single open handle.
  EXPECT_EQ(backend->faults()->opens, 1);
}

}  // namespace
}  // namespace pellmora_agent::source::usb
