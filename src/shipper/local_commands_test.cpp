/*
 * Tests LocalCommands, which answers device commands from local pipe clients and writes an audit
 * row to an outbox buffer for every command and every refusal. The fixture builds each
 * LocalCommands over a fake clock and one shared in-memory outbox, and marks ups-1 and ups-2 as
 * known. send() hands it one LocalCommand whose reply end is a oneshot channel, then reads the
 * answer back. audits() peeks the outbox rows, decodes type, severity and payload, and checks each
 * row's timestamp and key against NOW. Test sources supply executors that record what they ran,
 * sleep, or fail, so each test can check what reached a UPS.
 */
#include "local_commands.hpp"

#include <set>

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <pellmora_agent/model/ingest_item.hpp>
#include <ipc_server/handlers.hpp>
#include <pellmora/log.hpp>
#include <pellmora/testing/fake_clock.hpp>
#include <pellmora/testing/run.hpp>
#include <pellmora_agent/source/mock.hpp>
#include <pellmora_agent/source/usb.hpp>
#include <pellmora_agent/usb_reader/recorded_backend.hpp>
#include <pellmora_agent/usb_reader/testing/faulty_backend.hpp>
#include <command/command_map.hpp>
#include <pellmora_agent/model/ulid.hpp>
#include "test_support.hpp"

namespace pellmora_agent::shipper {
namespace {

using namespace std::chrono_literals;
using ipc_server::backend::DeniedCommand;
using ipc_server::backend::LocalCommand;
using ipc_server::backend::Outcome;
using pellmora::async::oneshot::channel;

// A source whose executors are made by the test.
class ExecutorSource final : public source::Source {
 public:
  // make_ is called on every command_executor() call, so each request gets a fresh executor from
  // the test's lambda.
  explicit ExecutorSource(std::function<std::shared_ptr<command::CommandExecutor>()> make) : make_(std::move(make)) {}
  // No devices and no readings: only the executor takes part in these tests.
  asio::awaitable<std::vector<model::DeviceDecl>> devices() override { co_return std::vector<model::DeviceDecl>{}; }
  asio::awaitable<std::optional<source::Snapshot>> snapshot(std::string) override { co_return std::nullopt; }
  std::shared_ptr<command::CommandExecutor> command_executor() override { return make_(); }

 private:
  std::function<std::shared_ptr<command::CommandExecutor>()> make_;
};

// Offers every instant command and answers after `delay`, or fails.
class SlowExecutor final : public command::CommandExecutor {
 public:
  // A stand-in: it serves whatever UPS it is handed.
  asio::awaitable<pellmora::Status> accepts_device(std::string /*device_uid*/) override {
    co_return pellmora::Status{};
  }
  SlowExecutor(std::chrono::milliseconds delay, std::optional<std::string> failure, std::vector<std::string>* ran)
      : delay_(delay), failure_(std::move(failure)), ran_(ran) {}
  // Per the audited payloads, kind 1 runs beeper.enable and kind 4 runs test.battery.start.quick;
  // kind 2 (beeper_disable) would match the second name.
  asio::awaitable<std::vector<std::string>> supported_instcmds() override {
    co_return std::vector<std::string>{"beeper.enable", "beeper.disable", "test.battery.start.quick"};
  }
  // The wait comes before the name is recorded, so a command cut off by the limit leaves ran_
  // untouched. A failing executor still records the name, then returns the failure text, which the
  // caller receives as the error.
  asio::awaitable<pellmora::Status> execute(std::string name) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
    co_await timer.async_wait(asio::use_awaitable);
    ran_->push_back(name);
    if (failure_) co_return pellmora::fail(*failure_);
    co_return pellmora::Status{};
  }
  asio::awaitable<pellmora::Result<std::optional<std::string>>> set_var(std::string, std::string) override {
    co_return std::optional<std::string>{};
  }

