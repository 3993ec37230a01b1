#include "processor.hpp"

#include <sys/stat.h>

#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <client/testing/cloud_suite.hpp>
#include <pellmora/json.hpp>
#include <pellmora/log.hpp>
#include <pellmora/testing/fake_clock.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/run.hpp>
#include <pellmora/version.hpp>
#include <pellmora_agent/source/mock.hpp>
#include <pellmora_agent/source/usb.hpp>
#include <pellmora_agent/usb_reader/recorded_backend.hpp>

namespace pellmora_agent::command {
namespace {

using client::testing::RecordedRequest;
using client::testing::TestCloud;
using pellmora::testing::TempDir;

const identity::Identity IDENTITY{"agent-1", "client-1", "secret-1"};

// The acknowledgements sent, as {command id: body}, in order.
std::vector<std::pair<std::string, std::string>> acks(const TestCloud& cloud) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : cloud.requests()) {
    if (r.method != "POST" || !r.path.starts_with("/v1/commands/")) continue;
    const std::string id = r.path.substr(13, r.path.size() - 13 - 4);
    // ts_device varies: compare the rest.
    const auto ts = r.body.find(",\"ts_device\":");
    out.emplace_back(id, r.body.substr(0, ts) + "}");
  }
  return out;
}

struct Capture : pellmora::log::Sink {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  bool enabled(pellmora::log::Level, std::string_view) const override { return true; }
  void write(const pellmora::log::Event& e) override {
    std::string line(e.message);
    for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + std::string(f.value);
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  bool has(std::string_view text) const {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

class FakeUpdater final : public update::AgentUpdater {
 public:
  explicit FakeUpdater(std::filesystem::path dir) : dir_(std::move(dir)) {}

  asio::awaitable<std::optional<std::string>> blocker() override { co_return blocker_reason; }
  asio::awaitable<std::expected<void, update::NotStarted>> start(std::string command_id,
                                                                 update::UpdateRequest request) override {
    started.push_back(command_id + " " + request.version);
    if (start_failure) co_return std::unexpected(*start_failure);
    auto written = update::write_pending(dir_, {command_id, request.version});
    if (!written) {
      co_return std::unexpected(
          update::NotStarted::failed("cannot record the pending update: " + written.error().render()));
    }
    co_return std::expected<void, update::NotStarted>{};
  }
  const std::filesystem::path& data_dir() const override { return dir_; }
  std::string failure_detail(const update::Pending&) const override { return "installer exit code 1603"; }
  bool installer_finished(const update::Pending&) const override { return finished; }
  asio::awaitable<void> after_update_applied() override {
    ++applied;
    co_return;
  }

  std::optional<std::string> blocker_reason;
  std::optional<update::NotStarted> start_failure;
  bool finished = false;
  int applied = 0;
  std::vector<std::string> started;

 private:
  std::filesystem::path dir_;
};

// An executor whose UPS keeps its own idea of a variable.
class StubbornExecutor final : public CommandExecutor {
 public:
  // A stand-in: it serves whatever UPS it is handed.
  asio::awaitable<pellmora::Status> accepts_device(std::string /*device_uid*/) override {
    co_return pellmora::Status{};
  }
  asio::awaitable<std::vector<std::string>> supported_instcmds() override { co_return std::vector<std::string>{}; }
  asio::awaitable<pellmora::Status> execute(std::string) override { co_return pellmora::Status{}; }
  asio::awaitable<pellmora::Result<std::optional<std::string>>> set_var(std::string name, std::string) override {
    if (name == "battery.runtime.low") co_return std::optional<std::string>{};
    if (name == "input.transfer.high") co_return pellmora::fail("the UPS refused the write");
    co_return std::optional<std::string>{"20.0"};
  }
};

class CommandProcessorTest : public client::testing::CloudSuite {
 protected:
  void SetUp() override {
    CloudSuite::SetUp();
    if (HasFatalFailure()) return;
    pellmora::log::set_sink(capture_);
  }
  void TearDown() override {
    pellmora::log::set_sink(nullptr);
    CloudSuite::TearDown();
  }

  // Ids are unique per test: the cloud remembers what was acknowledged.
  std::string id(std::string_view name) const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + std::string(name);
  }

  CommandProcessor processor(std::shared_ptr<CommandExecutor> executor = nullptr) {
    if (!executor) executor = mock_;
    return CommandProcessor("agent-1", cloud().signing_public_key(), std::move(executor));
  }

  pellmora::Status fetch(CommandProcessor& p) {
    client::CloudClient client(cloud().url());
    return pellmora::testing::run(p.fetch_and_process(client, IDENTITY, 0));
  }
  void reconcile(CommandProcessor& p) {
    client::CloudClient client(cloud().url());
    pellmora::testing::run(p.reconcile_pending_update(client, IDENTITY));
  }

  std::string command(std::string_view id, std::string_view device, int type, std::string_view params = "null",
                      std::string_view extra = "") const {
    return "{\"command_id\":\"" + std::string(id) + "\",\"device_uid\":\"" + std::string(device) +
           "\",\"type\":" + std::to_string(type) + ",\"params\":" + std::string(params) +
           ",\"not_after\":\"2099-01-01T00:00:00Z\"" + std::string(extra) + "}";
  }

  std::string update_params(std::string_view version) const {
    return R"({"version":")" + std::string(version) + R"(","msi_url":"https://example.test/agent.msi","msi_sha256":")" +
           std::string(64, 'a') + "\"}";
  }

  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::shared_ptr<source::MockExecutor> mock_ = std::make_shared<source::MockExecutor>();
};

TEST_F(CommandProcessorTest, CarriesOutSignedCommandsAndAcknowledgesEach) {
  auto p = processor();
  cloud().commands(
      "[" + command(id("beep"), "mock-online", 1) + "," +
      command(id("var"), "mock-online", 7,
              R"({"z":{"n":[1.0,-0,1e2,0.1,-3],"s":"\u00e9\n\"/"},"var":"battery.charge.low","value":"20"})") +
      "]");
  ASSERT_TRUE(fetch(p));
  const auto sent = acks(cloud());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair(id("beep"), std::string(R"({"status":3,"result":{"executed":"beeper.enable"}})")));
  EXPECT_EQ(sent[1], std::make_pair(id("var"),
                                    std::string(R"({"status":3,"result":{"value":"20","var":"battery.charge.low"}})")));
  EXPECT_EQ(mock_->log()->commands(),
            (std::vector<source::MockCommand>{{"beeper.enable", std::nullopt}, {"battery.charge.low", "20"}}));
  EXPECT_TRUE(capture_->has("processing downlink commands count=2"));

  // Acknowledged commands are settled: the next fetch has nothing, and says nothing.
  capture_->lines.clear();
  cloud().script("{}");
  ASSERT_TRUE(fetch(p));
  EXPECT_TRUE(acks(cloud()).empty());
  EXPECT_FALSE(capture_->has("processing downlink commands"));
}

