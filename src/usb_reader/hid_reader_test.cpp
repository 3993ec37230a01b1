/*
 * Tests UsbReader and the free functions against recorded HID devices: recording files, or
 * recordings built here from a hex descriptor and feature reports. Each recording backend is
 * wrapped in a FaultyBackend, whose DeviceFaults can make reads, opens or writes fail and which
 * counts writes, so error paths and write effects can be checked. Tests that write or inject
 * faults build a fresh backend per case, because a command changes the stored report and faults
 * stay set on the backend. Most tests open through "auto" with open_or_die, then compare poll,
 * list_vars or the layout accessors with expected values.
 */
#include <pellmora_agent/usb_reader/hid_reader.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hid_test_support.hpp"
#include <pellmora_agent/usb_reader/recorded_backend.hpp>
#include <pellmora_agent/usb_reader/testing/faulty_backend.hpp>

namespace pellmora_agent::usb_reader {
namespace {

using hid::test::bytes_of;
using hid::test::testdata;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using usb_reader::testing::backend_of;
using usb_reader::testing::DeviceFaults;
using usb_reader::testing::FaultyBackend;

// A recording made in the test: ids, strings, a descriptor and feature reports.
hid::Recording recording(std::string path, std::uint16_t vid, std::uint16_t pid, std::string serial,
                         std::string descriptor_hex, std::map<std::uint8_t, std::string> features = {},
                         std::string product = "UPS") {
  // Only the info fields the reader uses are set. features maps report ids to the bytes served for
  // get-feature.
  hid::Recording r;
  r.info.path = std::move(path);
  r.info.vendor_id = vid;
  r.info.product_id = pid;
  r.info.product = std::move(product);
  r.info.serial = std::move(serial);
  r.info.report_descriptor = bytes_of(descriptor_hex);
  for (auto& [id, hex] : features) r.features[id] = bytes_of(hex);
  return r;
}

std::shared_ptr<FaultyBackend> backend_of(std::vector<hid::Recording> recordings) {
  // The FaultyBackend wraps a RecordedBackend holding the recordings, so faults are injected
  // between the reader and the recordings.
  return std::make_shared<FaultyBackend>(std::make_shared<hid::RecordedBackend>(std::move(recordings)));
}

UsbReader open_or_die(hid::HidBackend& backend, std::string_view target = "auto") {
  // A failed open throws with the error text, so the test stops with a readable message instead of
  // dereferencing an empty result.
  auto reader = UsbReader::open(backend, target);
  if (!reader) throw std::runtime_error(std::string(reader_error_text(reader.error())));
  return std::move(*reader);
}

std::vector<std::uint8_t> stored_report(hid::HidBackend& backend, std::string_view path, std::uint8_t id) {
  // Reads the report back through a new handle with a 64-byte buffer. The result is cut to the
  // answered length, or is empty when the read fails.
  auto device = backend.open(path);
  std::vector<std::uint8_t> buf(64, 0);
  buf[0] = id;
  auto n = (*device)->get_feature(buf);
  buf.resize(n ? *n : 0);
  return buf;
}

// A UPS with only PresentStatus buttons in its one feature report.
constexpr std::string_view BUTTONS_ONLY =
    "05 84 09 04 a1 01 09 02 a1 02 85 07 05 85 09 d0 09 44 09 45 09 42 75 01 95 04 15 00 25 01 b1 02"
    " 95 04 b1 03 c0 c0";
// A UPS that declares nothing in feature reports.
constexpr std::string_view NO_FEATURES = "05 84 09 04 a1 01 85 01 09 30 75 08 95 01 15 00 25 ff 81 02 c0";
// A battery (page 0x85 top-level collection): not a UPS to this reader.
constexpr std::string_view BATTERY = "05 85 09 01 a1 01 85 01 09 66 75 08 95 01 15 00 25 64 b1 02 c0";

// --- the real recordings ---

TEST(HidReaderApc, UsesTheFeatureValueCapsOfThePowerDeviceCollection) {
  auto backend = backend_of({"apc-back-ups-cs-500.complete.hidrec"});
  UsbReader reader = open_or_die(*backend);
  // Report ids appear in first-seen order, not sorted, which is why 35 comes before 1c and 40.
  EXPECT_THAT(reader.feature_report_ids(),
              ElementsAreArray(bytes_of("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 35 1c 40")));
  EXPECT_EQ(reader.feature_report_length(), 6);      // report 0x0c: id, 24 + 16 bits
  EXPECT_TRUE(reader.status_collections().empty());  // its status usages are 8-bit values, not buttons
  // The recording declares no test or alarm usage, so there are no command usages and no command
  // names.
  EXPECT_TRUE(reader.command_usages().empty());
  EXPECT_TRUE(reader.list_instcmds().empty());
  // The battery voltage: volts at 10^5 in the descriptor, so 10^-2 net.
  const auto& caps = reader.value_caps();
  // 0x840030 is page 0x84, usage 0x30, in the same full-usage form that covers splits.
  const auto voltage = std::find_if(caps.begin(), caps.end(), [](const auto& c) { return c.full_usage() == 0x840030; });
  ASSERT_NE(voltage, caps.end());
  EXPECT_EQ(voltage->report_id, 0x09);
  EXPECT_EQ(voltage->link_usage, 0x24);
  EXPECT_EQ(voltage->unit_exp, -2);
  EXPECT_EQ(voltage->bit_size, 16);
  EXPECT_FALSE(voltage->in_outlet);
}

// upsc for this UPS: battery.charge 100, battery.runtime 2580, battery.voltage
// 13.6, ups.status OL. That program prints the voltage to one decimal; the
// device says 1358 at 10^-2.
TEST(HidReaderApc, PollReadsChargeRuntimeVoltageAndOnMains) {
  auto backend = backend_of({"apc-back-ups-cs-500.complete.hidrec"});
  UsbReader reader = open_or_die(*backend);
  const auto m = reader.poll();
  ASSERT_TRUE(m);
  ReaderMetrics want;
  want.battery_charge = 100.0;
  want.battery_runtime_s = 2580.0;
  want.battery_voltage = 13.58;
  // The reader keeps the device's two decimals, 13.58, where the other program rounds to 13.6.
  // Mains is the only status flag.
  want.status = reader_status::AC_PRESENT;
  EXPECT_EQ(*m, want);
}

// upsc: battery.voltage.nominal 12.0, battery.voltage 13.6, battery.charge 100,
// battery.runtime 2580, battery.charge.low 10 (battery.charge.warning 50 comes
// from WarningCapacityLimit, which has no name here).
TEST(HidReaderApc, ListsTheNamedVariables) {
  auto backend = backend_of({"apc-back-ups-cs-500.complete.hidrec"});
  UsbReader reader = open_or_die(*backend);
  const auto vars = reader.list_vars();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& v : vars) got.emplace_back(v.name, v.value);
  // Values come back as shortest decimal text, so the nominal voltage prints as "12", not "12.0".
  EXPECT_THAT(got, ElementsAre(std::pair{"battery.voltage.nominal", "12"}, std::pair{"battery.voltage", "13.58"},
                               std::pair{"battery.charge", "100"}, std::pair{"battery.runtime", "2580"},
                               std::pair{"battery.charge.low", "10"}));
  EXPECT_EQ(vars[1].range, (std::pair<std::int32_t, std::int32_t>{0, 656}));  // 0..65534 at 10^-2
  for (const auto& v : vars) {
    EXPECT_TRUE(v.numeric);
    EXPECT_FALSE(v.writable);
    EXPECT_TRUE(v.enum_values.empty());
  }
}

// What the feature-only recording shows: ACPresent is declared, but its report
// cannot be read, so the reader claims neither mains nor battery.
TEST(HidReaderApc, UnreadAcPresentGivesNeitherMainsNorBattery) {
  auto backend = backend_of({"apc-back-ups-cs-500.hidrec"});
  UsbReader reader = open_or_die(*backend);
  const auto m = reader.poll();
  ASSERT_TRUE(m);
  // ACPresent is declared but its report was not read, so mains is unknown and the status is 0.
  // The voltage comes from a report that was read.
  EXPECT_EQ(m->status, 0u);
  EXPECT_EQ(m->battery_charge, std::nullopt);
  EXPECT_EQ(m->battery_voltage, 13.58);
}

// The complete recording serves Input bytes as Feature reports for these ids;
// that is only sound where the descriptor lays both out the same.
TEST(HidReaderApc, InputReportsServedAsFeatureHaveTheFeatureLayout) {
  const auto descriptor = hid::parse_report_descriptor(hid::test::fixture_descriptor("apc-back-ups-cs-500"));
  ASSERT_TRUE(descriptor);
  const auto& tlc = descriptor->collections.at(0);
  // Collects (full usage, bit offset, bit size, count) for every value and button of one report
  // type and id, so two layouts can be compared field by field.
  auto layout = [&](hid::ReportType type, std::uint8_t id) {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint16_t, std::uint16_t>> out;
    for (const auto* list : {&tlc.values(type), &tlc.buttons(type)})
      for (const auto& c : *list)
        if (c.report_id == id) out.emplace_back(c.full_usage(), c.bit_offset, c.report_size, c.report_count);
    return out;
  };
  for (std::uint8_t id : {0x06, 0x0c, 0x13, 0x14}) {
    EXPECT_FALSE(layout(hid::ReportType::Input, id).empty());
    // The id is streamed so that a failure names the report.
    EXPECT_EQ(layout(hid::ReportType::Input, id), layout(hid::ReportType::Feature, id)) << int{id};
    EXPECT_EQ(tlc.report_byte_length(hid::ReportType::Input, id), tlc.report_byte_length(hid::ReportType::Feature, id));
  }
}

// The unbranded UPS keeps its status only in an Input report and counts its
// capacity in units of charge (CapacityMode 0, mAh): its feature report gives
// RemainingCapacity 0x000190 = 400 and FullChargeCapacity 0x000190 = 400, so
// the charge is 400 / 400 x 100 = 100 %, never 400 %. No mains/battery bit.
TEST(HidReaderUnbranded, FeatureOnlyReadingHasNoStatusAndChargeInPercent) {
  auto backend = backend_of({"vid5131-pid2007-ups.hidrec"});
  UsbReader reader = open_or_die(*backend);
  // The device has a single feature report, and its buffer length is 23 bytes.
  EXPECT_THAT(reader.feature_report_ids(), ElementsAre(0x0b));
  EXPECT_EQ(reader.feature_report_length(), 23);
  EXPECT_THAT(reader.status_collections(), ElementsAre(mapping::StatusCollection{0x85, 1}));
  const auto m = reader.poll();
  ASSERT_TRUE(m);
  ReaderMetrics want;
  want.battery_charge = 100.0;
  want.status = 0;
  EXPECT_EQ(*m, want);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& v : reader.list_vars()) got.emplace_back(v.name, v.value);
  // list_vars gives the charge in percent, as poll does, and lists only these two names.
  EXPECT_THAT(got, ElementsAre(std::pair{"battery.voltage.nominal", "2.2"}, std::pair{"battery.charge", "100"}));
}