 private:
  std::chrono::milliseconds delay_;
  std::optional<std::string> failure_;
  // Not owned; it points at the fixture's ran_, which outlives every executor made in a test.
  std::vector<std::string>* ran_;
};

// The time of the test's clock: every audit is stamped with it, in its
// ts_device and in the time part of its idempotency key.
constexpr std::int64_t NOW = 1'780'000'000;

// One outbox row as the tests compare it; type and severity stay 0 when the row has no such
// member.
struct Audit {
  std::string device_uid;
  int type = 0;
  int severity = 0;
  std::string payload;
};

// peek_batch leaves the rows in place, so each call sees every row written so far, up to 100.
// Tests therefore compare cumulative counts.
std::vector<Audit> audits(buffer::Buffer& outbox) {
  std::vector<Audit> out;
  const auto rows = outbox.peek_batch(100).value();
  for (const auto& row : rows) {
    Audit a;
    a.device_uid = row.device_uid;
    for (const auto& m : row.payload.members) {
      if (m.key == "type") a.type = static_cast<int>(m.value.u);
      if (m.key == "severity") a.severity = static_cast<int>(m.value.u);
      if (m.key == "payload") {
        // The payload member is written back out as JSON text, so expectations compare exact text,
        // including key order and spacing.
        pellmora::json::Writer w(a.payload);
        pellmora::json::write_value(w, m.value);
      }
      if (m.key == "ts_device") {
        EXPECT_EQ(m.value.text, pellmora::utc_text(NOW));
      }
      if (m.key == "idempotency_key") {
        // A ULID is 26 characters, and its first 10 encode the millisecond time; NOW * 1000 turns
        // the clock's seconds into those milliseconds.
        EXPECT_EQ(m.value.text.size(), 26u);
        EXPECT_EQ(m.value.text.substr(0, 10), ulid::make(NOW * 1000).substr(0, 10)) << "the key's time";
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

class LocalCommandsTest : public ::testing::Test {
 protected:
  // The default limit of 7000 ms equals LOCAL_COMMAND_LIMIT, which the limit test asserts to be 7
  // s. Marking ups-1 and ups-2 known gets their commands past the device check.
  LocalCommands commands(std::shared_ptr<source::Source> source, std::chrono::milliseconds limit = 7000ms) {
    LocalCommandOptions options;
    options.limit = limit;
    options.clock = time_.clock();
    LocalCommands c(std::move(source), outbox_, options);
    c.update_known_devices({"ups-1", "ups-2"});
    return c;
  }

  // Sends one command and runs it; the caller's answer.
  std::optional<Outcome> send(LocalCommands& c, std::string uid, std::uint8_t kind) {
    // The reply end travels inside the LocalCommand. After run() drives the handler to completion,
    // try_recv() gives the answer, or nullopt if none was sent.
    auto [reply, answer] = channel<Outcome>();
    pellmora::testing::run(c.handle_local_command(LocalCommand{std::move(uid), kind, std::move(reply)}));
    auto got = answer.try_recv();
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  pellmora::testing::FakeClock time_{NOW};
  std::shared_ptr<buffer::MemoryBuffer> outbox_ = std::make_shared<buffer::MemoryBuffer>();
  std::vector<std::string> ran_;
};

// The cases show the order of checks. Kind 0 on a known UPS and kind 7 on an unknown one both get
// "unknown command", so the kind is checked before the device. ups-2 was synced but the mock
// source does not claim it, so it gets "unknown device". beeper_disable fails the
// supported-command check, and only beeper_enable runs.
TEST_F(LocalCommandsTest, ChecksComeInTheirOrderAndEveryCommandIsAudited) {
  auto mock_log = std::make_shared<source::MockCommandLog>();
  auto mock = std::make_shared<ExecutorSource>([mock_log] { return std::make_shared<source::MockExecutor>(mock_log); });
  auto c = commands(mock);
  // The simulated UPS, and a uid of the last sync that the source does not call its own.
  c.update_known_devices({"mock-online", "ups-2"});
  // answer holds the caller's expected error, and payload holds the audited JSON for that same
  // case.
  struct Case {
    const char* uid;
    std::uint8_t kind;
    std::string answer;  // empty: success
    std::string payload;
  };
  const Case cases[] = {
      {"mock-online", 0, "unknown command",
       R"({"command":"unknown","error":"unknown command","ok":false,"source":"local"})"},
      {"nowhere", 7, "unknown command",
       R"({"command":"unknown","error":"unknown command","ok":false,"source":"local"})"},
      {"nowhere", 1, "unknown device",
       R"({"command":"beeper_enable","error":"unknown device","ok":false,"source":"local"})"},
      {"ups-2", 1, "unknown device",
       R"({"command":"beeper_enable","error":"unknown device","ok":false,"source":"local"})"},
      {"mock-online", 2, "this UPS does not support that command",
       R"({"command":"beeper_disable","error":"this UPS does not support that command","ok":false,"source":"local"})"},
      {"mock-online", 1, "", R"({"command":"beeper_enable","error":null,"ok":true,"source":"local"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer);
    const auto answer = send(c, k.uid, k.kind);
    ASSERT_TRUE(answer);
    if (k.answer.empty()) {
      EXPECT_TRUE(*answer);
    } else {
      ASSERT_FALSE(*answer);
      EXPECT_EQ(answer->error(), k.answer);
    }
  }
  const auto written = audits(*outbox_);
  // Exactly one audit per command, whether refused or run, written in send order with type 12 and
  // severity 1.
  ASSERT_EQ(written.size(), std::size(cases));
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i].type, 12);
    EXPECT_EQ(written[i].severity, 1);
    EXPECT_EQ(written[i].device_uid, cases[i].uid);
    EXPECT_EQ(written[i].payload, cases[i].payload);
  }
  // The refusals never reached the executor: the mock log holds only the one command that ran.
  EXPECT_EQ(mock_log->commands(), (std::vector<source::MockCommand>{{"beeper.enable", std::nullopt}}));

  // A source without an executor, and no device sync yet.
  auto none = commands(std::make_shared<testing::FakeSource>());
  // FakeSource offers no executor, and that is reported even though ups-1 is known.
  EXPECT_EQ(send(none, "ups-1", 1)->error(), "this source cannot execute commands");
  // Built with default options and never given known devices, so even ups-1 is refused as unknown.
  LocalCommands unsynced(mock, outbox_);
  EXPECT_EQ(send(unsynced, "ups-1", 1)->error(), "unknown device");
}

TEST_F(LocalCommandsTest, UsbUpsCarriesOutWhatItOffers) {
  // A recorded UPS offering test.battery.start.quick, test.battery.stop, beeper.mute and beeper.enable.
  auto recorded = usb_reader::hid::RecordedBackend::from_files(
      {std::filesystem::path(PELLMORA_HID_TESTDATA) / "synthetic-ups.hidrec"});
  // The recording must load, or there is no UPS to command.
  ASSERT_TRUE(recorded);
  auto source = std::make_shared<source::usb::UsbSource>(*recorded);
  const auto declared = pellmora::testing::run(source->devices());
  ASSERT_EQ(declared.size(), 1u);
  const std::string uid = declared[0].device_uid;
  auto usb = commands(source);
  usb.update_known_devices({uid});
  // Kind 3 is audited as beeper_mute (the first audit row), and kind 4 as battery_test_quick (the
  // fourth).
  EXPECT_TRUE(*send(usb, uid, 3));
  EXPECT_EQ(send(usb, uid, 2)->error(), "this UPS does not support that command");
  EXPECT_EQ(send(usb, uid, 5)->error(), "this UPS does not support that command");
  EXPECT_TRUE(*send(usb, uid, 4));
  const auto written = audits(*outbox_);
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0].payload, R"({"command":"beeper_mute","error":null,"ok":true,"source":"local"})");
  EXPECT_EQ(written[3].payload, R"({"command":"battery_test_quick","error":null,"ok":true,"source":"local"})");
}

// The last device sync named one USB UPS (the recorded APC), which has since
// been swapped for another (the synthetic recording, which offers instant
// commands): the source now holds the new one, while the synced list still
// names the old. A command for the old
// uid reaches no UPS, whatever its code; once a sync names the new UPS, its
// own commands reach it, and the old uid stays refused beside it.
TEST_F(LocalCommandsTest, ACommandForAUpsSwappedSinceTheSyncReachesNoUps) {
  auto before =
      std::make_shared<source::usb::UsbSource>(usb_reader::testing::backend_of({"apc-back-ups-cs-500.hidrec"}));
  auto after_backend = usb_reader::testing::backend_of({"synthetic-ups.hidrec"});
  auto after = std::make_shared<source::usb::UsbSource>(after_backend);
  const auto old_ups = pellmora::testing::run(before->devices());
  const auto new_ups = pellmora::testing::run(after->devices());
  ASSERT_EQ(old_ups.size(), 1u);
  ASSERT_EQ(new_ups.size(), 1u);
  const std::string old_uid = old_ups[0].device_uid;
  const std::string new_uid = new_ups[0].device_uid;
  ASSERT_NE(old_uid, new_uid);
  // The commands are asked of the new UPS's own executor, so the test picks one it would really
  // accept.
  const auto offered = pellmora::testing::run(after->command_executor()->supported_instcmds());
  ASSERT_FALSE(offered.empty()) << "the new UPS must offer a command for the test to mean anything";

  // The source holds the new UPS, but the sync names only the old uid.
  auto c = commands(after);
  c.update_known_devices({old_uid});
  // Every kind from 1 to 6, including ones the new UPS does not offer, gets "unknown device": the
  // device check answers before the command's support is looked at.
  for (std::uint8_t kind = 1; kind <= 6; ++kind) {
    SCOPED_TRACE(static_cast<int>(kind));
    const auto answer = send(c, old_uid, kind);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), "unknown device");
  }
  // writes counts commands that reached the backend; zero shows nothing was sent to the new UPS.
  EXPECT_EQ(after_backend->faults()->writes, 0) << "the new UPS got a command meant for the old one";