TEST_F(CommandProcessorTest, RefusesWithTheReasonOfTheFirstFailingCheck) {
  auto p = processor();
  p.update_known_devices({"mock-online", "mock-onbattery", "mock-online"});
  const std::string beep = command(id("replayed"), "mock-online", 1);
  const std::string tampered = command(id("tampered"), "mock-online", 7, R"({"var":"battery.charge.low","value":"20"})",
                                       R"(,"after_signing":{"params":{"var":"battery.charge.low","value":"5"}})");
  const std::string expired =
      R"({"command_id":")" + id("expired") +
      R"(","device_uid":"mock-online","type":1,"params":null,"not_after":"2020-01-01T00:00:00Z"})";
  const std::string other_agent = command(id("other"), "mock-online", 1, "null", R"(,"sign_for":"agent-2")");
  const std::string resigned = command(id("tampered"), "mock-online", 7, R"({"var":"battery.charge.low","value":"5"})");
  cloud().commands("[" + beep + "," + beep + "," + tampered + "," + resigned + "," + expired + "," + other_agent + "," +
                   command(id("unknown"), "usb:serial:X", 1) + "," +
                   command(id("cut"), "mock-online", 7, R"({"var":"UPS.Delay.Shutdown","value":"0"})") + "," +
                   command(id("outlet"), "mock-online", 7, R"({"var":"outlet.1.switch","value":"off"})") + "," +
                   command(id("novar"), "mock-online", 7, "null") + "," +
                   command(id("numvalue"), "mock-online", 7, R"({"var":"battery.charge.low","value":5})") + "," +
                   command(id("unsupported"), "mock-online", 2) + "," + command(id("type9"), "mock-online", 9) + "," +
                   command(id("update-with-device"), "mock-online", 8, update_params("0.6.0")) + "]");
  ASSERT_TRUE(fetch(p));
  const auto reason = [](std::string text) { return R"({"status":4,"result":{"reason":")" + text + "\"}}"; };
  const std::vector<std::pair<std::string, std::string>> expected = {
      {id("replayed"), R"({"status":3,"result":{"executed":"beeper.enable"}})"},
      // Carried out once: a resend gets the same answer, not a second execution.
      {id("replayed"), R"({"status":3,"result":{"executed":"beeper.enable"}})"},
      {id("tampered"), reason("signature verification failed")},
      // Refused once: the same id with a good signature stays refused.
      {id("tampered"), reason("duplicate command (already processed)")},
      {id("expired"), reason("command expired (past not_after)")},
      {id("other"), reason("signature verification failed")},
      {id("unknown"), reason("unknown device")},
      {id("cut"), reason("set-var refused: 'UPS.Delay.Shutdown' can cut the power to the loads")},
      {id("outlet"), reason("set-var refused: 'outlet.1.switch' can cut the power to the loads")},
      {id("novar"), reason("set-var: missing 'var'")},
      {id("numvalue"), reason("set-var: missing 'value'")},
      {id("unsupported"), reason("device does not support 'beeper.disable'")},
      {id("type9"), reason("unsupported command type 9")},
      {id("update-with-device"), reason("unsupported command type 8")},
  };
  EXPECT_EQ(acks(cloud()), expected);
  // Only the first of the replayed pair reached the UPS.
  EXPECT_EQ(mock_->log()->commands(), (std::vector<source::MockCommand>{{"beeper.enable", std::nullopt}}));
  EXPECT_TRUE(capture_->has("command rejected/failed command_id=" + id("unknown") + " reason=unknown device"));
}

// A cloud that sends the same refused command again and again: each one is
// acknowledged, and the log gets the first refusal of that reason.
TEST_F(CommandProcessorTest, RefusalsForOneReasonAreFoldedInTheLog) {
  auto p = processor();
  p.update_known_devices({"mock-online"});
  std::string all = "[";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) all += ",";
    all += command(id("unknown-" + std::to_string(i)), "usb:serial:X", 1);
  }
  cloud().commands(all + "]");
  ASSERT_TRUE(fetch(p));
  EXPECT_EQ(acks(cloud()).size(), 20u);
  std::size_t lines = 0;
  for (const auto& l : capture_->lines) lines += l.find("command rejected/failed") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

TEST_F(CommandProcessorTest, ReadBackAndExecutorFailuresAreReported) {
  auto p = processor(std::make_shared<StubbornExecutor>());
  cloud().commands("[" + command(id("differs"), "d", 7, R"({"var":"battery.charge.low","value":"20"})") + "," +
                   command(id("absent"), "d", 7, R"({"var":"battery.runtime.low","value":"120"})") + "," +
                   command(id("refused"), "d", 7, R"({"var":"input.transfer.high","value":"250"})") + "," +
                   command(id("none"), "d", 3) + "]");
  ASSERT_TRUE(fetch(p));
  const auto sent = acks(cloud());
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].second,
            R"({"status":4,"result":{"reason":"device did not persist the write: set '20', read back '20.0'"}})");
  EXPECT_EQ(sent[1].second,
            R"({"status":4,"result":{"reason":"device did not persist the write: set '120', var absent on re-read"}})");
  EXPECT_EQ(sent[2].second, R"({"status":4,"result":{"reason":"the UPS refused the write"}})");
  EXPECT_EQ(sent[3].second, R"({"status":4,"result":{"reason":"device does not support 'beeper.mute'"}})");
}

TEST_F(CommandProcessorTest, UsbUpsRefusesWhatItDoesNotOffer) {
  auto recorded = usb_reader::hid::RecordedBackend::from_files(
      {std::filesystem::path(PELLMORA_HID_TESTDATA) / "synthetic-ups.hidrec"});
  ASSERT_TRUE(recorded);
  auto usb = std::make_shared<source::usb::UsbSource>(*recorded);
  const auto declared = pellmora::testing::run(usb->devices());
  ASSERT_EQ(declared.size(), 1u);
  const std::string uid = declared[0].device_uid;
  auto p = processor(usb->command_executor());
  cloud().commands("[" + command(id("disable"), uid, 2) + "," + command(id("mute"), uid, 3) + "]");
  ASSERT_TRUE(fetch(p));
  const auto sent = acks(cloud());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second, R"({"status":4,"result":{"reason":"device does not support 'beeper.disable'"}})");
  EXPECT_EQ(sent[1].second, R"({"status":3,"result":{"executed":"beeper.mute"}})");
}