// A PowerSummary with CapacityMode (8 bits) and FullChargeCapacity,
// RemainingCapacity and RemainingCapacityLimit (16 bits each) in report 1.
constexpr std::string_view CAPACITY_UPS =
    "05 84 09 04 a1 01 09 24 a1 00 85 01 05 85"
    " 09 2c 75 08 95 01 15 00 25 03 b1 02"
    " 09 67 75 10 27 ff ff 00 00 b1 02 09 66 b1 02 09 29 b1 02 c0 c0";

// The charge and the low-battery limit are percentages of the full charge,
// whatever unit the UPS counts in, kept within 0..100.
TEST(HidReaderCapacity, ChargeAndLowLimitArePercentagesOfTheFullCharge) {
  struct Case {
    std::string_view what;
    std::string_view report;  // id, mode, full, remaining, limit (little-endian)
    std::optional<double> charge;
    std::optional<std::string> charge_var, low_var;
  };
  // Each row gives a description, the report bytes, the expected poll charge, and the expected
  // list_vars charge and low limit; nullopt means absent. "remaining above full" gives 100, so the
  // charge never exceeds 100. "full 0" gives no charge and leaves both variables out.
  const Case cases[] = {
      {"percent, full 100", "01 02 64 00 57 00 14 00", 87.0, "87", "20"},
      {"mAh, full 400", "01 00 90 01 4d 01 28 00", 83.25, "83.25", "10"},
      {"mWh, full 400", "01 01 90 01 2c 01 64 00", 75.0, "75", "25"},
      {"mAh, remaining above full", "01 00 90 01 cc 01 28 00", 100.0, "100", "10"},
      {"percent, full 80 of design", "01 02 50 00 28 00 14 00", 50.0, "50", "25"},
      {"mAh, full 0", "01 00 00 00 2c 01 28 00", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh backend per case, since each case serves its own report 1.
    auto backend = backend_of(
        {recording("/dev/hidraw0", 0x0001, 0x0002, "CAP", std::string(CAPACITY_UPS), {{0x01, std::string(c.report)}})});
    UsbReader reader = open_or_die(*backend);
    const auto m = reader.poll();
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->battery_charge, c.charge) << c.what;
    std::map<std::string, ReaderVar> vars;
    for (auto& v : reader.list_vars()) vars[v.name] = v;
    // An absent variable gives nullopt, so it can be compared with the case's expectation.
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (!vars.contains(name)) return std::nullopt;
      return vars[name].value;
    };
    EXPECT_EQ(value("battery.charge"), c.charge_var) << c.what;
    EXPECT_EQ(value("battery.charge.low"), c.low_var) << c.what;
    // The 0..100 range is checked only when the low limit is listed, since it replaces the raw
    // range only when a full charge was read.
    if (c.low_var) {
      EXPECT_EQ(vars["battery.charge.low"].range, (std::pair<std::int32_t, std::int32_t>{0, 100})) << c.what;
    }
  }
}

