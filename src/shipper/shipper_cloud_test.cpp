// The cloud loop against the HTTPS test cloud with short waits: which round
// makes which call, how it stops, and what the outbox keeps through outages.
// The order of the cloud's recorded requests tells the rounds apart: a call
// made in round n follows n heartbeats.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <buffer/keeping_buffer.hpp>
#include <buffer/sqlite_buffer.hpp>
#include <client/testing/cloud_suite.hpp>
#include <pellmora/async/oneshot.hpp>
#include <pellmora/async/queue.hpp>
#include <pellmora/async/watch.hpp>
#include <pellmora/log.hpp>
#include <pellmora/testing/fake_clock.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/run.hpp>
#include "shipper.hpp"
#include "test_support.hpp"

namespace pellmora_agent::shipper {
namespace {

using namespace std::chrono_literals;
namespace async = pellmora::async;

constexpr std::string_view IDENTITY = R"({"agent_id":"agent-1","client_id":"client-1","client_secret":"secret-1"})";

// An on-battery event as the local loop queues it; `n` picks its ULID key.
buffer::BufferedItem queued_event(int n) {
  const std::string key = "01JGZZZZZZZZZZZZZZZZZZZZZ" + std::to_string(n);
  model::IngestItem item;
  item.kind = 2;
  item.idempotency_key = key;
  item.device_uid = "ups-1";
  item.ts_device = "2026-01-01T00:00:00Z";
  item.type = 1;
  item.severity = 2;
  item.payload = pellmora::json::parse(R"({"from":1,"to":2})").value();
  return buffer::BufferedItem{key, 2, item.device_uid, item.ts_device, *item.to_value()};
}

class CloudLoopTest : public client::testing::CloudSuite {
 protected:
  void SetUp() override {
    CloudSuite::SetUp();
    if (HasFatalFailure()) return;
    pellmora::log::set_sink(log_);
    auto opened = buffer::sqlite::SqliteBuffer::open(dir_ / "buffer.db", 10000, 5000);
    ASSERT_TRUE(opened) << opened.error().render();
    outbox_ = *opened;
    source_->order = {"ups-1", "ups-2"};
  }
  void TearDown() override {
    pellmora::log::set_sink(nullptr);
    CloudSuite::TearDown();
  }

  Config settings(std::optional<std::string> code = std::nullopt) const {
    Config c;
    c.cloud_url = cloud().url();
    c.identity_path = dir_ / "identity.json";
    c.hostname = "host-1";
    c.agent_version = "0.5.3";
    c.enrollment_code = std::move(code);
    c.source = config::SourceKind::Mock;
    return c;
  }

  pellmora::Result<std::unique_ptr<Shipper>> ensure(Config c, pellmora::Clock clock = {}) {
    return pellmora::testing::run(
        Shipper::ensure_enrolled(std::move(c), source_, outbox_, pool_.get_executor(), std::move(clock)));
  }

  std::unique_ptr<Shipper> session(pellmora::Clock clock = {}) {
    pellmora::testing::write_file(dir_ / "identity.json", std::string(IDENTITY));
    auto made = ensure(settings(), std::move(clock));
    EXPECT_TRUE(made) << made.error().render();
    return made ? std::move(*made) : nullptr;
  }

  // Runs the loop until round `rounds` has ended (or the token fires).
  void run_rounds(Shipper& shipper, std::uint32_t rounds, CloudLoopTiming timing = {},
                  std::chrono::steady_clock::duration limit = pellmora::testing::WATCHDOG) {
    timing.round_wait = 1ms;
    // Unless a test looks at it: a busy machine must not spread commands over more rounds.
    if (!timing.command_budget) timing.command_budget = pellmora::testing::WATCHDOG;
    timing.pause = [this](Duration d, async::CancellationToken) -> asio::awaitable<bool> {
      pauses_.push_back(d);
      if (pauses_.size() != stop_in_pause_) co_return true;
      token_.cancel();  // a real pause ends as the token fires
      co_return false;
    };
    auto previous = timing.round_done;
    timing.round_done = [this, rounds, previous](std::uint32_t round) {
      if (previous) previous(round);
      if (round >= rounds) token_.cancel();
    };
    const auto ended = pellmora::testing::run(shipper.run(token_, std::move(timing)), limit);
    EXPECT_TRUE(ended);
  }

  // For each request to `path`, the heartbeats made before it: its round.
  std::vector<int> rounds_of(std::string_view path) const {
    std::vector<int> out;
    int heartbeats = 0;
    for (const auto& r : cloud().requests()) {
      const auto bare = r.path.substr(0, r.path.find('?'));
      if (bare == "/v1/heartbeat") ++heartbeats;
      if (bare == path) out.push_back(heartbeats);
    }
    return out;
  }