// Before the first device sync every uid gets past the processor's list, yet
// a command reaches only the UPS it names: each source turns away a uid that
// is not one of its own, and the stand-in of a source without commands does
// so for the source it stands in for.
TEST_F(CommandProcessorTest, ACommandReachesOnlyTheUpsItNames) {
  auto recorded = usb_reader::hid::RecordedBackend::from_files(
      {std::filesystem::path(PELLMORA_HID_TESTDATA) / "synthetic-ups.hidrec"});
  ASSERT_TRUE(recorded);
  auto mock = std::make_shared<source::MockSource>();
  auto usb = std::make_shared<source::usb::UsbSource>(*recorded);
  const auto usb_devices = pellmora::testing::run(usb->devices());
  ASSERT_EQ(usb_devices.size(), 1u);
  struct Case {
    std::string name;
    std::shared_ptr<CommandExecutor> executor;
    std::string own_uid;
    std::string own_ack;  // what a beeper.enable for its own UPS gets
  };
  const Case cases[] = {
      {"simulated", mock->command_executor(), "mock-onbattery",
       R"({"status":3,"result":{"executed":"beeper.enable"}})"},
      {"usb", usb->command_executor(), usb_devices[0].device_uid,
       R"({"status":3,"result":{"executed":"beeper.enable"}})"},
      {"stand-in", std::make_shared<source::NoDeviceCommands>(mock), "mock-online",
       R"({"status":4,"result":{"reason":"device does not support 'beeper.enable'"}})"},
  };
  const std::string unknown = R"({"status":4,"result":{"reason":"unknown device"}})";
  std::vector<std::pair<std::string, std::string>> expected;
  for (const Case& c : cases) {
    auto p = processor(c.executor);
    // Near misses of its own uid are other UPSes too.
    cloud().commands("[" + command(id(c.name + "-other"), "no-such-ups", 1) + "," +
                     command(id(c.name + "-capitals"), "MOCK-ONLINE", 1) + "," +
                     command(id(c.name + "-blank"), c.own_uid + " ", 1) + "," +
                     command(id(c.name + "-own"), c.own_uid, 1) + "]");
    ASSERT_TRUE(fetch(p)) << c.name;
    expected.insert(expected.end(), {{id(c.name + "-other"), unknown},
                                     {id(c.name + "-capitals"), unknown},
                                     {id(c.name + "-blank"), unknown},
                                     {id(c.name + "-own"), c.own_ack}});
    EXPECT_EQ(acks(cloud()), expected) << c.name;
  }
  // Of all of them, only the simulated UPS's own command reached it.
  EXPECT_EQ(mock->command_log()->commands(), (std::vector<source::MockCommand>{{"beeper.enable", std::nullopt}}));
}

TEST_F(CommandProcessorTest, WithoutKeyEveryCommandIsRefusedButDuplicatesFirst) {
  CommandProcessor p("agent-1", std::nullopt, mock_);
  const std::string beep = command(id("a"), "mock-online", 1);
  cloud().commands("[" + beep + "," + beep + "]");
  ASSERT_TRUE(fetch(p));
  const auto sent = acks(cloud());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second, R"({"status":4,"result":{"reason":"no command signing public key configured"}})");
  EXPECT_EQ(sent[1].second, "{\"status\":4,\"result\":{\"reason\":\"duplicate command (already processed)\"}}");

  // The cloud's key adopted later: logged once, the same key again changes nothing.
  p.set_pubkey(cloud().signing_public_key());
  p.set_pubkey(cloud().signing_public_key());
  int adopted = 0;
  for (const auto& l : capture_->lines) adopted += l.starts_with("adopted command-signing public key");
  EXPECT_EQ(adopted, 1);
  cloud().script("{}");
  cloud().commands("[" + command(id("b"), "mock-online", 1) + "]");
  ASSERT_TRUE(fetch(p));
  ASSERT_EQ(acks(cloud()).size(), 1u);
  EXPECT_EQ(acks(cloud())[0].second, R"({"status":3,"result":{"executed":"beeper.enable"}})");
}

TEST_F(CommandProcessorTest, LostAcknowledgementIsAnsweredAgainWithoutSecondExecution) {
  auto p = processor();
  const std::string ack_path = "/v1/commands/" + id("beep") + "/ack";
  cloud().script(R"({")" + ack_path + R"(":[{"status":500},{"status":204}]})");
  cloud().commands("[" + command(id("beep"), "mock-online", 1) + "]");
  ASSERT_TRUE(fetch(p));
  EXPECT_TRUE(capture_->has("ack failed command_id=" + id("beep")));
  // The next fetch sends the owed answer first; the cloud (whose scripted
  // answers do not settle the command) sends the command again all the same.
  ASSERT_TRUE(fetch(p));
  const auto sent = acks(cloud());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[1], sent[2]);
  EXPECT_EQ(sent[2].second, R"({"status":3,"result":{"executed":"beeper.enable"}})");
  EXPECT_EQ(mock_->log()->commands().size(), 1u);
}

TEST_F(CommandProcessorTest, FetchFailuresCarryTheirStep) {
  auto p = processor();
  cloud().script(R"({"/v1/commands":[{"status":503}]})");
  auto failed = fetch(p);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().headline(), "GET /v1/commands status");
  cloud().script(R"({"/v1/commands":[{"status":200,"body":"{\"commands\":[{}]}"}]})");
  failed = fetch(p);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().headline(), "decode CommandsResponse");
  cloud().script(R"({"/oauth/token":[{"status":500}]})");
  failed = fetch(p);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().headline(), "POST /oauth/token status");
  EXPECT_TRUE(cloud().requests_to("/v1/commands").empty());
}

TEST_F(CommandProcessorTest, UpdateIsCheckedPostponedOrStartedAndLeftUnacknowledged) {
  TempDir dir;
  auto updater = std::make_shared<FakeUpdater>(dir.path());

  // Without an updater, and refusals of the request in their order.
  auto bare = processor();
  cloud().commands("[" + command(id("no-updater"), "", 8, update_params("0.6.0")) + "," +
                   command(id("same"), "", 8, update_params("0.5.3")) + "," +
                   command(id("bad-version"), "", 8, R"({"version":"1.0","msi_url":"u","msi_sha256":"x"})") + "," +
                   command(id("no-url"), "", 8, R"({"version":"1.0","msi_sha256":"x"})") + "]");
  ASSERT_TRUE(fetch(bare));
  const auto reason = [](std::string text) { return R"({"status":4,"result":{"reason":")" + text + "\"}}"; };
  EXPECT_EQ(acks(cloud()), (std::vector<std::pair<std::string, std::string>>{
                               {id("no-updater"), reason("this agent cannot update itself on this platform")},
                               {id("same"), reason("update to 0.5.3 refused: not newer than 0.5.3")},
                               {id("bad-version"), reason("update: '1.0' is not a version")},
                               {id("no-url"), reason("update: missing 'msi_url'")}}));

  // Postponed while the updater names a blocker.
  auto p = processor();
  p.with_updater(updater);
  updater->blocker_reason = "a UPS runs on battery";
  cloud().script("{}");
  cloud().commands("[" + command(id("postponed"), "", 8, update_params("0.6.0")) + "]");
  ASSERT_TRUE(fetch(p));
  EXPECT_EQ(acks(cloud()),
            (std::vector<std::pair<std::string, std::string>>{
                {id("postponed"),
                 R"({"status":4,"result":{"postponed":true,"reason":"update postponed: a UPS runs on battery"}})"}}));

  // Started: update.json written, nothing acknowledged, a resend skipped quietly.
  updater->blocker_reason.reset();
  cloud().script("{}");
  cloud().commands("[" + command(id("go"), "", 8, update_params("0.6.0")) + "]");
  ASSERT_TRUE(fetch(p));
  ASSERT_TRUE(fetch(p));
  EXPECT_TRUE(acks(cloud()).empty());
  EXPECT_EQ(updater->started, (std::vector<std::string>{id("go") + " 0.6.0"}));
  EXPECT_EQ(update::read_pending(dir.path()), (update::Pending{id("go"), "0.6.0"}));
  EXPECT_TRUE(capture_->has("update started; the next agent to run will ack it command_id=" + id("go")));
  EXPECT_TRUE(capture_->has("pending update was started by this process"));
  bool ready = pellmora::testing::run(p.update_ack_ready());
  EXPECT_FALSE(ready);

  // The installer ended while this agent still runs: it acknowledges the failure itself.
  updater->finished = true;
  ready = pellmora::testing::run(p.update_ack_ready());
  EXPECT_TRUE(ready);
  cloud().script("{}");
  reconcile(p);
  EXPECT_EQ(
      acks(cloud()),
      (std::vector<std::pair<std::string, std::string>>{
          {id("go"),
           R"({"status":4,"result":{"reason":"installation did not upgrade the agent (still 0.5.3): installer exit code 1603"}})"}}));
  EXPECT_FALSE(update::read_pending(dir.path()));
  EXPECT_EQ(updater->applied, 0);
}