// --- a written recording with every measurement, status buttons and commands ---

TEST(HidReaderSynthetic, PollReadsEveryMeasurementAndStatusButtons) {
  auto backend = backend_of({"synthetic-ups.hidrec"});
  UsbReader reader = open_or_die(*backend);
  // Ids are in first-seen order, collected from values first and then buttons.
  EXPECT_THAT(reader.feature_report_ids(), ElementsAreArray(bytes_of("01 03 04 05 02")));
  EXPECT_THAT(reader.status_collections(),
              ElementsAre(mapping::StatusCollection{0x85, 2}, mapping::StatusCollection{0x84, 2}));
  // This order comes from instcmds_for, not from the order of the reader's command table.
  EXPECT_THAT(reader.list_instcmds(),
              ElementsAre("test.battery.start.quick", "test.battery.stop", "beeper.mute", "beeper.enable"));
  const auto m = reader.poll();
  ASSERT_TRUE(m);
  ReaderMetrics want;
  want.load_pct = 38.0;
  want.battery_charge = 87.0;
  want.battery_runtime_s = 1799.0;
  want.battery_voltage = 13.58;
  want.input_voltage = 230.0;
  want.output_voltage = 230.0;
  want.input_frequency = 49.9;
  // The status combines mains, charging and replacement flags taken from status buttons on both
  // pages.
  want.status = reader_status::AC_PRESENT | reader_status::CHARGING | reader_status::NEED_REPLACEMENT;
  EXPECT_EQ(*m, want);
}