  pellmora::testing::TempDir home_{"pellmora-loop"};
  std::filesystem::path dir_ = home_.path();
  std::shared_ptr<pellmora::log::MemorySink> log_ = std::make_shared<pellmora::log::MemorySink>();
  std::shared_ptr<buffer::Buffer> outbox_;
  std::shared_ptr<testing::FakeSource> source_ = std::make_shared<testing::FakeSource>();
  async::CancellationToken token_;
  std::vector<Duration> pauses_;
  std::size_t stop_in_pause_ = 0;  // the pause (from 1) during which the token fires; 0: none
  asio::thread_pool pool_{2};
};

TEST_F(CloudLoopTest, TheSessionComesFromTheIdentityOnDiskOrFromAnEnrollment) {
  // Found: nothing is sent, whatever code is given.
  pellmora::testing::write_file(dir_ / "identity.json", std::string(IDENTITY));
  auto found = ensure(settings("CODE-1"));
  ASSERT_TRUE(found) << found.error().render();
  EXPECT_EQ((*found)->identity().agent_id, "agent-1");
  EXPECT_EQ(log_->count("loaded existing identity from disk"), 1u);
  EXPECT_TRUE(cloud().requests().empty());

  // Unreadable: refused with the reason, the file untouched.
  pellmora::testing::write_file(dir_ / "identity.json", "{not json");
  auto unreadable = ensure(settings("CODE-1"));
  ASSERT_FALSE(unreadable);
  const std::string text = unreadable.error().render();
  EXPECT_NE(text.find("An identity already exists on this machine and cannot be read. It will not be overwritten. ("),
            std::string::npos)
      << text;
  EXPECT_EQ(log_->count("enroll refused: an unreadable identity exists and will NOT be overwritten"), 1u);
  EXPECT_EQ(pellmora::testing::read_file(dir_ / "identity.json"), "{not json");

  // Missing without a code: refused, nothing sent.
  std::filesystem::remove(dir_ / "identity.json");
  auto no_code = ensure(settings());
  ASSERT_FALSE(no_code);
  EXPECT_EQ(no_code.error().render(), "UPS_ENROLL_CODE required when no identity file exists");
  EXPECT_TRUE(cloud().requests().empty());

  // Missing with a code the cloud refuses: "enroll" over the failure, no file.
  cloud().script(R"({"/v1/enroll": [{"status": 422, "json": {}}]})");
  auto refused = ensure(settings("CODE-1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().headline(), "enroll");
  EXPECT_EQ(refused.error().chain().back(), "the server rejected the code");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "identity.json"));

  // Missing with a good code: enrolled and saved.
  cloud().script("{}");
  auto enrolled = ensure(settings("CODE-1"));
  ASSERT_TRUE(enrolled) << enrolled.error().render();
  EXPECT_EQ(log_->count("no identity on disk — enrolling with cloud"), 2u);
  EXPECT_EQ(log_->count("enrolled and saved identity"), 1u);
  EXPECT_NE(pellmora::testing::read_file(dir_ / "identity.json").find("client-1"), std::string::npos);
}

// Without anything pending: re-syncs in rounds 20 and 40, command fetches
// after ten idle rounds (11, 22, 33); one settings fetch at start.
TEST_F(CloudLoopTest, RoundsResyncEveryTwentiethAndFetchAfterTenIdleRounds) {
  auto shipper = session();
  ASSERT_TRUE(shipper);
  run_rounds(*shipper, 41);
  EXPECT_EQ(rounds_of("/v1/devices"), (std::vector<int>{0, 20, 40}));
  EXPECT_EQ(rounds_of("/v1/commands"), (std::vector<int>{11, 22, 33}));
  EXPECT_EQ(rounds_of("/v1/config"), (std::vector<int>{0}));
  EXPECT_EQ(rounds_of("/v1/heartbeat").size(), 41u);
  EXPECT_EQ(log_->count("shutdown requested during interval; stopping"), 1u);
  EXPECT_EQ(shipper->state().seq, 41u);
}

// Pending commands bring the fetch into the same round; a new settings
// version is fetched once in the round whose heartbeat reports it.
TEST_F(CloudLoopTest, PendingCommandsAndANewSettingsVersionAreActedOnAtOnce) {
  auto shipper = session();
  ASSERT_TRUE(shipper);
  CloudLoopTiming timing;
  timing.round_done = [](std::uint32_t round) {
    if (round == 2) {
      cloud().commands(R"([{"command_id": "c-pending", "device_uid": "ups-1", "type": 1,
                            "not_after": "2099-01-01T00:00:00Z"}])");
    }
    if (round == 5) cloud().settings(R"({"config_version": 7, "heartbeat_interval_s": 3})");
  };
  run_rounds(*shipper, 15, timing);
  EXPECT_EQ(rounds_of("/v1/commands"), (std::vector<int>{3, 14}));
  EXPECT_EQ(rounds_of("/v1/config"), (std::vector<int>{0, 6}));
  EXPECT_EQ(log_->count("config_version changed; refetching /v1/config"), 1u);
  EXPECT_EQ(shipper->state().applied_config_version, 7);
  EXPECT_EQ(shipper->state().interval, Duration(3s));
}

// New settings that hand over the signing key, and a command signed with it,
// reported first by an upload's answer (the heartbeat before it knew of
// neither): the settings are fetched before the commands, and the command is
// verified and carried out rather than refused for want of a key.
TEST_F(CloudLoopTest, SettingsReportedWithPendingCommandsAreFetchedFirst) {
  auto shipper = session();
  ASSERT_TRUE(shipper);
  cloud().script(R"({"/v1/heartbeat": [{"status": 200, "json": {"server_time": "2026-01-01T00:00:00Z",
                                         "commands_pending": false, "config_version": 1}}]})");
  CloudLoopTiming timing;
  timing.round_done = [this](std::uint32_t round) {
    if (round != 1) return;
    ASSERT_TRUE(outbox_->enqueue(queued_event(1)));
    cloud().settings(R"({"config_version": 2, "command_signing_public_key": ")" + cloud().signing_public_key() +
                     R"("})");
    cloud().commands(R"([{"command_id": "c-new-key", "device_uid": "ups-1", "type": 1,
                          "not_after": "2099-01-01T00:00:00Z"}])");
  };
  run_rounds(*shipper, 2, timing);
  EXPECT_EQ(rounds_of("/v1/config"), (std::vector<int>{0, 2}));
  EXPECT_EQ(rounds_of("/v1/commands"), (std::vector<int>{2}));
  const auto acks = cloud().requests_to("/v1/commands/c-new-key/ack");
  ASSERT_EQ(acks.size(), 1u);
  // Verified and handed to the source, which has no beeper.
  EXPECT_EQ(nlohmann::json::parse(acks.front().body)["result"]["reason"], "device does not support 'beeper.enable'")
      << acks.front().body;
}