TEST_F(CommandProcessorTest, NextAgentReconcilesThePendingUpdate) {
  struct Case {
    const char* name;
    const char* version;
    std::string script;  // answers of the cloud
    bool cleared;
    std::string body;
  };
  // This agent runs a build of 0.5.3: an update to 0.5.3 took effect. The
  // cloud is told the release.
  const std::string running = "0.5.3";
  const std::string done = R"({"status":3,"result":{"version":")" + running + R"("}})";
  const std::string failed = R"({"status":4,"result":{"reason":"installation did not upgrade the agent (still )" +
                             running + R"(): installer exit code 1603"}})";
  const std::vector<Case> cases = {
      {"applied", "0.5.3", "", true, done},
      {"older", "0.5.2", "", true, done},
      {"not applied", "0.6.0", "", true, failed},
      {"ack 404", "0.5.3", R"([{"status":404}])", true, done},
      {"ack 409", "0.5.3", R"([{"status":409}])", true, done},
      {"ack 500", "0.5.3", R"([{"status":500}])", false, done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string cmd = id(c.name);
    ASSERT_TRUE(update::write_pending(dir.path(), {cmd, c.version}));
    update::forget_written(dir.path());  // what a new process sees: a record it did not write
    auto updater = std::make_shared<FakeUpdater>(dir.path());
    auto p = processor();
    p.with_updater(updater);
    std::string encoded;
    for (const char ch : cmd) encoded += ch == ' ' ? std::string("%20") : std::string(1, ch);
    cloud().script(c.script.empty() ? "{}" : R"({"/v1/commands/)" + encoded + R"(/ack":)" + c.script + "}");
    reconcile(p);
    const auto sent = acks(cloud());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, c.body);
    EXPECT_EQ(update::read_pending(dir.path()).has_value(), !c.cleared);
    EXPECT_EQ(updater->applied, c.body == done ? 1 : 0);
    if (!c.cleared) {
      EXPECT_TRUE(capture_->has("could not ack the pending update yet; will retry"));
      // Retried on the next call; the tray is relaunched only once per processor.
      cloud().script("{}");
      reconcile(p);
      EXPECT_EQ(acks(cloud()).size(), 1u);
      EXPECT_FALSE(update::read_pending(dir.path()));
      EXPECT_EQ(updater->applied, 1);
    }
  }
}

TEST_F(CommandProcessorTest, TokenRefusalKeepsThePendingUpdate) {
  TempDir dir;
  ASSERT_TRUE(update::write_pending(dir.path(), {id("u"), "0.5.3"}));
  update::forget_written(dir.path());
  auto p = processor();
  p.with_updater(std::make_shared<FakeUpdater>(dir.path()));
  cloud().script(R"({"/oauth/token":[{"status":404}]})");
  reconcile(p);
  EXPECT_TRUE(acks(cloud()).empty());
  EXPECT_TRUE(update::read_pending(dir.path()));
}

// Two agent processes one after the other on one data folder: what the first
// took up, the second never takes up again, until the command's deadline.
TEST_F(CommandProcessorTest, HandledCommandsOutliveARestartUntilTheirDeadline) {
  TempDir data;
  const auto file = handled::file_in(data.path());
  auto updater = std::make_shared<FakeUpdater>(data.path());
  const auto process_with = [&](std::chrono::system_clock::time_point now) {
    pellmora::testing::FakeClock time;
    time.set(now);
    ProcessorOptions options;
    options.handled_file = file;
    options.clock = time.clock();
    auto p = std::make_unique<CommandProcessor>("agent-1", cloud().signing_public_key(), mock_, options);
    p->with_updater(updater);
    return p;
  };
  const auto today = std::chrono::system_clock::now();

  // The first process carries out a beep and a variable write and refuses a
  // power cut; every acknowledgement is lost on the way. A second beep, due
  // to expire soon, is acknowledged, and an update is postponed.
  updater->blocker_reason = "a UPS is on battery";
  const std::string update = command(id("update"), "", 8, update_params("0.6.0"));
  const std::string beep = command(id("beep"), "mock-online", 1);
  const std::string write = command(id("var"), "mock-online", 7, R"({"var":"battery.charge.low","value":"20"})");
  const std::string cut = command(id("cut"), "mock-online", 7, R"({"var":"ups.shutdown","value":"0"})");
  const std::string short_lived =
      R"({"command_id":")" + id("short") +
      R"(","device_uid":"mock-online","type":1,"params":null,"not_after":"2030-01-01T00:00:00Z"})";
  std::string lost = "{";
  for (const char* name : {"beep", "var", "cut", "update"}) {
    lost += std::string(lost.size() > 1 ? "," : "") + R"("/v1/commands/)" + id(name) + R"(/ack":[{"status":500}])";
  }
  cloud().script(lost + "}");
  cloud().commands("[" + beep + "," + write + "," + cut + "," + short_lived + "," + update + "]");
  {
    auto first = process_with(today);
    ASSERT_TRUE(fetch(*first));
  }
  ASSERT_EQ(mock_->log()->commands().size(), 3u);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next process: the cloud resends the unacknowledged beep, and a
  // captured copy of the acknowledged write and of the refused cut is played
  // back. Nothing reaches the UPS a second time; each gets its first answer
  // again, or is refused as taken up already. The postponed update, which
  // installed nothing, is taken up again.
  updater->blocker_reason.reset();
  cloud().script("{}");
  cloud().commands("[" + beep + "," + write + "," + cut + "," + update + "]");
  {
    auto second = process_with(today);
    ASSERT_TRUE(fetch(*second));
  }
  EXPECT_EQ(mock_->log()->commands().size(), 3u);
  const std::vector<std::pair<std::string, std::string>> again = {
      {id("beep"), R"({"status":3,"result":{"executed":"beeper.enable"}})"},
      {id("var"), R"({"status":3,"result":{"value":"20","var":"battery.charge.low"}})"},
      {id("cut"), R"js({"status":4,"result":{"reason":"duplicate command (already processed)"}})js"},
  };
  EXPECT_EQ(acks(cloud()), again);
  EXPECT_EQ(updater->started, (std::vector<std::string>{id("update") + " 0.6.0"}));
  update::clear_pending(data.path());

  // Past its deadline a command is forgotten (it would be refused as expired anyway).
  EXPECT_NE(pellmora::testing::read_file(file).find(id("short")), std::string::npos);
  {
    auto later = process_with(std::chrono::sys_days{std::chrono::year{2031} / 1 / 1});
    cloud().script("{}");
    cloud().commands("[" + command(id("after"), "mock-online", 1) + "]");
    ASSERT_TRUE(fetch(*later));
  }
  const std::string kept = pellmora::testing::read_file(file);
  EXPECT_EQ(kept.find(id("short")), std::string::npos) << kept;
  EXPECT_NE(kept.find(id("beep")), std::string::npos) << kept;
  EXPECT_NE(kept.find(id("after")), std::string::npos) << kept;

  // A damaged file is said once and replaced; the agent goes on.
  pellmora::testing::write_file(file, "{\"handled\":[{\"command_id\":");
  cloud().script("{}");
  cloud().commands("[" + command(id("fresh"), "mock-online", 1) + "]");
  auto repaired = process_with(today);
  ASSERT_TRUE(fetch(*repaired));
  EXPECT_TRUE(capture_->has("the handled commands file is damaged; starting without it"));
  EXPECT_NE(pellmora::testing::read_file(file).find(id("fresh")), std::string::npos);
}