TEST(HidReaderSynthetic, InstantCommandChangesOnlyItsOwnField) {
  struct Case {
    std::string_view name;
    std::string_view report_after;  // the rest (delay 60 s, alarm enabled / test idle) unchanged
  };
  const Case cases[] = {
      {"test.battery.start.quick", "05 01 3c 00 02"},
      {"test.battery.stop", "05 03 3c 00 02"},
      {"beeper.mute", "05 00 3c 00 03"},
      {"beeper.enable", "05 00 3c 00 02"},
  };
  for (const Case& c : cases) {
    // A fresh backend per case, since each command rewrites report 5 in the recording.
    auto backend = backend_of({"synthetic-ups.hidrec"});
    UsbReader reader = open_or_die(*backend);
    EXPECT_TRUE(reader.instcmd(c.name)) << c.name;
    // The stored report 5 shows that the command changed only its own field, and each command
    // writes exactly once.
    EXPECT_EQ(stored_report(backend->inner(), testdata("synthetic-ups.hidrec").string(), 5), bytes_of(c.report_after))
        << c.name;
    EXPECT_EQ(backend->faults()->writes, 1) << c.name;
  }
}

TEST(HidReaderSynthetic, InstantCommandFailures) {
  struct Case {
    std::string_view file;
    std::string_view name;
    std::function<void(DeviceFaults&)> fault;
    ReaderError want;
    int writes;
  };
  // Names outside the reader's table fail before any access, and the APC recording lacks the alarm
  // usage. An unreadable report 5 fails with Io and no write. A failing write fails with Io but is
  // still counted once.
  const Case cases[] = {
      {"synthetic-ups.hidrec", "beeper.disable", {}, ReaderError::BadArgument, 0},
      {"synthetic-ups.hidrec", "test.battery.start.deep", {}, ReaderError::BadArgument, 0},
      {"apc-back-ups-cs-500.complete.hidrec", "beeper.mute", {}, ReaderError::BadArgument, 0},  // no alarm usage
      // The report cannot be read: nothing is written (never a report of zeros).
      {"synthetic-ups.hidrec", "beeper.mute", [](DeviceFaults& f) { f.unreadable = {5}; }, ReaderError::Io, 0},
      {"synthetic-ups.hidrec", "beeper.mute", [](DeviceFaults& f) { f.write_fails = true; }, ReaderError::Io, 1},
  };
  for (const Case& c : cases) {
    auto backend = backend_of({c.file});
    UsbReader reader = open_or_die(*backend);
    // Faults are applied after open so that open itself succeeds.
    if (c.fault) c.fault(*backend->faults());
    const auto r = reader.instcmd(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_EQ(backend->faults()->writes, c.writes) << c.name;
  }
}

TEST(HidReaderSynthetic, ListsVariablesWithRanges) {
  auto backend = backend_of({"synthetic-ups.hidrec"});
  UsbReader reader = open_or_die(*backend);
  std::vector<std::tuple<std::string, std::string, std::pair<std::int32_t, std::int32_t>>> got;
  // A missing range shows as -1..-1, so an absent range would fail the comparison.
  for (const auto& v : reader.list_vars()) got.emplace_back(v.name, v.value, v.range.value_or(std::pair{-1, -1}));
  // The charge range is 0..100 because a full charge was read. The other ranges are the scaled
  // logical limits, rounded outward by range_of.
  EXPECT_THAT(got, ElementsAre(std::tuple{"battery.charge", "87", std::pair{0, 100}},
                               std::tuple{"battery.runtime", "1799", std::pair{0, 65535}},
                               std::tuple{"battery.voltage", "13.58", std::pair{0, 656}},
                               std::tuple{"input.voltage", "230", std::pair{0, 65535}},
                               std::tuple{"input.frequency", "49.9", std::pair{0, 6554}},
                               std::tuple{"output.voltage", "230", std::pair{0, 65535}},
                               std::tuple{"ups.load", "38", std::pair{0, 100}}));
}

// --- reports, errors, enumeration and targets ---

TEST(HidReader, ReportDeclaringOnlyStatusButtons) {
  struct Case {
    std::string_view report;
    std::uint32_t want;
  };
  // ACPresent, Charging, Discharging, BelowRemainingCapacityLimit in bits 0..3.
  const Case cases[] = {
      {"07 03", reader_status::AC_PRESENT | reader_status::CHARGING},
      {"07 0c", reader_status::AC_ABSENT | reader_status::DISCHARGING | reader_status::BELOW_CAPACITY_LIMIT},
      {"07 00", reader_status::AC_ABSENT},
      {"07", 0},  // answered short: the buttons were not read
  };
  // Each case serves report 7 with its own bytes. An all-zero report still reads mains as absent
  // because ACPresent was readable, while an answer cut to the id leaves every button unread and
  // the status 0.
  for (const Case& c : cases) {
    auto backend = backend_of(
        {recording("/dev/hidraw3", 0x0764, 0x0501, "S1", std::string(BUTTONS_ONLY), {{0x07, std::string(c.report)}})});
    UsbReader reader = open_or_die(*backend);
    const auto m = reader.poll();
    ASSERT_TRUE(m) << c.report;
    ReaderMetrics want;
    want.status = c.want;
    EXPECT_EQ(*m, want) << c.report;
    // No feature values are declared, so there are no variables.
    EXPECT_TRUE(reader.list_vars().empty());
  }
}

TEST(HidReader, NotFoundAgainstStale) {
  struct Case {
    std::string_view what;
    std::function<void(DeviceFaults&)> fault;
    std::optional<ReaderError> want;  // none: the poll succeeds
  };
  // DeviceGone on every read leaves an empty, unmarked round, so the result is NotFound. BadAnswer
  // marks the round, so the result is Stale. Leaving reports 1 and 2 unread still lets the poll
  // succeed from the rest.
  const Case cases[] = {
      {"every read: device gone", [](DeviceFaults& f) { f.every_read = hid::HidErrorKind::DeviceGone; },
       ReaderError::NotFound},
      {"every read: answered badly", [](DeviceFaults& f) { f.every_read = hid::HidErrorKind::BadAnswer; },
       ReaderError::Stale},
      {"some reports unreadable", [](DeviceFaults& f) { f.unreadable = {1, 2}; }, std::nullopt},
  };
  for (const Case& c : cases) {
    auto backend = backend_of({"synthetic-ups.hidrec"});
    UsbReader reader = open_or_die(*backend);
    // Faults are set after open so that only the poll sees them.
    c.fault(*backend->faults());
    const auto m = reader.poll();
    if (c.want) {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error(), *c.want) << c.what;
      // list_vars never fails, so an empty round shows as an empty list.
      EXPECT_TRUE(reader.list_vars().empty()) << c.what;
    } else {
      ASSERT_TRUE(m) << c.what;
      EXPECT_EQ(m->battery_charge, std::nullopt);  // report 1 unread
      EXPECT_EQ(m->status, 0u);                    // report 2 (ACPresent) unread
      EXPECT_EQ(m->input_voltage, 230.0);
    }
  }
}