// A cloud that serves each command once and turns its acknowledgement away
// for a passing reason (a 503) would never learn what became of it: the
// acknowledgement is owed and sent again in the next round, the command is
// not carried out again.
TEST_F(CloudLoopTest, AnAcknowledgementTheCloudTurnedAwayIsSentAgain) {
  auto shipper = session();
  ASSERT_TRUE(shipper);
  cloud().settings(R"({"command_signing_public_key": ")" + cloud().signing_public_key() + R"("})");
  cloud().script(R"({"/v1/commands/c-owed/ack": [{"status": 503, "json": {}}, {"status": 204, "body": ""}]})");
  cloud().commands(R"([{"command_id": "c-owed", "device_uid": "ups-1", "type": 1,
                        "not_after": "2099-01-01T00:00:00Z"}])",
                   client::testing::CommandServing::Once);
  shipper->expect_commands();
  run_rounds(*shipper, 3);
  const auto acks = cloud().requests_to("/v1/commands/c-owed/ack");
  ASSERT_EQ(acks.size(), 2u) << "the one turned away, then the one taken";
  EXPECT_EQ(acks[0].body, acks[1].body);
  EXPECT_EQ(rounds_of("/v1/commands/c-owed/ack"), (std::vector<int>{1, 2}));
  EXPECT_EQ(log_->count("owed acknowledgement sent"), 1u);
}

// The answer to an acknowledgement is lost on the way, so it is owed and sent
// again; the cloud took the first and answers the second 409. Nothing
// failed, and the log says so at INFO.
TEST_F(CloudLoopTest, AnAcknowledgementTheCloudAlreadyHadIsNoFailure) {
  source_->executor = std::make_shared<testing::VariableKeeper>();
  auto shipper = session();
  ASSERT_TRUE(shipper);
  cloud().settings(R"({"command_signing_public_key": ")" + cloud().signing_public_key() + R"("})");
  cloud().script(R"({"/v1/commands/c-had-it/ack": [{"lose_answer": true}]})");
  cloud().commands(R"([{"command_id": "c-had-it", "device_uid": "ups-1", "type": 7,
                        "params": {"var": "battery.charge.low", "value": "20"},
                        "not_after": "2099-01-01T00:00:00Z"}])",
                   client::testing::CommandServing::Once);
  shipper->expect_commands();
  // A new script starts a new request record: the first ack is kept before.
  std::vector<client::testing::RecordedRequest> acks;
  CloudLoopTiming timing;
  timing.round_done = [&acks](std::uint32_t round) {
    if (round != 1) return;
    acks = cloud().requests_to("/v1/commands/c-had-it/ack");
    cloud().script("{}");
  };
  run_rounds(*shipper, 3, timing);

  for (auto& again : cloud().requests_to("/v1/commands/c-had-it/ack")) acks.push_back(std::move(again));
  ASSERT_EQ(acks.size(), 2u) << "the one whose answer was lost, then the one sent again";
  EXPECT_EQ(acks[0].body, acks[1].body);
  std::vector<pellmora::log::MemorySink::Record> had_it;
  for (const auto& r : log_->records()) {
    if (r.message == "acknowledgement sent again; the cloud already had it") had_it.push_back(r);
    if (r.message == "ack failed") {
      EXPECT_EQ(r.field("error").find("409"), std::string::npos) << r.field("error");
    }
  }
  ASSERT_EQ(had_it.size(), 1u);
  EXPECT_EQ(had_it[0].level, pellmora::log::Level::Info);
  EXPECT_EQ(had_it[0].field("command_id"), "c-had-it");
}

// A cloud away for nine rounds, twenty seconds apart: the failed heartbeat is
// written the first time and then once a minute with the count of those left
// out, and the round that reaches the cloud again says so once, with the rest.
TEST_F(CloudLoopTest, FailedRoundsAreFoldedAndTheReturnOfTheCloudIsSaidOnce) {
  pellmora::testing::FakeClock clock(1'767'225'600);  // 2026-01-01
  auto shipper = session(clock.clock());
  ASSERT_TRUE(shipper);
  CloudLoopTiming timing;
  timing.round_done = [&clock](std::uint32_t round) {
    if (round == 1) cloud().outage("503");
    if (round == 10) cloud().outage("none");
    clock.advance(20s);
  };
  run_rounds(*shipper, 11, timing);

  std::vector<std::string> folded;  // left_out of each line written
  std::vector<pellmora::log::MemorySink::Record> back;
  for (const auto& r : log_->records()) {
    if (r.message == "tick failed — will retry next interval") folded.push_back(r.field("left_out"));
    if (r.message == "the cloud answers again") back.push_back(r);
  }
  // Rounds 2 to 10 fail, at 20 s to 180 s: written at 20, 80 and 140 s.
  EXPECT_EQ(folded, (std::vector<std::string>{"", "2", "2"}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].level, pellmora::log::Level::Info);
  EXPECT_EQ(back[0].field("failed_rounds"), "9");
  EXPECT_EQ(back[0].field("left_out"), "2");
}

// An answer with more commands than one round takes: the rest wait for the
// next rounds, and every round keeps its heartbeat and its upload.
// Whether the cloud serves a command until it is acknowledged or only once,
// every command of a long answer is taken up and answered, once.
class LongCommandAnswer : public CloudLoopTest,
                          public ::testing::WithParamInterface<client::testing::CommandServing> {};

TEST_P(LongCommandAnswer, IsSpreadOverRoundsWithHeartbeatsBetween) {
  auto shipper = session();
  ASSERT_TRUE(shipper);
  const std::string prefix =
      std::string("c-spread-") + (GetParam() == client::testing::CommandServing::Once ? "once-" : "again-");
  std::string many = "[";
  for (int i = 0; i < 40; ++i) {
    many += std::string(i ? "," : "") + R"({"command_id":")" + prefix + std::to_string(i) +
            R"(","device_uid":"ups-1","type":1,"not_after":"2099-01-01T00:00:00Z"})";
  }
  CloudLoopTiming timing;
  timing.round_done = [&many](std::uint32_t round) {
    if (round == 1) cloud().commands(many + "]", GetParam());
  };
  run_rounds(*shipper, 6, timing);
  std::map<int, int> acks_in_round;
  std::set<std::string> acked_ids;
  int heartbeats = 0;
  for (const auto& r : cloud().requests()) {
    if (r.path == "/v1/heartbeat") ++heartbeats;
    if (r.path.starts_with("/v1/commands/" + prefix) && r.path.ends_with("/ack")) {
      ++acks_in_round[heartbeats];
      acked_ids.insert(r.path);
    }
  }
  int acked = 0;
  for (const auto& [round, count] : acks_in_round) {
    EXPECT_LE(count, 32) << "round " << round;
    acked += count;
  }
  EXPECT_EQ(acked, 40);
  EXPECT_EQ(acked_ids.size(), 40u);
  EXPECT_GE(acks_in_round.size(), 2u);
  EXPECT_EQ(log_->count("more commands than one round takes; the rest wait for the next round"), 1u);
}