  c.update_known_devices({old_uid, new_uid});
  std::optional<std::uint8_t> kind_offered;
  // Picks the lowest kind from 1 to 6 whose instant command the new UPS offers.
  for (std::uint8_t kind = 1; kind <= 6 && !kind_offered; ++kind) {
    const auto name = command_map::ctype_to_instant_command(kind);
    if (name && std::find(offered.begin(), offered.end(), *name) != offered.end()) kind_offered = kind;
  }
  ASSERT_TRUE(kind_offered);
  EXPECT_EQ(send(c, old_uid, *kind_offered)->error(), "unknown device");
  EXPECT_EQ(after_backend->faults()->writes, 0);
  const auto own = send(c, new_uid, *kind_offered);
  ASSERT_TRUE(own);
  EXPECT_TRUE(*own) << own->error();
  // Exactly one write: the new uid's own command, and nothing from the refused old uid.
  EXPECT_EQ(after_backend->faults()->writes, 1);
}

TEST_F(LocalCommandsTest, ExecutionIsLimitedAndFailuresAreAnswered) {
  EXPECT_EQ(LOCAL_COMMAND_LIMIT, 7s);
  auto slow = commands(
      std::make_shared<ExecutorSource>([this] { return std::make_shared<SlowExecutor>(10s, std::nullopt, &ran_); }),
      200ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(send(slow, "ups-1", 4)->error(), "timeout: the device did not answer the command in time");
  // A wall-clock bound well under the delay shows that the limit, not the executor's wait, ended
  // the call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The timer was cut off before the name was pushed, so nothing counts as run.
  EXPECT_TRUE(ran_.empty());

  auto failing = commands(std::make_shared<ExecutorSource>(
      [this] { return std::make_shared<SlowExecutor>(1ms, "the UPS refused the command", &ran_); }));
  // A 1 ms delay stays inside the default limit, so the executor's own failure text is what the
  // caller receives.
  EXPECT_EQ(send(failing, "ups-2", 1)->error(), "the UPS refused the command");

  const auto written = audits(*outbox_);
  ASSERT_EQ(written.size(), 2u);
  // A timeout is audited at severity 1, the same as the other command audits.
  EXPECT_EQ(written[0].severity, 1);
  EXPECT_EQ(
      written[0].payload,
      R"({"command":"battery_test_quick","error":"timeout: the device did not answer the command in time","ok":false,"source":"local"})");
  EXPECT_EQ(written[1].payload,
            R"({"command":"beeper_enable","error":"the UPS refused the command","ok":false,"source":"local"})");
}

TEST_F(LocalCommandsTest, CommandWhoseCallerGaveUpIsAuditedAndNotRun) {
  // Through the pipe's own queue: the caller waits 50 ms, the loop is busy longer.
  auto shared = ipc_server::backend::SharedState::create();
  auto [tx, rx] = pellmora::async::queue::channel<LocalCommand>();
  shared->set_command_sender(tx);
  const std::string uid = "ups-1";  // the pipe's handler keeps a reference to it
  // Nothing drains the queue during the 50 ms wait, so send_command gives up with a failed answer
  // while the command stays queued.
  auto answer = pellmora::testing::run(ipc_server::backend::send_command(*shared, uid, 1, 50ms));
  ASSERT_FALSE(answer);

  auto c = commands(
      std::make_shared<ExecutorSource>([this] { return std::make_shared<SlowExecutor>(1ms, std::nullopt, &ran_); }));
  // Wrapped in an optional because recv_local_command takes the optional receiver.
  std::optional<pellmora::async::queue::Receiver<LocalCommand>> receiver(std::move(rx));
  auto queued = receiver->try_recv();
  ASSERT_TRUE(queued);
  // Handling the command after its caller left runs nothing. It writes one audit at severity 2,
  // marked abandoned.
  pellmora::testing::run(c.handle_local_command(std::move(*queued)));
  EXPECT_TRUE(ran_.empty());
  const auto written = audits(*outbox_);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].type, 12);
  EXPECT_EQ(written[0].severity, 2);
  EXPECT_EQ(
      written[0].payload,
      R"({"abandoned":true,"command":"beeper_enable","error":"command abandoned: the caller was no longer waiting for the answer","ok":false,"source":"local"})");

  // A caller that waits gets the command carried out.
  std::optional<Outcome> got;
  asio::io_context io;
  // This caller waits 5 s, long enough for the second coroutine to receive the command and run it.
  asio::co_spawn(io, ipc_server::backend::send_command(*shared, uid, 1, 5s),
                 [&](std::exception_ptr, Outcome o) { got = o; });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto next = recv_local_command(receiver);
        auto command = co_await std::move(next);
        auto handled = c.handle_local_command(std::move(command));
        co_await std::move(handled);
      },
      asio::detached);
  // run_all drives both coroutines until the io_context has no work left.
  pellmora::testing::run_all(io);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  // Only this command ran; the abandoned one before it was never executed.
  EXPECT_EQ(ran_, std::vector<std::string>{"beeper.enable"});
}