TEST(HidReader, DeviceWithoutFeatureReports) {
  auto backend = backend_of({recording("/dev/hidraw1", 0x0764, 0x0501, "S1", std::string(NO_FEATURES))});
  UsbReader reader = open_or_die(*backend);
  // No feature reports were learned, so poll returns NotFound without reading.
  EXPECT_EQ(reader.poll().error(), ReaderError::NotFound);
  EXPECT_TRUE(reader.list_vars().empty());
  EXPECT_TRUE(reader.list_instcmds().empty());
}

TEST(HidReader, EnumerationListsPowerDevicesOnly) {
  auto broken = recording("/dev/hidraw2", 0x1234, 0x0001, "B", "05 84 09 04 a1 01");  // unbalanced
  auto on_port = recording("/dev/hidraw0", 0x0764, 0x0501, "A", std::string(NO_FEATURES));
  on_port.info.port = "3-2.1";
  // Of four devices, the battery collection and the unparseable descriptor are skipped, and the
  // two left keep backend order.
  auto backend = backend_of({on_port, recording("/dev/hidraw1", 0x0764, 0x0601, "BAT", std::string(BATTERY)), broken,
                             recording("/dev/hidraw3", 0x051d, 0x0002,
                                       "\xff"
                                       "C",
                                       std::string(BUTTONS_ONLY))});
  const auto devices = scan(*backend);
  ASSERT_EQ(devices.size(), 2u);
  // Ids come out as four-digit hex text, the manufacturer (never set by recording()) is empty, and
  // the port is carried over from the info.
  EXPECT_EQ(devices[0], (ReaderDevice{"0764", "0501", "/dev/hidraw0", "A", "", "UPS", "3-2.1"}));
  EXPECT_EQ(devices[1].path, "/dev/hidraw3");
  EXPECT_EQ(devices[1].serial,
            "\xef\xbf\xbd"
            "C");  // a bad byte becomes U+FFFD
}