INSTANTIATE_TEST_SUITE_P(CloudLoopTest, LongCommandAnswer,
                         ::testing::Values(client::testing::CommandServing::UntilAcknowledged,
                                           client::testing::CommandServing::Once),
                         [](const auto& info) {
                           return info.param == client::testing::CommandServing::Once ? "ServedOnce"
                                                                                      : "ServedUntilAcknowledged";
                         });

// A cloud that hands each command over once and answers 540 set-variable
// commands with long values in one 1.2 MB answer: every one is carried out
// and acknowledged once, over the rounds that follow. (Each command costs
// flushed writes of the handled-commands file and an HTTPS call, so the test
// keeps their number down and makes the answer large with values near the
// bound of a command's parameters.)
TEST_F(CloudLoopTest, ACommandsAnswerOverOneMebibyteServedOnceLosesNoCommand) {
  auto keeper = std::make_shared<testing::VariableKeeper>();
  source_->executor = keeper;
  auto shipper = session();
  ASSERT_TRUE(shipper);
  cloud().settings(R"({"command_signing_public_key": ")" + cloud().signing_public_key() + R"("})");
  constexpr std::size_t COUNT = 540;
  const std::string filler(1990, 'v');
  std::string many = "[";
  for (std::size_t i = 0; i < COUNT; ++i) {
    const std::string n = std::to_string(i);
    many += std::string(i ? "," : "") + R"({"command_id":"c-large-)" + n +
            R"(","device_uid":"ups-1","type":7,"params":{"var":"test.var.)" + n + R"(","value":")" + n + filler +
            R"("},"not_after":"2099-01-01T00:00:00Z"})";
  }
  ASSERT_GT(many.size(), std::size_t{1} << 20) << "the answer is larger still, with signatures";
  cloud().commands(many + "]", client::testing::CommandServing::Once);
  shipper->expect_commands();
  CloudLoopTiming timing;
  timing.round_done = [this, &keeper](std::uint32_t) {
    if (keeper->writes.size() == COUNT) token_.cancel();
  };
  run_rounds(*shipper, 1000, timing, std::chrono::minutes(10));

  EXPECT_EQ(keeper->writes.size(), COUNT);
  for (const auto& [var, writes] : keeper->writes) EXPECT_EQ(writes, 1) << var;
  std::map<std::string, int> acks;
  for (const auto& r : cloud().requests()) {
    if (!r.path.starts_with("/v1/commands/c-large-")) continue;
    ++acks[r.path];
    EXPECT_TRUE(r.body.starts_with(R"({"status":3,)")) << r.path << " " << r.body;
  }
  EXPECT_EQ(acks.size(), COUNT);
  for (const auto& [path, count] : acks) EXPECT_EQ(count, 1) << path;
  EXPECT_EQ(log_->count("ack failed"), 0u);
  EXPECT_EQ(log_->count("command fetch/process failed"), 0u);
}

// A UPS that takes a second of the session's clock for each write.
class SlowVariables final : public command::CommandExecutor {
 public:
  // A stand-in: it serves whatever UPS it is handed.
  asio::awaitable<pellmora::Status> accepts_device(std::string /*device_uid*/) override {
    co_return pellmora::Status{};
  }
  explicit SlowVariables(pellmora::testing::FakeClock& clock) : clock_(clock) {}
  asio::awaitable<std::vector<std::string>> supported_instcmds() override { co_return std::vector<std::string>{}; }
  asio::awaitable<pellmora::Status> execute(std::string) override { co_return pellmora::fail("no instant commands"); }
  asio::awaitable<pellmora::Result<std::optional<std::string>>> set_var(std::string, std::string value) override {
    clock_.advance(1s);
    ++writes;
    co_return std::optional<std::string>(std::move(value));
  }
  int writes = 0;

 private:
  pellmora::testing::FakeClock& clock_;
};