// A hostile or broken cloud: texts far longer than any real one.
TEST_F(CommandProcessorTest, CloudTextsAreBounded) {
  auto p = processor();
  const std::string long_id(200 * 1024, 'x');
  const std::string long_var = "outlet." + std::string(100 * 1024, 'v');
  cloud().commands("[" + command(long_id, "mock-online", 1) + "," +
                   command(id("long-var"), "mock-online", 7, R"({"var":")" + long_var + R"(","value":"off"})") + "," +
                   command(id("beep"), "mock-online", 1) + "]");
  ASSERT_TRUE(fetch(p));
  // The overlong id is neither carried out nor acknowledged; the rest go on.
  const auto sent = acks(cloud());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, id("long-var"));
  EXPECT_LT(sent[0].second.size(), 2048u);
  EXPECT_TRUE(sent[0].second.starts_with(R"({"status":4,"result":{"reason":"set-var refused: 'outlet.vvv)"))
      << sent[0].second.substr(0, 80);
  EXPECT_EQ(sent[1], std::make_pair(id("beep"), std::string(R"({"status":3,"result":{"executed":"beeper.enable"}})")));
  EXPECT_EQ(mock_->log()->commands().size(), 1u);
  std::size_t longest = 0;
  for (const auto& line : capture_->lines) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 2048u);
  EXPECT_TRUE(capture_->has("command_id longer than 128 bytes"));
}

// A cloud that hands each command over once: an answer longer than a round
// takes waits in the agent, and what is beyond even that is answered, never
// lost in silence.
TEST_F(CommandProcessorTest, ALongAnswerIsTakenAcrossRoundsAndNothingIsLost) {
  ProcessorOptions options;
  options.max_waiting = 40;
  CommandProcessor p("agent-1", cloud().signing_public_key(), mock_, options);
  std::string many = "[";
  for (int i = 0; i < 45; ++i) many += (i ? "," : "") + command(id("n" + std::to_string(i)), "mock-online", 1);
  cloud().commands(many + "]", client::testing::CommandServing::Once);

  ASSERT_TRUE(fetch(p));
  EXPECT_EQ(p.left_for_next_fetch(), 8u);
  auto sent = acks(cloud());
  ASSERT_EQ(sent.size(), 37u);
  for (int i = 40; i < 45; ++i) {
    EXPECT_EQ(
        sent[static_cast<std::size_t>(i - 40)],
        std::make_pair(id("n" + std::to_string(i)),
                       std::string(R"({"status":4,"result":{"reason":"too many commands at once: the agent keeps )"
                                   R"(at most 40 waiting; this one was not carried out"}})")));
  }
  ASSERT_TRUE(fetch(p));
  EXPECT_EQ(p.left_for_next_fetch(), 0u);
  sent = acks(cloud());
  ASSERT_EQ(sent.size(), 45u);
  std::set<std::string> done;
  for (const auto& [command_id, body] : sent) {
    if (body == R"({"status":3,"result":{"executed":"beeper.enable"}})") done.insert(command_id);
  }
  EXPECT_EQ(done.size(), 40u);
  EXPECT_EQ(mock_->log()->commands().size(), 40u);
  // Nothing left: the next round fetches again, and the cloud has nothing more.
  ASSERT_TRUE(fetch(p));
  EXPECT_EQ(acks(cloud()).size(), 45u);
  EXPECT_EQ(cloud().requests_to("/v1/commands").size(), 2u);
}

// A round with no time to spare takes one item: the refusals of the
// commands beyond what the agent keeps go out one a round like the commands
// themselves, never all inside the fetch that brought them, and every one
// of them goes out, however many there are.
TEST_F(CommandProcessorTest, ARoundOutOfTimeLeavesTheRestToTheNextRound) {
  ProcessorOptions options;
  options.max_waiting = 2;
  CommandProcessor p("agent-1", cloud().signing_public_key(), mock_, options);
  std::string many = "[";
  for (int i = 0; i < 5; ++i) many += (i ? "," : "") + command(id("n" + std::to_string(i)), "mock-online", 1);
  cloud().commands(many + "]", client::testing::CommandServing::Once);
  client::CloudClient client(cloud().url());
  const auto refused = R"({"status":4,"result":{"reason":"too many commands at once: the agent keeps at most 2 )"
                       R"(waiting; this one was not carried out"}})";
  const auto done = R"({"status":3,"result":{"executed":"beeper.enable"}})";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {id("n2"), refused}, {id("n3"), refused}, {id("n4"), refused}, {id("n0"), done}, {id("n1"), done}};
  for (std::size_t round = 1; round <= expected.size(); ++round) {
    ASSERT_TRUE(pellmora::testing::run(p.fetch_and_process(client, IDENTITY, 0, RoundBudget::zero())));
    const auto sent = acks(cloud());
    ASSERT_EQ(sent.size(), round);
    EXPECT_EQ(sent.back(), expected[round - 1]);
  }
  EXPECT_EQ(p.acks_owed(), 0u);
  EXPECT_EQ(p.left_for_next_fetch(), 0u);
  EXPECT_EQ(cloud().requests_to("/v1/commands").size(), 1u) << "nothing is fetched while answers or commands wait";
  EXPECT_TRUE(
      capture_->has("more commands at once than the agent keeps waiting; the rest are declined and each is "
                    "acknowledged as not carried out kept=2 declined=3 id_too_long=0"));
  EXPECT_TRUE(capture_->has("every declined command has its answer declined=3 not_taken=0"));
  EXPECT_EQ(mock_->log()->commands().size(), 2u);
}