// The refusal record holds exactly command, reason and source. Each refusal
// on a known UPS is audited on its own, up to the bound of a cycle.
TEST_F(LocalCommandsTest, RefusalsOnAKnownUpsAreEachAuditedInTheirRecordForm) {
  auto log = std::make_shared<pellmora::log::MemorySink>();
  // The memory sink captures log records so the counts of unaudited refusals can be read back; it
  // is detached again once the test is done with it.
  pellmora::log::set_sink(log);
  auto c = commands(std::make_shared<testing::FakeSource>());
  // Identical refusals are each audited, not merged: three beeper_enable rows for ups-1.
  for (int i = 0; i < 3; ++i) c.handle_denied_command(DeniedCommand{"ups-1", 1});
  // Code 9 has no command name and is audited as "unknown".
  c.handle_denied_command(DeniedCommand{"ups-1", 9});
  c.handle_denied_command(DeniedCommand{"ups-2", 4});
  // The 3 passed in are refusals that never got an audit; the log reports them as count 3 beside
  // the 5 refusals that were audited.
  pellmora::testing::run(c.record_denied_audits(3));
  const auto written = audits(*outbox_);
  const std::string beep = R"({"command":"beeper_enable","reason":"not_privileged","source":"local"})";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ups-1", beep},
      {"ups-1", beep},
      {"ups-1", beep},
      {"ups-1", R"({"command":"unknown","reason":"not_privileged","source":"local"})"},
      {"ups-2", R"({"command":"battery_test_quick","reason":"not_privileged","source":"local"})"},
  };
  ASSERT_EQ(written.size(), expected.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i].type, 13);
    EXPECT_EQ(written[i].severity, 2);
    EXPECT_EQ(std::make_pair(written[i].device_uid, written[i].payload), expected[i]) << i;
  }
  // Only the 3 the pipe dropped go without an audit of their own.
  ASSERT_EQ(log->count("refused device commands left without an audit of their own"), 1u);
  EXPECT_EQ(log->records().back().field("count"), "3");
  EXPECT_EQ(log->records().back().field("audited"), "5");

  // A flood on one UPS: the bound of a cycle, the rest counted once.
  for (int i = 0; i < 500; ++i) c.handle_denied_command(DeniedCommand{"ups-1", 4});
  pellmora::testing::run(c.record_denied_audits());
  pellmora::log::set_sink(nullptr);
  EXPECT_EQ(audits(*outbox_).size(), expected.size() + MAX_REFUSAL_AUDITS_PER_CYCLE);
  ASSERT_EQ(log->count("refused device commands left without an audit of their own"), 2u);
  EXPECT_EQ(log->records().back().field("count"), std::to_string(500 - MAX_REFUSAL_AUDITS_PER_CYCLE));

  // The next cycle starts from nothing.
  pellmora::testing::run(c.record_denied_audits());
  EXPECT_EQ(audits(*outbox_).size(), expected.size() + MAX_REFUSAL_AUDITS_PER_CYCLE);
}