// Commands that take their time never hold the heartbeat back: each round
// gives them COMMAND_ROUND_BUDGET of the session clock (two of these
// commands), and the rest wait for the rounds after, each of which beats first.
TEST_F(CloudLoopTest, SlowCommandsAreSpreadOverRoundsThatEachBeatFirst) {
  pellmora::testing::FakeClock clock(1'767'225'600);  // 2026-01-01
  auto slow = std::make_shared<SlowVariables>(clock);
  source_->executor = slow;
  auto shipper = session(clock.clock());
  ASSERT_TRUE(shipper);
  cloud().settings(R"({"command_signing_public_key": ")" + cloud().signing_public_key() + R"("})");
  constexpr int COUNT = 7;
  std::string many = "[";
  for (int i = 0; i < COUNT; ++i) {
    many += std::string(i ? "," : "") + R"({"command_id":"c-slow-)" + std::to_string(i) +
            R"(","device_uid":"ups-1","type":7,"params":{"var":"test.var","value":"1"},)" +
            R"("not_after":"2099-01-01T00:00:00Z"})";
  }
  cloud().commands(many + "]", client::testing::CommandServing::Once);
  shipper->expect_commands();
  CloudLoopTiming timing;
  timing.command_budget = COMMAND_ROUND_BUDGET;
  timing.round_done = [this, &slow](std::uint32_t) {
    if (slow->writes == COUNT) token_.cancel();
  };
  run_rounds(*shipper, 50, timing);

  ASSERT_EQ(slow->writes, COUNT);
  std::map<int, int> acks_in_round;  // by the heartbeats before them
  int heartbeats = 0;
  for (const auto& r : cloud().requests()) {
    if (r.path == "/v1/heartbeat") ++heartbeats;
    if (r.path.starts_with("/v1/commands/c-slow-")) {
      EXPECT_TRUE(r.body.starts_with(R"({"status":3,)")) << r.path << " " << r.body;
      ++acks_in_round[heartbeats];
    }
  }
  const int per_round = static_cast<int>(COMMAND_ROUND_BUDGET / 1s);
  int acked = 0;
  for (const auto& [round, count] : acks_in_round) {
    EXPECT_LE(count, per_round) << "round " << round;
    acked += count;
  }
  EXPECT_EQ(acked, COUNT);
  EXPECT_EQ(acks_in_round.size(), static_cast<std::size_t>((COUNT + per_round - 1) / per_round));
}

// A device list the cloud refuses while heartbeats go through: the failed
// re-sync is written, then folded like the other failed rounds, and the
// re-sync that passes says once that the cloud takes the list again.
TEST_F(CloudLoopTest, FailedResyncsAreFoldedAndTheirEndIsSaidOnce) {
  pellmora::testing::FakeClock clock(1'767'225'600);  // 2026-01-01
  auto shipper = session(clock.clock());
  ASSERT_TRUE(shipper);
  // Start-up, then the re-syncs of rounds 20, 40, 60 and 80, a second apart a round.
  cloud().script(R"({"/v1/devices": [{"status": 200, "json": {"mapping": {}}}, {"status": 500, "json": {}},
                                     {"status": 500, "json": {}}, {"status": 500, "json": {}},
                                     {"status": 200, "json": {"mapping": {}}}]})");
  CloudLoopTiming timing;
  timing.round_done = [&clock](std::uint32_t) { clock.advance(1s); };
  run_rounds(*shipper, 80, timing);

  ASSERT_EQ(rounds_of("/v1/devices"), (std::vector<int>{0, 20, 40, 60, 80}));
  std::vector<std::string> written;  // left_out of each line written
  std::vector<pellmora::log::MemorySink::Record> back;
  for (const auto& r : log_->records()) {
    if (r.message == "device re-sync failed; will retry") written.push_back(r.field("left_out"));
    if (r.message == "the cloud takes the device list again") back.push_back(r);
  }
  // Failed at 19, 39 and 59 s: the first written, the others within its minute.
  EXPECT_EQ(written, std::vector<std::string>{""});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].level, pellmora::log::Level::Info);
  EXPECT_EQ(back[0].field("left_out"), "2");
  EXPECT_EQ(log_->count("the cloud answers again"), 0u) << "the heartbeats never failed";
}

// A commands answer that still cannot be read may have taken commands with
// it: that is an ERROR, whatever made it unreadable.
TEST_F(CloudLoopTest, ACommandsAnswerThatCannotBeReadIsAnError) {
  const std::string oversize = std::to_string(command::MAX_COMMANDS_ANSWER_BYTES + 1);
  std::string tiny =
      R"({"status": 200, "json": {"commands": [{"command_id": "c-tiny", "device_uid": "ups-1", )"
      R"("type": 1, "not_after": "2099-01-01T00:00:00Z", "signature": "", "issued_at": "", "params": [0)";
  for (std::size_t i = 1; i < command::MAX_COMMANDS_ANSWER_VALUES; ++i) tiny += ",0";
  tiny += "]}]}}";
  const std::pair<std::string, std::string> answers[] = {
      {"over the bound", R"({"status": 200, "oversize": )" + oversize + "}"},
      {"malformed", R"({"status": 200, "body": "{\"commands\": [{\"command_id\": "})"},
      // Well within the byte bound, and a tree of gigabytes at the byte bound.
      {"tiny values", tiny},
  };
  for (const auto& [what, answer] : answers) {
    SCOPED_TRACE(what);
    auto log = std::make_shared<pellmora::log::MemorySink>();
    const pellmora::log::ScopedSink scoped(log);
    auto shipper = session();
    ASSERT_TRUE(shipper);
    cloud().script(R"({"/v1/commands": [)" + answer + "]}");
    pellmora::testing::run(shipper->process_commands());
    std::vector<pellmora::log::MemorySink::Record> errors;
    for (const auto& r : log->records()) {
      if (r.message == "the commands answer could not be read; the commands in it may be lost") errors.push_back(r);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, pellmora::log::Level::Error);
    EXPECT_NE(errors[0].field("error").find("decode CommandsResponse"), std::string::npos) << errors[0].field("error");
    EXPECT_EQ(log->count("command fetch/process failed"), 0u);
  }
}