// However long an answer, every command in it is answered once: those
// beyond what the agent keeps waiting are declined, by id, each with its
// own acknowledgement. A cloud that refuses answers for a while delays them
// and brings no new fetch (served again, a declined command would be
// answered twice); the kept commands are carried out meanwhile, and once
// the cloud takes answers again every one goes out.
TEST_F(CommandProcessorTest, EveryCommandOfALongAnswerIsAnsweredOnce) {
  ProcessorOptions options;
  options.max_waiting = 3;
  CommandProcessor p("agent-1", cloud().signing_public_key(), mock_, options);
  constexpr int COUNT = 40;
  std::string many = "[";
  for (int i = 0; i < COUNT; ++i) many += (i ? "," : "") + command(id("n" + std::to_string(i)), "mock-online", 1);
  cloud().commands(many + "]", client::testing::CommandServing::Once);
  client::CloudClient client(cloud().url());
  const std::string declined = R"({"status":4,"result":{"reason":"too many commands at once: the agent keeps at )"
                               R"(most 3 waiting; this one was not carried out"}})";
  const std::string done = R"({"status":3,"result":{"executed":"beeper.enable"}})";

  ASSERT_TRUE(pellmora::testing::run(p.fetch_and_process(client, IDENTITY, 0, RoundBudget::zero())));
  EXPECT_EQ(acks(cloud()), (std::vector<std::pair<std::string, std::string>>{{id("n3"), declined}}));
  EXPECT_EQ(p.acks_owed(), static_cast<std::size_t>(COUNT - 3 - 1));

  cloud().outage("503");
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(pellmora::testing::run(p.fetch_and_process(client, IDENTITY, 0)));
  }
  cloud().outage("none");
  EXPECT_EQ(p.acks_owed(), static_cast<std::size_t>(COUNT - 1)) << "nothing is given up while the cloud is away";
  EXPECT_EQ(p.left_for_next_fetch(), 0u);
  EXPECT_EQ(mock_->log()->commands().size(), 3u);
  EXPECT_EQ(cloud().requests_to("/v1/commands").size(), 1u) << "no fetch while declined commands wait for answers";
  const std::size_t during_outage = acks(cloud()).size() - 1;

  ASSERT_TRUE(pellmora::testing::run(p.fetch_and_process(client, IDENTITY, 0)));
  EXPECT_EQ(p.acks_owed(), 0u);
  EXPECT_EQ(p.left_for_next_fetch(), 0u);
  auto sent = acks(cloud());
  sent.erase(sent.begin() + 1, sent.begin() + 1 + static_cast<std::ptrdiff_t>(during_outage));
  std::vector<std::pair<std::string, std::string>> expected{{id("n3"), declined}};
  for (int i = 0; i < 3; ++i) expected.emplace_back(id("n" + std::to_string(i)), done);
  for (int i = 4; i < COUNT; ++i) expected.emplace_back(id("n" + std::to_string(i)), declined);
  EXPECT_EQ(sent, expected) << "each command answered once, those owed first";
  EXPECT_EQ(mock_->log()->commands().size(), 3u);
  EXPECT_TRUE(capture_->has("kept=3 declined=37 id_too_long=0"));
  EXPECT_TRUE(capture_->has("every declined command has its answer declined=37 not_taken=0"));
  // All answered, the round that sent them fetched again.
  EXPECT_EQ(cloud().requests_to("/v1/commands").size(), 2u);
}

// An id beyond the commands kept is declined only when nothing else answers
// it. The cloud records the first answer of an id and turns every later one
// away (409), so a refusal sent ahead of a kept copy would stand for a
// command then carried out. A kept command's copies are its duplicates, an
// id given twice beyond the bound is declined once, a command carried out
// before gets its own answer again, and the update under way is answered by
// the agent after the installer.
TEST_F(CommandProcessorTest, AnIdBeyondTheKeptCommandsIsAnsweredOnce) {
  TempDir data;
  auto updater = std::make_shared<FakeUpdater>(data.path());
  ProcessorOptions options;
  options.max_waiting = 2;
  options.handled_file = handled::file_in(data.path());
  const auto processor_with = [&] {
    auto p = std::make_unique<CommandProcessor>("agent-1", cloud().signing_public_key(), mock_, options);
    p->with_updater(updater);
    return p;
  };
  // An earlier agent process carried out a beep whose answer was lost, and started an update.
  const std::string ran = command(id("ran"), "mock-online", 1);
  const std::string update = command(id("update"), "", 8, update_params("0.6.0"));
  cloud().script(R"({"/v1/commands/)" + id("ran") + R"(/ack":[{"status":500}]})");
  cloud().commands("[" + ran + "," + update + "]");
  ASSERT_TRUE(fetch(*processor_with()));
  ASSERT_EQ(updater->started.size(), 1u);

  cloud().script("{}");  // and a fresh record of requests
  const std::string a = command(id("a"), "mock-online", 1);
  const std::string b = command(id("b"), "mock-online", 1);
  const std::string c = command(id("c"), "mock-online", 1);
  // Served until answered: a copy in one answer, and what it never got an answer for.
  cloud().commands("[" + a + "," + b + "," + a + "," + c + "," + c + "," + ran + "," + update + "]");
  auto p = processor_with();
  ASSERT_TRUE(fetch(*p));
  const auto sent = acks(cloud());
  const std::string done = R"({"status":3,"result":{"executed":"beeper.enable"}})";
  const std::string declined = R"({"status":4,"result":{"reason":"too many commands at once: the agent keeps at )"
                               R"(most 2 waiting; this one was not carried out"}})";
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {id("ran"), done}, {id("c"), declined}, {id("a"), done}, {id("b"), done}}))
      << "each id answered once, and the first answer of each is what became of it";
  EXPECT_EQ(p->acks_owed(), 0u);
  EXPECT_EQ(p->left_for_next_fetch(), 0u);
  EXPECT_EQ(mock_->log()->commands().size(), 3u) << "the earlier beep, a and b, each once";
  EXPECT_TRUE(capture_->has("kept=2 declined=1 id_too_long=0 duplicate=2 taken_up_before=2"));
  update::clear_pending(data.path());
}