TEST_F(LocalCommandsTest, MadeUpUpsNamesFoldIntoOneAuditPerCommandAndACycleIsBounded) {
  auto log = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::set_sink(log);
  auto c = commands(std::make_shared<testing::FakeSource>());
  struct Case {
    const char* what;
    // For example, 300 names times 7 codes is 2100 refusals, folded into 7 audits: one per code
    // under the first made-up name.
    int names;  // made-up names refused, each for commands 1 to 6 and 200
    int known;  // refusals for ups-1 and ups-2 with codes 1 to `known`, before the names
    std::size_t audits;
  };
  const Case cases[] = {
      {"made-up names only", 300, 0, 7},
      {"known devices first, then names, up to the bound", 40, 6, MAX_REFUSAL_AUDITS_PER_CYCLE},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    (void)outbox_->remove([&] {
      std::vector<std::string> keys;
      const auto rows = outbox_->peek_batch(1000).value();
      for (const auto& row : rows) keys.push_back(row.idempotency_key);
      return keys;
    }());
    // A fresh sink for each case, so the single expected log record belongs to this case.
    log = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::set_sink(log);
    std::uint64_t refused = 0;
    for (const char* uid : {"ups-1", "ups-2"}) {
      // refused advances with each code, in the loop's increment.
      for (int code = 1; code <= k.known; ++code, ++refused) {
        c.handle_denied_command(DeniedCommand{uid, static_cast<std::uint8_t>(code)});
      }
    }
    for (int n = 0; n < k.names; ++n) {
      for (std::uint8_t code : {1, 2, 3, 4, 5, 6, 200}) {
        c.handle_denied_command(DeniedCommand{"made-up-" + std::to_string(n), code});
        ++refused;
      }
    }
    pellmora::testing::run(c.record_denied_audits());
    const auto written = audits(*outbox_);
    ASSERT_EQ(written.size(), k.audits);
    std::set<std::string> names;
    for (const auto& a : written) {
      EXPECT_EQ(a.type, 13);
      if (a.device_uid.starts_with("made-up-")) names.insert(a.device_uid);
    }
    // The first made-up name stands for all of them.
    EXPECT_EQ(names, std::set<std::string>{"made-up-0"});
    ASSERT_EQ(log->count("refused device commands left without an audit of their own"), 1u);
    // Every refusal without an audit row is counted in the single log record.
    EXPECT_EQ(log->records().back().field("count"), std::to_string(refused - k.audits));
  }
  pellmora::log::set_sink(nullptr);
}

TEST_F(LocalCommandsTest, ClosedQueueIsDroppedAndNeverCompletes) {
  auto [tx, rx] = pellmora::async::queue::channel<DeniedCommand>();
  std::optional<pellmora::async::queue::Receiver<DeniedCommand>> receiver(std::move(rx));
  (void)tx.send(DeniedCommand{"ups-1", 1});
  {
    auto gone = std::move(tx);
  }
  // A queued item is still delivered after its sender is gone.
  auto first = pellmora::testing::run(recv_denied_command(receiver));
  EXPECT_EQ(first.device_uid, "ups-1");
  asio::io_context io;
  bool completed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto next = recv_denied_command(receiver);
        co_await std::move(next);
        completed = true;
      },
      asio::detached);
  // The second receive finds the queue empty and closed. It neither completes within 100 ms nor
  // throws, and the receiver is reset to nullopt.
  io.run_for(100ms);
  EXPECT_FALSE(completed);
  EXPECT_FALSE(receiver.has_value());
}

}  // namespace
}  // namespace pellmora_agent::shipper