// A settings endpoint that keeps delivering an older version than the
// heartbeats report is refetched once, then only warned about.
TEST_F(CloudLoopTest, AVersionTheSettingsNeverDeliverIsRefetchedOnce) {
  auto shipper = session();
  ASSERT_TRUE(shipper);
  cloud().settings(R"({"config_version": 5})");
  cloud().script(R"({"/v1/config": [{"status": 200, "json": {"config_version": 1, "heartbeat_interval_s": 15,
                                       "grace_s": 0, "sampling": null, "devices": []}}]})");
  run_rounds(*shipper, 3);
  EXPECT_EQ(rounds_of("/v1/config"), (std::vector<int>{0, 1}));
  EXPECT_EQ(log_->count("config_version changed; refetching /v1/config"), 1u);
  EXPECT_EQ(log_->count("config_version still disagrees with /v1/config; already refetched"), 2u);
}

// Settings that cannot be fetched at start leave the interval at 30 s, and the
// local loop still gets it; a token cancelled beforehand sends nothing at all.
TEST_F(CloudLoopTest, StartUpWithoutSettingsOrAfterTheStop) {
  auto shipper = session();
  ASSERT_TRUE(shipper);
  auto [interval_tx, interval_rx] = async::watch::channel<Duration>(Duration(0));
  auto [disabled_tx, disabled_rx] = async::watch::channel<DisabledSet>(DisabledSet{"x"});
  shipper->set_settings_senders(std::move(interval_tx), std::move(disabled_tx));
  cloud().script(R"({"/v1/config": [{"status": 503}]})");
  run_rounds(*shipper, 1);
  EXPECT_EQ(log_->count("initial GET /v1/config failed; using default interval"), 1u);
  // No key configured and none from the cloud: every command will be refused.
  EXPECT_EQ(
      log_->count("no command_signing_public_key configured; all downlink commands will be rejected as unverifiable"),
      1u);
  EXPECT_EQ(interval_rx.borrow(), Duration(30s));
  EXPECT_TRUE(disabled_rx.borrow().empty());

  cloud().script("{}");
  auto quiet = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::set_sink(quiet);
  async::CancellationToken stopped;
  stopped.cancel();
  EXPECT_TRUE(pellmora::testing::run(shipper->run(stopped)));
  EXPECT_TRUE(cloud().requests().empty());
  EXPECT_TRUE(quiet->records().empty());
}

// The status shows the interval at which readings are taken, since pipe
// clients measure a reading's age against it: the cloud's interval within
// the local loop's bounds.
TEST_F(CloudLoopTest, TheStatusShowsTheIntervalOfTheReadings) {
  const std::pair<int, std::uint64_t> cases[] = {{5, 5}, {1, 2}, {60, 30}};
  for (const auto& [cloud_s, shown_s] : cases) {
    SCOPED_TRACE(cloud_s);
    auto shipper = session();
    ASSERT_TRUE(shipper);
    auto shared = SharedState::create();
    shipper->set_shared_state(shared);
    cloud().settings(R"({"heartbeat_interval_s": )" + std::to_string(cloud_s) + "}");
    token_ = async::CancellationToken();
    run_rounds(*shipper, 1);
    ASSERT_TRUE(shared->service_status());
    EXPECT_EQ(shared->service_status()->tick_interval_s, shown_s);
  }
}

// An outbox that cannot be written (a full disk): the status says why and
// counts the power event waiting in memory; once the outbox takes writes
// again the event goes in and up to the cloud, and the warning goes.
TEST_F(CloudLoopTest, AnOutboxThatCannotBeWrittenIsShownAndItsEventsGoUpLater) {
  auto disk = std::make_shared<buffer::MemoryBuffer>();
  outbox_ = std::make_shared<buffer::KeepingBuffer>(disk);
  auto shipper = session();
  ASSERT_TRUE(shipper);
  auto shared = SharedState::create();
  shipper->set_shared_state(shared);
  disk->fail_enqueue_with("insert outbox row: database or disk is full");
  ASSERT_TRUE(outbox_->enqueue(queued_event(0)));
  run_rounds(*shipper, 1);
  ASSERT_TRUE(shared->service_status());
  EXPECT_EQ(shared->service_status()->outbox_error, "insert outbox row: database or disk is full");
  EXPECT_EQ(shared->service_status()->buffer_depth, 1u);
  EXPECT_TRUE(cloud().requests_to("/v1/ingest").empty());

  disk->fail_enqueue_with("");
  token_ = async::CancellationToken();
  run_rounds(*shipper, 1);
  EXPECT_EQ(shared->service_status()->outbox_error, std::nullopt);
  EXPECT_EQ(shared->service_status()->buffer_depth, 0u);
  ASSERT_EQ(cloud().requests_to("/v1/ingest").size(), 1u);
  EXPECT_NE(cloud().requests_to("/v1/ingest")[0].body.find(queued_event(0).idempotency_key), std::string::npos);
}