// Parameters beyond the agent's budget: refused before they reach the UPS,
// with a short reason, whatever the command's type.
TEST_F(CommandProcessorTest, ParametersOverTheBudgetAreRefusedBeforeTheyRun) {
  // {"var":"battery.charge.low","value":"..."} is 39 bytes around the value.
  const auto set_var = [](std::size_t value_bytes) {
    return R"({"var":"battery.charge.low","value":")" + std::string(value_bytes, '7') + R"("})";
  };
  const std::string refused = R"({"status":4,"result":{"reason":"parameters exceed 2048 bytes"}})";
  struct Case {
    std::string name;
    int type;
    std::string params;
    std::string ack;
  };
  const Case cases[] = {
      {"at-budget", 7, set_var(2048 - 39),
       R"({"status":3,"result":{"value":")" + std::string(2048 - 39, '7') + R"(","var":"battery.charge.low"}})"},
      {"over-budget", 7, set_var(2049 - 39), refused},
      {"five-megabytes", 7, set_var(5'000'000), refused},
      {"instant", 1, R"({"note":")" + std::string(3000, 'n') + R"("})", refused},
      {"update", 8, R"({"version":"0.6.0","msi_url":"https://example.test/)" + std::string(3000, 'u') + R"("})",
       refused},
  };
  TempDir data;
  auto p = processor();
  p.with_updater(std::make_shared<FakeUpdater>(data.path()));
  std::string all = "[";
  for (const auto& c : cases) {
    all += (all.size() > 1 ? "," : "") + command(id(c.name), c.type == 8 ? "" : "mock-online", c.type, c.params);
  }
  cloud().commands(all + "]");
  ASSERT_TRUE(fetch(p));
  const auto sent = acks(cloud());
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(sent[i].first, id(cases[i].name));
    EXPECT_EQ(sent[i].second, cases[i].ack);
  }
  ASSERT_EQ(mock_->log()->commands().size(), 1u) << "only the command within the budget reached the UPS";
  EXPECT_EQ(mock_->log()->commands()[0].value, std::string(2048 - 39, '7'));
}

// An acknowledgement the cloud refuses as it is (400, 413, 422) would be
// refused again: it is given up with a warning, not owed and resent every
// round.
TEST_F(CommandProcessorTest, AnAcknowledgementRefusedAsItIsIsNotSentAgain) {
  for (const int status : {400, 413, 422}) {
    SCOPED_TRACE(status);
    const std::string name = id("refused-" + std::to_string(status));
    auto p = processor();
    cloud().commands("[" + command(name, "mock-online", 1) + "]", client::testing::CommandServing::Once);
    cloud().script(R"({"/v1/commands/)" + name + R"(/ack": [{"status": )" + std::to_string(status) +
                   R"(, "json": {"error": "refused"}}]})");
    ASSERT_TRUE(fetch(p));
    EXPECT_EQ(p.acks_owed(), 0u);
    ASSERT_TRUE(fetch(p));
    EXPECT_EQ(cloud().requests_to("/v1/commands/" + name + "/ack").size(), 1u);
    const std::string warned = "ack failed command_id=" + name + " ";
    EXPECT_EQ(
        std::count_if(capture_->lines.begin(), capture_->lines.end(),
                      [&](const std::string& l) { return l.starts_with(warned) && l.ends_with(" sent_again=false"); }),
        1);
  }
}

// What a processor has not taken up yet outlives it (enrolled mode restarts
// without the process ending): the next processor of the same agent, given
// the same waiting list, takes those commands up before any fetch, each
// once. A processor of another agent drops them.
TEST_F(CommandProcessorTest, CommandsNotTakenUpPassToTheNextProcessorOfTheSameAgent) {
  auto waiting = std::make_shared<WaitingCommands>();
  const auto serve = [&](std::string_view prefix) {
    std::string many = "[";
    for (int i = 0; i < 40; ++i) {
      many += (i ? "," : "") + command(id(std::string(prefix) + std::to_string(i)), "mock-online", 1);
    }
    cloud().commands(many + "]", client::testing::CommandServing::Once);
  };
  serve("a");
  {
    CommandProcessor first = processor();
    first.with_waiting(waiting);
    ASSERT_TRUE(fetch(first));
    EXPECT_EQ(first.left_for_next_fetch(), 8u);
  }
  CommandProcessor second = processor();
  second.with_waiting(waiting);
  EXPECT_EQ(second.left_for_next_fetch(), 8u);
  ASSERT_TRUE(fetch(second));
  EXPECT_EQ(second.left_for_next_fetch(), 0u);
  EXPECT_EQ(cloud().requests_to("/v1/commands").size(), 1u) << "the waiting commands go before a new fetch";
  std::set<std::string> done;
  for (const auto& [command_id, body] : acks(cloud())) {
    if (body == R"({"status":3,"result":{"executed":"beeper.enable"}})") done.insert(command_id);
  }
  EXPECT_EQ(done.size(), 40u);
  EXPECT_EQ(mock_->log()->commands().size(), 40u);

  serve("b");
  ASSERT_TRUE(fetch(second));
  EXPECT_EQ(waiting->commands.size(), 8u);
  CommandProcessor other("agent-2", cloud().signing_public_key(), mock_);
  other.with_waiting(waiting);
  EXPECT_EQ(other.left_for_next_fetch(), 0u);
  EXPECT_EQ(waiting->agent_id, "agent-2");
  EXPECT_TRUE(capture_->has("commands fetched for another agent id were not taken up; dropping them"));
  EXPECT_EQ(mock_->log()->commands().size(), 72u);
}

// A command is carried out only once its record is on disk. When the record
// cannot be written it is refused, saying so, and taken up when the cloud
// sends it again and the record can be written.
TEST_F(CommandProcessorTest, ACommandWhoseRecordCannotBeWrittenIsNotCarriedOut) {
  TempDir data;
  const auto folder = data.path() / "state";
  ProcessorOptions options;
  options.handled_file = handled::file_in(folder);
  auto updater = std::make_shared<FakeUpdater>(data.path());
  CommandProcessor p("agent-1", cloud().signing_public_key(), mock_, options);
  p.with_updater(updater);
  const std::string beep_ack = "/v1/commands/" + id("beep") + "/ack";
  cloud().script(R"({")" + beep_ack + R"(":[{"status":500},{"status":204}]})");
  cloud().commands("[" + command(id("beep"), "mock-online", 1) + "," +
                   command(id("update"), "", 8, update_params("0.6.0")) + "]");

  ASSERT_TRUE(fetch(p));  // the folder of the record is missing: no write succeeds
  EXPECT_TRUE(mock_->log()->commands().empty());
  EXPECT_TRUE(updater->started.empty());
  const auto sent = acks(cloud());
  ASSERT_EQ(sent.size(), 2u);
  const std::string refused =
      R"({"status":4,"result":{"reason":"the agent could not record the command, so it did not carry it out: )";
  for (const auto& [command_id, body] : sent) EXPECT_TRUE(body.starts_with(refused)) << command_id << " " << body;

  // Room again; the cloud sends the beep whose refusal it never got.
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(fetch(p));
  EXPECT_EQ(mock_->log()->commands().size(), 1u);
  EXPECT_EQ(acks(cloud()).back(),
            std::make_pair(id("beep"), std::string(R"({"status":3,"result":{"executed":"beeper.enable"}})")));
  EXPECT_NE(pellmora::testing::read_file(options.handled_file).find(id("beep")), std::string::npos);
}