TEST(HidReader, TargetRules) {
  // The serials are chosen to look like targets, so both the pair-before-serial rule and the
  // serial fallback can be seen.
  const std::vector<Candidate> candidates = {
      {.path = "/dev/hidraw0", .serial = "0764:0501", .vendor_id = 0x051d, .product_id = 0x0002},
      {.path = "/dev/hidraw1", .serial = ":0501", .vendor_id = 0x0764, .product_id = 0x0501},
      {.path = "/dev/hidraw2", .serial = "AB12", .vendor_id = 0x0764, .product_id = 0x0501},
      {.path = "/dev/hidraw3", .serial = "x", .vendor_id = 0x0764, .product_id = 0x0abc},
  };
  // Matching is case-sensitive for "auto" and for serials, short hex such as "764" is accepted,
  // and an empty target matches nothing here.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"auto", "/dev/hidraw0"},
      {"0764:0501", "/dev/hidraw1"},  // a pair first, even though a serial reads the same
      {"+0764:+0501", "/dev/hidraw1"},
      {"0764:0ABC", "/dev/hidraw3"},
      {"764:501", "/dev/hidraw1"},
      {"AB12", "/dev/hidraw2"},
      {":0501", "/dev/hidraw1"},  // not a pair: matched as a serial
      {"0764:", std::nullopt},
      {"+:0501", std::nullopt},
      {"0764:10000", std::nullopt},
      {"-764:0501", std::nullopt},
      {"0764:0501:", std::nullopt},
      {"Auto", std::nullopt},
      {"ab12", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [target, want] : cases) {
    const Candidate* got = choose_target(candidates, target);
    EXPECT_EQ(got ? std::optional<std::string_view>(got->path) : std::nullopt, want) << target;
  }
  // An empty candidate list gives nullptr even for "auto".
  EXPECT_EQ(choose_target({}, "auto"), nullptr);
}

TEST(HidReader, OpenFailures) {
  auto backend = backend_of({"synthetic-ups.hidrec", "apc-back-ups-cs-500.complete.hidrec"});
  // The serial and the vid:pid both pick the APC recording, whose feature length of 6 tells it
  // apart from the synthetic one.
  EXPECT_EQ(UsbReader::open(*backend, "AB0427******")->feature_report_length(), 6);
  EXPECT_EQ(UsbReader::open(*backend, "051d:0002")->feature_report_length(), 6);
  EXPECT_EQ(UsbReader::open(*backend, "nobody").error(), ReaderError::NotFound);
  // A path that is not enumerated is NotFound before any open is tried.
  EXPECT_EQ(UsbReader::open_path(*backend, "/dev/hidraw9").error(), ReaderError::NotFound);
  EXPECT_TRUE(UsbReader::open_path(*backend, testdata("apc-back-ups-cs-500.complete.hidrec").string()));
  // With opens failing, enumeration still lists the device, so the error is Io rather than
  // NotFound.
  backend->faults()->open_fails = true;
  EXPECT_EQ(UsbReader::open(*backend, "auto").error(), ReaderError::Io);
}

}  // namespace
}  // namespace pellmora_agent::usb_reader