// The start-up device sync against a cloud that answers 503: pauses that
// double up to their cap between the tries, and after the last failed try a
// re-sync in round 1. A success ends the tries; a stop during a pause ends
// the loop before its rounds.
TEST_F(CloudLoopTest, TheStartUpSyncRetriesWithDoublingPauses) {
  struct Case {
    std::string name;
    std::string devices;  // the answers to PUT /v1/devices in turn, the last one repeated
    StartupRetry retry;
    std::size_t stop_in_pause;  // the pause (from 1) during which the token fires; 0: none
    std::vector<Duration> pauses;
    std::vector<int> device_rounds;    // the round of each PUT /v1/devices (0: start-up)
    std::vector<std::string> retries;  // `backoff_s` and `attempts` of each retry warning
    bool gave_up;                      // the "still failing" warning, with the last try's number
    bool known;                        // the devices are known to the session at the end
    std::size_t heartbeats;
  };
  const std::string failed = R"({"status": 503})";
  const std::string synced = R"({"status": 200, "json": {"mapping": {}}})";
  const std::vector<Case> cases = {
      {"three failed tries, then a re-sync in round 1",
       "[" + failed + "," + failed + "," + failed + "," + synced + "]",
       {},
       0,
       {2s, 4s},
       {0, 0, 0, 1},
       {"2 1", "4 2"},
       true,
       true,
       2},
      {"a success ends the tries and asks for no re-sync",
       "[" + failed + "," + synced + "]",
       {},
       0,
       {2s},
       {0, 0},
       {"2 1"},
       false,
       true,
       2},
      {"a stop during a pause sends nothing more", "[" + failed + "]", {}, 1, {2s}, {0}, {"2 1"}, false, false, 0},
      {"a longer series holds the cap",
       "[" + failed + "]",
       StartupRetry{8, 2s, 60s},
       0,
       {2s, 4s, 8s, 16s, 32s, 60s, 60s},
       {0, 0, 0, 0, 0, 0, 0, 0, 1},
       {"2 1", "4 2", "8 3", "16 4", "32 5", "60 6", "60 7"},
       true,
       false,
       2},
  };
  const std::string gave_up_text = "startup device sync still failing; entering the run loop" + std::string(34, ' ') +
                                   "anyway -- the periodic re-sync will keep trying";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shipper = session();
    ASSERT_TRUE(shipper);
    cloud().script(R"({"/v1/devices": )" + c.devices + "}");
    log_ = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::set_sink(log_);
    token_ = async::CancellationToken();
    pauses_.clear();
    stop_in_pause_ = c.stop_in_pause;
    CloudLoopTiming timing;
    timing.retry = c.retry;
    run_rounds(*shipper, 2, timing);

    EXPECT_EQ(pauses_, c.pauses);
    EXPECT_EQ(rounds_of("/v1/devices"), c.device_rounds);
    EXPECT_EQ(rounds_of("/v1/heartbeat").size(), c.heartbeats);
    std::vector<std::string> retries;
    for (const auto& r : log_->records()) {
      if (r.message == "startup device sync failed (cloud unreachable?); retrying") {
        retries.push_back(r.field("backoff_s") + " " + r.field("attempts"));
      }
      if (r.message == gave_up_text) {
        EXPECT_EQ(r.field("attempts"), std::to_string(c.retry.attempts));
      }
    }
    EXPECT_EQ(retries, c.retries);
    EXPECT_EQ(log_->count(gave_up_text), c.gave_up ? 1u : 0u);
    const std::set<std::string> known = c.known ? std::set<std::string>{"ups-1", "ups-2"} : std::set<std::string>{};
    EXPECT_EQ(shipper->state().known_devices, known);
  }
}