// A file far larger than the agent ever writes is not read: it is set aside,
// said once, and the agent goes on with a file of its own.
TEST_F(CommandProcessorTest, AnOversizeHandledFileIsSetAsideUnread) {
  TempDir data;
  const auto file = handled::file_in(data.path());
  {
    std::string text = R"({"handled":[)";
    const std::string entry = R"({"command_id":"old-0000000000","not_after":4070908800},)";
    while (text.size() < 20u << 20) text += entry;
    text += R"({"command_id":"old","not_after":4070908800}]})";
    pellmora::testing::write_file(file, text);
  }
  ProcessorOptions options;
  options.handled_file = file;
  CommandProcessor p("agent-1", cloud().signing_public_key(), mock_, options);
  cloud().commands("[" + command(id("beep"), "mock-online", 1) + "]");
  ASSERT_TRUE(fetch(p));
  EXPECT_TRUE(capture_->has("the handled commands file is larger than this agent ever writes; not read"));
  EXPECT_GE(std::filesystem::file_size(data.path() / "handled-commands.json.rejected"), 20u << 20);
  EXPECT_EQ(mock_->log()->commands().size(), 1u);
  EXPECT_NE(pellmora::testing::read_file(file).find(id("beep")), std::string::npos);
}

// The largest file the agent writes: every entry at its longest (an id of
// control characters, each written as a \u escape; the longest not_after; a
// kept acknowledgement of the largest size kept). It is exactly the bound and
// loads; one byte more, or a file under the bound whose entries hold more
// values than the agent ever writes (the tree of tiny entries costs some
// fifteen times the file), is set aside unread, as a file too large is.
TEST(HandledFile, TheLargestFileTheAgentWritesLoadsAndNothingLarger) {
  using handled::Handled;
  model::AckRequest ack{model::AckStatus::Done, pellmora::json::parse(R"({"reason":""})").value(),
                        "2026-05-09T12:00:00.000Z"};
  ack.result = pellmora::json::parse(R"({"reason":")" +
                                     std::string(Handled::MAX_ACK_BYTES - model::serialize(ack).size(), 'r') + "\"}")
                   .value();
  ASSERT_EQ(model::serialize(ack).size(), Handled::MAX_ACK_BYTES);
  Handled largest;
  for (std::size_t i = 0; i < Handled::MAX_ENTRIES; ++i) {
    // Bytes written as six: control characters without a short escape.
    static constexpr std::string_view SIX = "\x01\x02\x03\x04\x05\x06\x07\x0b\x0e\x0f\x10\x11\x12\x13";
    std::string id(Handled::MAX_ID_BYTES, '\x01');
    for (std::size_t digit = 0, rest = i; digit < 4; ++digit, rest /= SIX.size()) id[digit] = SIX[rest % SIX.size()];
    largest.keep({id, std::numeric_limits<std::int64_t>::min(), ack});
  }
  ASSERT_EQ(largest.entries().size(), Handled::MAX_ENTRIES);
  const std::string text = largest.serialize();
  EXPECT_EQ(text.size(), Handled::MAX_FILE_BYTES);

  TempDir data;
  const auto file = handled::file_in(data.path());
  const auto rejected = data.path() / "handled-commands.json.rejected";
  pellmora::testing::write_file(file, text);
  auto loaded = handled::load(file, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(loaded.problem, handled::Loaded::Problem::None) << loaded.detail;
  EXPECT_EQ(loaded.handled.entries().size(), Handled::MAX_ENTRIES);
  EXPECT_FALSE(std::filesystem::exists(rejected));

  std::string tiny = R"({"handled":[)";
  for (int i = 0; tiny.size() < Handled::MAX_FILE_BYTES - 100; ++i) {
    tiny += fmt::format(R"({{"command_id":"c-{:06}","not_after":4070908800}},)", i);
  }
  tiny += R"({"command_id":"last","not_after":4070908800}]})";
  ASSERT_LE(tiny.size(), Handled::MAX_FILE_BYTES);
  struct Case {
    const char* name;
    std::string text;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"one byte more than the largest", text + " ", std::to_string(Handled::MAX_FILE_BYTES + 1) + " bytes"},
      {"tiny entries under the byte bound", tiny, "values"},
  };
  for (const auto& c : cases) {
    pellmora::testing::write_file(file, c.text);
    std::filesystem::remove(rejected);
    loaded = handled::load(file, 0);
    EXPECT_EQ(loaded.problem, handled::Loaded::Problem::Oversize) << c.name;
    EXPECT_NE(loaded.detail.find(c.detail), std::string::npos) << c.name << ": " << loaded.detail;
    EXPECT_TRUE(loaded.handled.entries().empty()) << c.name;
    EXPECT_EQ(loaded.aside, rejected) << c.name;
    EXPECT_EQ(pellmora::testing::read_file(rejected), c.text) << c.name;
    EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
  }
}

TEST(CutsPower, GroupsOfVariablesThatSwitchTheLoadsOff) {
  for (const char* yes : {"ups.shutdown", "UPS.SHUTDOWN", "ups.shutdown.return", "ups.start.auto", "ups.delay.shutdown",
                          "Ups.Delay.Start", "outlet.1.switch", "OUTLET.x"}) {
    EXPECT_TRUE(cuts_power(yes)) << yes;
  }
  for (const char* no :
       {"", "ups.shutdownx", "ups.startup", "battery.charge.low", "input.transfer.low", "outlet", "ups.delay"}) {
    EXPECT_FALSE(cuts_power(no)) << no;
  }
}

#ifndef NDEBUG
// One task uses a processor, one call at a time: a second thread reaching it
// is a broken promise that debug builds stop at once, naming the processor.
TEST(CommandProcessorDeathTest, UseFromASecondThreadStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto touch_from_two_threads = [] {
    CommandProcessor p("agent-1", std::nullopt, nullptr);
    p.update_known_devices({"ups-1"});
    std::thread([&] { (void)p.left_for_next_fetch(); }).join();
  };
  EXPECT_DEATH(touch_from_two_threads(), "CommandProcessor\\) was used on a thread other than the one that owns it");
}
#endif

}  // namespace
}  // namespace pellmora_agent::command