// Failed uploads are retried in rounds 1, 2, 4, 8, 14 and 20: 0, 1, 3 and
// then 5 rounds skipped; the rows stay queued and go up once the cloud takes
// them, and the next outage backs off from the start.
TEST_F(CloudLoopTest, FailedUploadsBackOffAndTheRowsGoUpOnceTheCloudIsBack) {
  // A minute between rounds: no failure line is folded into the next.
  pellmora::testing::FakeClock clock(1'767'225'600);
  auto shipper = session(clock.clock());
  ASSERT_TRUE(shipper);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(outbox_->enqueue(queued_event(i)));
  cloud().script(R"({"/v1/ingest": [{"status": 503}]})");
  CloudLoopTiming timing;
  timing.round_done = [&clock](std::uint32_t) { clock.advance(1min); };
  run_rounds(*shipper, 21, timing);
  EXPECT_EQ(rounds_of("/v1/ingest"), (std::vector<int>{1, 2, 4, 8, 14, 20}));
  EXPECT_EQ(*outbox_->depth(), 3u);
  // Each failure is logged with the streak it makes and the drain calls it skips.
  std::vector<std::string> backoffs;
  for (const auto& r : log_->records()) {
    if (r.message == "drain ingest failed; leaving batch and backing off") {
      backoffs.push_back(r.field("streak") + " " + r.field("skip"));
    }
  }
  EXPECT_EQ(backoffs, (std::vector<std::string>{"1 0", "2 1", "3 3", "4 5", "5 5", "6 5"}));

  // Round 20's failure was the sixth: rounds 21 to 25 sit out.
  cloud().script("{}");
  token_ = async::CancellationToken();
  run_rounds(*shipper, 4);
  EXPECT_EQ(*outbox_->depth(), 3u);
  token_ = async::CancellationToken();
  run_rounds(*shipper, 1);
  EXPECT_EQ(*outbox_->depth(), 0u);

  // The upload the cloud took ended the streak: the next outage backs off
  // from the start, with a retry in the very next round.
  for (int i = 3; i < 5; ++i) ASSERT_TRUE(outbox_->enqueue(queued_event(i)));
  cloud().script(R"({"/v1/ingest": [{"status": 503}]})");
  token_ = async::CancellationToken();
  run_rounds(*shipper, 3);
  EXPECT_EQ(rounds_of("/v1/ingest"), (std::vector<int>{1, 2}));
  EXPECT_EQ(*outbox_->depth(), 2u);
}

// The cloud refuses connections, then comes back on the same port.
TEST_F(CloudLoopTest, RowsSurviveACloudThatRefusesConnections) {
  // A minute between rounds: no failure line is folded into the next.
  pellmora::testing::FakeClock clock(1'767'225'600);
  auto shipper = session(clock.clock());
  ASSERT_TRUE(shipper);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(outbox_->enqueue(queued_event(i)));
  cloud().outage("refuse");
  CloudLoopTiming timing;
  timing.round_done = [&clock](std::uint32_t) { clock.advance(1min); };
  run_rounds(*shipper, 2, timing);
  EXPECT_EQ(*outbox_->depth(), 3u);
  EXPECT_EQ(log_->count("tick failed — will retry next interval"), 2u);
  EXPECT_EQ(log_->count("startup device sync still failing; entering the run loop                                  "
                        "anyway -- the periodic re-sync will keep trying"),
            1u);

  cloud().outage("none");
  token_ = async::CancellationToken();
  run_rounds(*shipper, 2);
  EXPECT_EQ(*outbox_->depth(), 0u);
  EXPECT_EQ(cloud().requests_to("/v1/ingest").size(), 1u);
}

// Cancellation abandons an upload (its rows stay queued) but lets a command
// fetch run to its end; the loop then stops at its wait.
TEST_F(CloudLoopTest, CancellationAbandonsAnUploadButNotACommandFetch) {
  struct Case {
    std::string script;
    std::string watched;
    std::string message;
    std::uint64_t depth;
  };
  const std::vector<Case> cases = {
      {R"({"/v1/ingest": [{"status": 200, "delay": 1.5, "json": {}}]})", "/v1/ingest",
       "shutdown requested during an upload; the batch stays queued", 3},
      {R"({"/v1/commands": [{"status": 200, "delay": 0.5, "json": {"commands": []}}]})", "/v1/commands",
       "shutdown requested during interval; stopping", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.watched);
    auto shipper = session();
    ASSERT_TRUE(shipper);
    (void)outbox_->remove(
        {queued_event(0).idempotency_key, queued_event(1).idempotency_key, queued_event(2).idempotency_key});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(outbox_->enqueue(queued_event(i)));
    shipper->expect_commands();
    cloud().script(c.script);
    log_ = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::set_sink(log_);
    token_ = async::CancellationToken();

    asio::io_context io;
    CloudLoopTiming timing;
    timing.round_wait = 10s;
    auto ran = pellmora::testing::start(io, shipper->run(token_, timing));
    // Cancels once the watched call has reached the cloud.
    auto watcher = [](async::CancellationToken token, std::string path) -> asio::awaitable<void> {
      for (;;) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        co_await timer.async_wait(asio::use_awaitable);
        if (!cloud().requests_to(path).empty()) break;
      }
      token.cancel();
    };
    pellmora::testing::start(io, watcher(token_, c.watched));
    pellmora::testing::run_all(io);
    ASSERT_TRUE(ran->done());
    EXPECT_EQ(log_->count(c.message), 1u);
    EXPECT_EQ(*outbox_->depth(), c.depth);
  }
}

// A privileged client's command ends the wait and is answered; refusals are
// only counted, so a flood of them neither ends waits nor fills the outbox.
TEST_F(CloudLoopTest, ACommandEndsTheWaitWhileRefusalsAreOnlyCounted) {
  using ipc_server::backend::DeniedCommand;
  using ipc_server::backend::LocalCommand;
  using ipc_server::backend::Outcome;
  auto shipper = session();
  ASSERT_TRUE(shipper);
  auto [command_tx, command_rx] = async::queue::channel<LocalCommand>();
  auto [denied_tx, denied_rx] = async::queue::channel<DeniedCommand>();
  shipper->set_command_receivers(std::move(command_rx), std::move(denied_rx));

  auto [reply, answer] = async::oneshot::channel<Outcome>();
  ASSERT_TRUE(command_tx.send(LocalCommand{"ups-1", 1, std::move(reply)}));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(denied_tx.send(DeniedCommand{"ups-2", 3}));

  CloudLoopTiming timing;
  timing.round_wait = 300ms;
  timing.pause = [](Duration, async::CancellationToken) -> asio::awaitable<bool> { co_return true; };
  int rounds = 0;
  timing.round_done = [&](std::uint32_t round) {
    rounds = static_cast<int>(round);
    if (round == 3) token_.cancel();
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(pellmora::testing::run(shipper->run(token_, timing)));
  const auto took = std::chrono::steady_clock::now() - started;

  // The refusals waited out at least two waits' full 300 ms. (No upper bound:
  // a busy machine may take any time, and a command that did not end its wait
  // would only add another 300 ms.)
  EXPECT_EQ(rounds, 3);
  EXPECT_GE(took, 600ms);
  auto answered = answer.try_recv();
  ASSERT_TRUE(answered);
  ASSERT_FALSE(*answered);
  EXPECT_EQ(answered->error(), "this source cannot execute commands");

  // One audit of the command; the refusals of a known UPS as at most the
  // bound of audits a round, each the refusal record with exactly its three keys.
  int executed = 0;
  int refusal_audits = 0;
  for (const auto& r : cloud().requests_to("/v1/ingest")) {
    const auto batch = nlohmann::json::parse(r.body);
    for (const auto& item : batch.at("items")) {
      if (item.value("type", 0) == 12) ++executed;
      if (item.value("type", 0) != 13) continue;
      ++refusal_audits;
      EXPECT_EQ(item.at("payload").dump(), R"({"command":"beeper_mute","reason":"not_privileged","source":"local"})");
      EXPECT_EQ(item.at("severity"), 2);
    }
  }
  EXPECT_EQ(executed, 1);
  EXPECT_GE(refusal_audits, 1);
  EXPECT_LE(refusal_audits, static_cast<int>(2 * MAX_REFUSAL_AUDITS_PER_CYCLE));
}

}  // namespace
}  // namespace pellmora_agent::shipper
