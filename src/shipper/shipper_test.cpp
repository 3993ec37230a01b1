#include "shipper.hpp"

#include <algorithm>
#include <chrono>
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

#include <buffer/sqlite_buffer.hpp>
#include <client/testing/cloud_suite.hpp>
#include <ipc_server/config_context.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora/async/watch.hpp>
#include <pellmora/log.hpp>
#include <pellmora/testing/fake_clock.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/run.hpp>
#include "test_support.hpp"

namespace pellmora_agent::shipper {
namespace {

using namespace std::chrono_literals;
using pellmora::testing::run;

constexpr std::int64_t NOW = 1767225600;  // 2026-01-01T00:00:00Z

asio::awaitable<void> cancel_after(pellmora::async::CancellationToken token, Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  token.cancel();
}

// The drain raced against a token, as the cloud loop runs it: true when it finished.
asio::awaitable<bool> drain_until(Shipper& shipper, pellmora::async::CancellationToken token) {
  asio::co_spawn(co_await asio::this_coro::executor, cancel_after(token, 200ms), asio::detached);
  auto op = shipper.drain();
  auto finished = co_await pellmora::async::until_cancelled(token, std::move(op));
  co_return finished.has_value();
}

bool chain_has(const pellmora::Error& e, std::string_view line) {
  const auto chain = e.chain();
  return std::find(chain.begin(), chain.end(), line) != chain.end();
}

// An event row as the local loop stores it.
buffer::BufferedItem event_row(const std::string& key, const std::string& device = "ups-1") {
  model::IngestItem item;
  item.kind = 2;
  item.idempotency_key = key;
  item.device_uid = device;
  item.ts_device = "2026-01-01T00:00:00Z";
  item.type = 1;
  item.severity = 2;
  item.payload = pellmora::json::parse(R"({"from":1,"to":2})").value();
  buffer::BufferedItem row;
  row.idempotency_key = key;
  row.kind = 2;
  row.device_uid = device;
  row.ts_device = item.ts_device;
  row.payload = *item.to_value();
  return row;
}

// An idempotency key as the agent makes them: a 26-character ULID.
std::string key_of(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "01JGZZZZZZZZZZZZZZZZZZ%04d", i);
  return text;
}

// One cloud for the suite (it makes certificates); per test a private
// folder with a real buffer.db and config.json, and a fresh session.
class ShipperTest : public client::testing::CloudSuite {
 protected:
  void SetUp() override {
    CloudSuite::SetUp();
    if (HasFatalFailure()) return;
    pellmora::log::set_sink(log_);
    auto opened = buffer::sqlite::SqliteBuffer::open(dir_ / "buffer.db", 10000, 5000);
    ASSERT_TRUE(opened) << opened.error().render();
    outbox_ = *opened;
    source_->order = {"ups-1", "ups-2"};
    pellmora::testing::write_file(dir_ / "config.json", R"({"cloud_url":"x"})");
  }
  void TearDown() override {
    pellmora::log::set_sink(nullptr);
    CloudSuite::TearDown();
  }

  // The test's own pool, joined when the test ends: an exchange the shipper
  // stopped waiting for still finishes before the process (and the TLS
  // library's exit cleanup) goes on.
  asio::thread_pool pool_{2};

  std::unique_ptr<Shipper> make_shipper(std::string url = "", std::optional<std::string> own_key = std::nullopt) {
    ShipperParts parts;
    client::ClientOptions options;
    options.pool = pool_.get_executor();
    parts.client = std::make_shared<client::CloudClient>(url.empty() ? cloud().url() : url, std::move(options));
    parts.identity = {"agent-1", "client-1", "secret-1"};
    parts.config.hostname = "host-1";
    parts.config.agent_version = "0.5.3";
    parts.config.command_signing_public_key = own_key;
    parts.outbox = outbox_;
    parts.device_source = source_;
    processor_ = std::make_shared<command::CommandProcessor>("agent-1", own_key, nullptr);
    parts.processor = processor_;
    parts.shared_state = shared_;
    parts.pool = pool_.get_executor();
    parts.clock = pellmora::testing::FakeClock(NOW).clock();
    return std::make_unique<Shipper>(std::move(parts));
  }

  void enqueue(int from, int to, const std::string& device = "ups-1") {
    for (int i = from; i < to; ++i) ASSERT_TRUE(outbox_->enqueue(event_row(key_of(i), device)));
  }
  std::uint64_t depth() { return *outbox_->depth(); }
  std::vector<std::string> queued() {
    std::vector<std::string> keys;
    const auto rows = outbox_->peek_batch(1000);
    for (const auto& row : *rows) keys.push_back(row.idempotency_key);
    return keys;
  }
  // The item keys of each upload, in order.
  std::vector<std::vector<std::string>> uploads() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : cloud().requests_to("/v1/ingest")) {
      std::vector<std::string> keys;
      const auto body = nlohmann::json::parse(r.body);
      for (const auto& item : body.at("items")) keys.push_back(item.at("idempotency_key"));
      out.push_back(keys);
    }
    return out;
  }

  pellmora::testing::TempDir dir_{"shipper"};
  std::shared_ptr<buffer::Buffer> outbox_;
  std::shared_ptr<testing::FakeSource> source_ = std::make_shared<testing::FakeSource>();
  std::shared_ptr<SharedState> shared_ = SharedState::create();
  std::shared_ptr<command::CommandProcessor> processor_;
  std::shared_ptr<pellmora::log::MemorySink> log_ = std::make_shared<pellmora::log::MemorySink>();
};

// ---- device sync ------------------------------------------------------------

TEST_F(ShipperTest, SyncDeclaresWhatTheSourceSeesAndKeepsTheOldKnownSetOnFailure) {
  auto shipper = make_shipper();
  ASSERT_TRUE(run(shipper->sync_devices()));
  EXPECT_EQ(shipper->state().known_devices, (std::set<std::string>{"ups-1", "ups-2"}));
  auto put = cloud().requests_to("/v1/devices");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].method, "PUT");
  EXPECT_EQ(nlohmann::json::parse(put[0].body).at("devices").size(), 2u);
  EXPECT_EQ(shared_->devices().size(), 2u);

  // The cloud fails: pipe clients already see the new list, the known set stays.
  source_->order = {"ups-3"};
  cloud().script(R"({"/v1/devices": [{"status": 503, "json": {}}]})");
  auto failed = run(shipper->sync_devices());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain().front(), "put_devices");
  EXPECT_TRUE(chain_has(failed.error(), "PUT /v1/devices status")) << failed.error().render();
  EXPECT_EQ(shipper->state().known_devices, (std::set<std::string>{"ups-1", "ups-2"}));
  ASSERT_EQ(shared_->devices().size(), 1u);
  EXPECT_EQ(shared_->devices()[0].device_uid, "ups-3");

  // No UPS at all is still declared, and empties the known set.
  source_->order = {};
  cloud().script("{}");
  ASSERT_TRUE(run(shipper->sync_devices()));
  EXPECT_TRUE(shipper->state().known_devices.empty());
  EXPECT_EQ(nlohmann::json::parse(cloud().requests_to("/v1/devices").at(0).body).at("devices").size(), 0u);
}

// ---- settings ---------------------------------------------------------------

TEST_F(ShipperTest, RefreshAppliesTheSettingsAndPublishesThemToTheLocalLoop) {
  auto interval = pellmora::async::watch::channel<Duration>(DEFAULT_INTERVAL);
  auto disabled = pellmora::async::watch::channel<DisabledSet>({});
  std::optional interval_rx(std::move(interval.second));
  std::optional disabled_rx(std::move(disabled.second));
  auto shipper = make_shipper();
  shipper->set_settings_senders(std::move(interval.first), std::move(disabled.first));
  cloud().settings(R"({"config_version": 7, "heartbeat_interval_s": 3600,
    "devices": [{"device_uid": "ups-1", "enabled": false}, {"device_uid": "ups-2", "enabled": true}],
    "command_signing_public_key": "cloud-key", "extra": 1})");
  ASSERT_TRUE(run(shipper->refresh_config()));
  EXPECT_EQ(shipper->state().interval, 3600s);
  EXPECT_EQ(shipper->state().disabled_devices, (DisabledSet{"ups-1"}));
  EXPECT_EQ(shipper->state().applied_config_version, 7);
  EXPECT_EQ(shipper->state().seen_config_version, 7);
  EXPECT_EQ(processor_->pubkey(), "cloud-key");
  shipper->publish_cloud_settings();
  EXPECT_EQ(interval_rx->borrow(), 3600s);
  EXPECT_EQ(disabled_rx->borrow(), (DisabledSet{"ups-1"}));

  // An interval of 0 keeps the last one; the disabled set is rebuilt from scratch.
  cloud().settings(
      R"({"config_version": 8, "heartbeat_interval_s": 0, "devices": [{"device_uid": "ups-2", "enabled": false}]})");
  ASSERT_TRUE(run(shipper->refresh_config()));
  EXPECT_EQ(shipper->state().interval, 3600s);
  EXPECT_EQ(shipper->state().disabled_devices, (DisabledSet{"ups-2"}));

  // An answer lacking a required key applies nothing.
  cloud().script(
      R"({"/v1/config": [{"json": {"config_version": 9, "heartbeat_interval_s": 5, "sampling": null, "devices": []}}]})");
  auto failed = run(shipper->refresh_config());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain().front(), "GET /v1/config");
  EXPECT_TRUE(chain_has(failed.error(), "decode ConfigResponse")) << failed.error().render();
  EXPECT_EQ(shipper->state().applied_config_version, 8);
  EXPECT_EQ(shipper->state().interval, 3600s);

  // With the local loop gone, publishing does nothing and does not fail.
  interval_rx.reset();
  disabled_rx.reset();
  shipper->publish_cloud_settings();
}

TEST_F(ShipperTest, TheAgentsOwnSigningKeyWinsOverTheClouds) {
  auto shipper = make_shipper("", "own-key");
  cloud().settings(R"({"command_signing_public_key": "cloud-key"})");
  ASSERT_TRUE(run(shipper->refresh_config()));
  EXPECT_EQ(processor_->pubkey(), "own-key");
}

TEST_F(ShipperTest, ACloudBrandIsShownPersistedOnceAndBoundedInLength) {
  shared_->set_config_context(
      std::make_shared<config_patch::ConfigContext>(config_patch::ConfigContext{dir_ / "config.json"}));
  auto shipper = make_shipper();
  cloud().settings(R"({"branding": {"product_name": "Acme Guard", "accent_color": "#112233"}})");
  ASSERT_TRUE(run(shipper->refresh_config()));
  EXPECT_EQ(shared_->brand().raw_product_name, "Acme Guard");
  auto stored = nlohmann::json::parse(pellmora::testing::read_file(dir_ / "config.json"));
  EXPECT_EQ(stored.at("branding").at("product_name"), "Acme Guard");
  EXPECT_EQ(stored.at("cloud_url"), "x");

  // The same brand again writes nothing: the file may even be gone.
  std::filesystem::remove(dir_ / "config.json");
  ASSERT_TRUE(run(shipper->refresh_config()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json"));
  EXPECT_EQ(log_->count("could not persist the cloud brand; it is shown this run and fetched again at the next start"),
            0u);

  // A brand text over 256 bytes keeps the brand in use.
  cloud().settings(R"({"branding": {"product_name": ")" + std::string(257, 'n') + R"("}})");
  ASSERT_TRUE(run(shipper->refresh_config()));
  EXPECT_EQ(shared_->brand().raw_product_name, "Acme Guard");
  EXPECT_EQ(log_->count("cloud brand text too long; keeping the current brand"), 1u);

  // A new brand that cannot be persisted is still shown.
  std::filesystem::create_directory(dir_ / "config.json");
  cloud().settings(R"({"branding": {"product_name": "Other"}})");
  ASSERT_TRUE(run(shipper->refresh_config()));
  EXPECT_EQ(shared_->brand().raw_product_name, "Other");
  EXPECT_EQ(log_->count("could not persist the cloud brand; it is shown this run and fetched again at the next start"),
            1u);
}

// ---- heartbeat --------------------------------------------------------------

TEST_F(ShipperTest, HeartbeatCountsSuccessesOnlyAndKeepsAPendingFlag) {
  enqueue(0, 3);
  auto shipper = make_shipper();
  cloud().commands(R"([{"command_id": "c1", "device_uid": "ups-1", "type": 1, "not_after": "2030-01-01T00:00:00Z"}])");
  ASSERT_TRUE(run(shipper->tick()));
  EXPECT_TRUE(shipper->state().commands_pending);
  cloud().commands("[]");
  cloud().settings(R"({"config_version": 4})");
  ASSERT_TRUE(run(shipper->tick()));
  ASSERT_TRUE(run(shipper->tick()));
  EXPECT_TRUE(shipper->state().commands_pending) << "a false answer must not clear it";
  EXPECT_EQ(shipper->state().seen_config_version, 4);

  cloud().script(R"({"/v1/heartbeat": [{"status": 503, "json": {}},
    {"json": {"server_time": "t", "commands_pending": false, "config_version": 4}}]})");
  auto failed = run(shipper->tick());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain().front(), "heartbeat");
  EXPECT_TRUE(chain_has(failed.error(), "POST /v1/heartbeat status")) << failed.error().render();

  ASSERT_TRUE(run(shipper->tick()));
  run(shipper->drain());
  std::vector<std::uint64_t> seqs;
  for (const auto& r : cloud().requests_to("/v1/heartbeat")) seqs.push_back(nlohmann::json::parse(r.body).at("seq"));
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{3, 3}));  // the failed one and the next repeat it
  auto body = nlohmann::json::parse(cloud().requests_to("/v1/heartbeat").back().body);
  EXPECT_EQ(body.at("ts_device"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(body.at("agent").at("buffer_depth"), 3);
  EXPECT_EQ(body.at("agent").at("hostname"), "host-1");
  EXPECT_TRUE(body.at("agent").at("last_error").is_null());
  EXPECT_EQ(nlohmann::json::parse(cloud().requests_to("/v1/ingest").at(0).body).at("seq"), 4);
}

// ---- drain ------------------------------------------------------------------

TEST_F(ShipperTest, ABacklogGoesUpOldestFirstInBatchesOfAHundred) {
  enqueue(0, 250);
  auto shipper = make_shipper();
  for (int i = 0; i < 4; ++i) run(shipper->drain());
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 100u);
  EXPECT_EQ(sent[1].size(), 100u);
  EXPECT_EQ(sent[2].size(), 50u);
  EXPECT_EQ(sent[0].front(), key_of(0));
  EXPECT_EQ(sent[1].front(), key_of(100));
  EXPECT_EQ(sent[2].back(), key_of(249));
  EXPECT_EQ(depth(), 0u);
  EXPECT_EQ(shipper->state().last_ship_ts, NOW);
}

TEST_F(ShipperTest, VerdictsActOnlyOnKeysOfTheBatchAndOnlyTheFirstCounts) {
  enqueue(0, 100);
  ASSERT_TRUE(outbox_->enqueue(event_row("outsider")));  // the 101st row is not in the batch
  cloud().script(
      R"({"/v1/ingest": [{"json": {"server_time": "t", "commands_pending": true, "config_version": 3, "results": [
    {"idempotency_key": "01JGZZZZZZZZZZZZZZZZZZ0000", "status": 1},
    {"idempotency_key": "01JGZZZZZZZZZZZZZZZZZZ0001", "status": 2},
    {"idempotency_key": "01JGZZZZZZZZZZZZZZZZZZ0002", "status": 3, "reason": "bad payload"},
    {"idempotency_key": "01JGZZZZZZZZZZZZZZZZZZ0003", "status": 3},
    {"idempotency_key": "01JGZZZZZZZZZZZZZZZZZZ0004", "status": 0},
    {"idempotency_key": "01JGZZZZZZZZZZZZZZZZZZ0004", "status": 1},
    {"idempotency_key": "01JGZZZZZZZZZZZZZZZZZZ0005", "status": 4},
    {"idempotency_key": "01JGZZZZZZZZZZZZZZZZZZ0006", "status": 0, "reason": null},
    {"idempotency_key": "outsider", "status": 1},
    {"idempotency_key": "never-queued", "status": 1}]}}]})");
  auto shipper = make_shipper();
  run(shipper->drain());
  auto left = queued();
  EXPECT_EQ(left.size(), 97u);
  for (const char* gone : {"01JGZZZZZZZZZZZZZZZZZZ0000", "01JGZZZZZZZZZZZZZZZZZZ0001", "01JGZZZZZZZZZZZZZZZZZZ0002",
                           "01JGZZZZZZZZZZZZZZZZZZ0003"}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0) << gone;
  }
  for (const char* kept :
       {"01JGZZZZZZZZZZZZZZZZZZ0004", "01JGZZZZZZZZZZZZZZZZZZ0005", "01JGZZZZZZZZZZZZZZZZZZ0006", "outsider"}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1) << kept;
  }
  EXPECT_EQ(log_->count("cloud permanently rejected item; dropping"), 2u);
  std::vector<std::string> reasons;
  for (const auto& r : log_->records()) {
    if (r.message == "cloud permanently rejected item; dropping") reasons.push_back(r.field("reason"));
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"bad payload", "unspecified"}));
  EXPECT_TRUE(shipper->state().commands_pending);
  EXPECT_EQ(shipper->state().seen_config_version, 3);
}

TEST_F(ShipperTest, AnUnknownDeviceIsCountedAndItsItemDroppedAtTheTenthRefusal) {
  enqueue(0, 1, "ghost");
  enqueue(1, 2, "ups-1");
  cloud().verdicts(R"({"devices": {"ghost": {"status": 3, "reason": "unknown_device"}}})");
  auto shipper = make_shipper();
  for (int i = 1; i <= 9; ++i) {
    shipper->mark_devices_synced();
    run(shipper->drain());
    EXPECT_TRUE(shipper->state().resync_needed) << "refusal " << i;
    EXPECT_EQ(queued(), (std::vector<std::string>{key_of(0)})) << "refusal " << i;
  }
  EXPECT_EQ(log_->count("device still unknown after repeated rejects; dropping item"), 0u);
  shipper->mark_devices_synced();
  run(shipper->drain());
  EXPECT_TRUE(shipper->state().resync_needed);
  EXPECT_EQ(depth(), 0u);
  EXPECT_EQ(log_->count("device still unknown after repeated rejects; dropping item"), 1u);
}

TEST_F(ShipperTest, FailuresThatMayPassLaterKeepTheWholeBatch) {
  const char* scripts[] = {
      R"({"/v1/ingest": [{"status": 500, "json": {}}]})",
      R"({"/v1/ingest": [{"status": 503, "json": {}}]})",
      R"({"/v1/ingest": [{"status": 408, "json": {}}]})",
      R"({"/v1/ingest": [{"status": 429, "json": {}}]})",
      R"({"/v1/ingest": [{"close": true}]})",
  };
  enqueue(0, 5);
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    cloud().script(script);
    auto shipper = make_shipper();
    run(shipper->drain());
    EXPECT_EQ(cloud().requests_to("/v1/ingest").size(), 1u) << "no split";
    EXPECT_EQ(depth(), 5u);
    EXPECT_TRUE(shipper->state().upload_error);
    // It counts as a failed upload: after a second one, the next call sits out.
    run(shipper->drain());
    run(shipper->drain());
    EXPECT_EQ(cloud().requests_to("/v1/ingest").size(), 2u);
    EXPECT_EQ(depth(), 5u);
  }
}

// A refused token request says nothing about the rows: an OAuth server answers
// 400 to credentials it no longer accepts. Every row stays queued, and goes up
// once the token is granted again.
TEST_F(ShipperTest, ATokenRefusalKeepsEveryRow) {
  enqueue(0, 5);
  for (const char* script : {R"({"/oauth/token": [{"status": 400, "json": {"error": "invalid_grant"}}]})",
                             R"({"/oauth/token": [{"status": 422, "json": {}}]})"}) {
    SCOPED_TRACE(script);
    cloud().script(script);
    auto shipper = make_shipper();
    run(shipper->drain());
    EXPECT_EQ(depth(), 5u);
    EXPECT_TRUE(cloud().requests_to("/v1/ingest").empty());
    EXPECT_TRUE(shipper->state().upload_error);
  }
  EXPECT_EQ(log_->count("cloud refused item on its own; dropping"), 0u);
  cloud().script("{}");
  auto shipper = make_shipper();
  run(shipper->drain());
  EXPECT_EQ(depth(), 0u);
}

// A row written by an older agent in a form the cloud refuses: the refusal
// audit with a count.
buffer::BufferedItem refused_row(const std::string& key) {
  model::IngestItem item;
  item.kind = 2;
  item.idempotency_key = key;
  item.device_uid = "ups-1";
  item.ts_device = "2026-01-01T00:00:00Z";
  item.type = 13;
  item.severity = 2;
  item.payload =
      pellmora::json::parse(R"({"command":"beeper_enable","count":3,"reason":"not_privileged","source":"local"})")
          .value();
  return buffer::BufferedItem{key, 2, item.device_uid, item.ts_device, *item.to_value()};
}

TEST_F(ShipperTest, ARowTheCloudRefusesIsFoundAndDroppedAndTheRestDelivered) {
  enqueue(0, 120);
  const std::string bad = "01JGZZZZZZZZZZZZZZZZZZBAD0";
  ASSERT_TRUE(outbox_->enqueue(refused_row(bad)));
  enqueue(120, 249);
  auto shipper = make_shipper();
  // Three rounds take the backlog; the bad row, refused in the second, waits
  // for nine more rounds, in each of which the cloud takes a fresh reading.
  for (int i = 0; i < 3; ++i) run(shipper->drain());
  EXPECT_EQ(queued(), (std::vector<std::string>{bad}));
  for (int i = 0; i < 9; ++i) {
    enqueue(300 + i, 301 + i);
    run(shipper->drain());
  }

  EXPECT_EQ(depth(), 0u);
  // The uploads without the bad row are the ones the cloud took: they hold all 249 others.
  std::set<std::string> delivered;
  for (const auto& upload : uploads()) {
    if (std::find(upload.begin(), upload.end(), bad) != upload.end()) continue;
    for (const auto& key : upload) delivered.insert(key);
  }
  std::set<std::string> others;
  for (int i = 0; i < 249; ++i) others.insert(key_of(i));
  for (int i = 300; i < 309; ++i) others.insert(key_of(i));
  EXPECT_EQ(delivered, others);
  ASSERT_EQ(log_->count("cloud refused item on its own; dropping"), 1u);
  for (const auto& r : log_->records()) {
    if (r.message == "cloud refused item on its own; dropping") {
      EXPECT_EQ(r.field("idempotency_key"), bad);
      EXPECT_EQ(r.field("kind"), "2");
      EXPECT_EQ(r.field("count"), "10");
    }
    // Neither the row's content nor the cloud's words about it reach the log.
    for (const auto& [name, value] : r.fields) {
      EXPECT_EQ(value.find("beeper_enable"), std::string::npos) << r.message;
      EXPECT_EQ(value.find("not_privileged"), std::string::npos) << r.message;
    }
  }
  EXPECT_EQ(log_->count("drain ingest failed; leaving batch and backing off"), 0u);
  EXPECT_EQ(shipper->state().drain_streak, 0u);
  EXPECT_FALSE(shipper->state().upload_error);
  // Every refusal the cloud recorded is about that row, and only that row.
  const auto breaches = cloud().take_breaches();
  EXPECT_FALSE(breaches.empty());
  for (const auto& b : breaches) EXPECT_NE(b.find("unknown key 'count'"), std::string::npos) << b;
}

// An event of about `size` bytes.
buffer::BufferedItem big_event(const std::string& key, std::size_t size) {
  buffer::BufferedItem row = event_row(key);
  model::IngestItem item = model::read_ingest_item(row.payload).value();
  item.type = 12;
  item.severity = 1;
  item.payload = pellmora::json::parse(R"({"command":"beeper_enable","error":")" + std::string(size, 'x') +
                                       R"(","ok":false,"source":"local"})")
                     .value();
  row.payload = *item.to_value();
  return row;
}

// A refusal of a single row is no proof that the row is bad: it is dropped
// only once the cloud has refused it on its own in ten rounds in which it took
// other rows, and a cloud that takes nothing loses nothing. Each round the
// sampling loop adds a fresh reading, as it does between uploads.
TEST_F(ShipperTest, ARefusedRowGoesOnlyAfterTenRoundsAndARefusingCloudLosesNothing) {
  struct Case {
    const char* name;
    int poison;            // the row the cloud refuses (-1: none)
    int poison_status;     // the status it is refused with
    int refusing_rounds;   // rounds in which the cloud refuses every upload
    std::size_t max_body;  // 0: the default
    int rounds;
  };
  const Case cases[] = {
      {"one poison row among good ones", 3, 400, 0, 0, 11},
      {"every row refused for a while, then accepted", -1, 0, 12, 0, 16},
      {"a row too big for the cloud", 3, 413, 0, 30000, 11},
  };
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const Case& tc = cases[c];
    SCOPED_TRACE(tc.name);
    auto opened = buffer::sqlite::SqliteBuffer::open(dir_ / ("case" + std::to_string(c) + ".db"), 10000, 5000);
    ASSERT_TRUE(opened);
    outbox_ = *opened;
    log_ = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::set_sink(log_);
    const int base = static_cast<int>(c) * 1000;
    const std::string bad = tc.poison >= 0 ? key_of(base + tc.poison) : "";
    cloud().max_body(tc.max_body);
    cloud().verdicts(tc.poison >= 0 && tc.max_body == 0
                         ? R"({"refuse": {")" + bad + R"(": )" + std::to_string(tc.poison_status) + "}}"
                         : "{}");
    for (int i = 0; i < 7; ++i) {
      ASSERT_TRUE(outbox_->enqueue(big_event(key_of(base + i), i == tc.poison && tc.max_body ? 40000 : 1000)));
    }
    auto shipper = make_shipper();
    std::uint32_t worst_streak = 0;
    for (int round = 1; round <= tc.rounds; ++round) {
      cloud().script(round <= tc.refusing_rounds ? R"({"/v1/ingest": [{"status": 400, "json": {}}]})" : "{}");
      enqueue(base + 100 + round, base + 101 + round);
      run(shipper->drain());
      worst_streak = std::max(worst_streak, shipper->state().drain_streak);
      if (tc.poison < 0) continue;
      // The rest go at once; the refused row stays for nine more rounds.
      const auto left = queued();
      if (round < 10) {
        EXPECT_EQ(left, (std::vector<std::string>{bad})) << "round " << round;
      } else {
        EXPECT_TRUE(left.empty()) << "round " << round;
      }
    }
    EXPECT_EQ(depth(), 0u) << "every row went up";
    if (tc.poison < 0) {
      // Refused uploads count as failed ones: the drain backed off.
      EXPECT_GE(worst_streak, 3u);
      EXPECT_EQ(log_->count("cloud refused item on its own; dropping"), 0u);
      EXPECT_EQ(log_->count("cloud refused item on its own; keeping it for a later round"), 0u);
    } else {
      EXPECT_EQ(worst_streak, 0u) << "the cloud took the other rows each round";
      ASSERT_EQ(log_->count("cloud refused item on its own; dropping"), 1u);
      for (const auto& r : log_->records()) {
        if (r.message != "cloud refused item on its own; dropping") continue;
        EXPECT_EQ(r.field("idempotency_key"), bad);
        EXPECT_EQ(r.field("status"), std::to_string(tc.poison_status));
        EXPECT_EQ(r.field("count"), "10");
      }
      EXPECT_EQ(log_->count("cloud refused item on its own; keeping it for a later round"), 9u);
    }
    EXPECT_EQ(log_->count("cloud permanently rejected item; dropping"), 0u);
  }
}

TEST_F(ShipperTest, AnEmptyOutboxAfterFailuresResetsTheBackOff) {
  enqueue(0, 2);
  cloud().script(R"({"/v1/ingest": [{"status": 503, "json": {}}]})");
  auto shipper = make_shipper();
  const auto uploads_made = [] { return cloud().requests_to("/v1/ingest").size(); };
  // Three failed uploads (calls 1, 2 and 4) leave calls 5 to 7 idle.
  for (int call = 1; call <= 7; ++call) run(shipper->drain());
  ASSERT_EQ(uploads_made(), 3u);
  // The rows leave the outbox without an upload; call 8 finds it empty.
  ASSERT_TRUE(outbox_->remove({key_of(0), key_of(1)}));
  run(shipper->drain());
  EXPECT_EQ(uploads_made(), 3u);
  // The streak went with them: a new row that fails twice is tried in calls 9
  // and 10, as after a first failure (a fourth would idle calls 10 to 14).
  enqueue(2, 3);
  run(shipper->drain());
  run(shipper->drain());
  EXPECT_EQ(uploads_made(), 5u);
  EXPECT_EQ(depth(), 1u);
}

TEST_F(ShipperTest, CorruptRowsAreDroppedWithoutBeingSent) {
  buffer::BufferedItem broken = event_row("broken");
  broken.payload = pellmora::json::Value{};  // stored as null: no item reads back from it
  ASSERT_TRUE(outbox_->enqueue(broken));
  auto shipper = make_shipper();
  run(shipper->drain());
  EXPECT_TRUE(cloud().requests_to("/v1/ingest").empty());
  EXPECT_EQ(depth(), 0u);
  EXPECT_EQ(log_->count("dropping corrupt buffered items"), 1u);

  ASSERT_TRUE(outbox_->enqueue(broken));
  enqueue(0, 2);
  run(shipper->drain());
  EXPECT_EQ(uploads(), (std::vector<std::vector<std::string>>{{key_of(0), key_of(1)}}));
  EXPECT_EQ(depth(), 0u);
}

TEST_F(ShipperTest, AnUploadAbandonedOnCancellationLeavesItsBatchQueued) {
  enqueue(0, 3);
  // The cloud would accept every item, but only after the agent stopped waiting.
  cloud().script(R"({"/v1/ingest": [{"delay": 1, "json": {"server_time": "t", "commands_pending": false,
    "config_version": 1, "results": [{"idempotency_key": "01JGZZZZZZZZZZZZZZZZZZ0000", "status": 1}, {"idempotency_key": "01JGZZZZZZZZZZZZZZZZZZ0001", "status": 1},
    {"idempotency_key": "01JGZZZZZZZZZZZZZZZZZZ0002", "status": 1}]}}]})");
  auto shipper = make_shipper();
  pellmora::async::CancellationToken stop;
  EXPECT_FALSE(run(drain_until(*shipper, stop)));
  EXPECT_EQ(depth(), 3u);
  EXPECT_EQ(shipper->state().last_ship_ts, std::nullopt);
}

TEST_F(ShipperTest, ABatchSurvivesAProcessThatDiesBeforeTheAnswer) {
  enqueue(0, 3);
  cloud().script(R"({"/v1/ingest": [{"close": true}]})");
  auto shipper = make_shipper();
  run(shipper->drain());
  outbox_.reset();
  // A new session on the same file, as after a restart, finds every row.
  auto reopened = buffer::sqlite::SqliteBuffer::open(dir_ / "buffer.db", 10000, 5000);
  ASSERT_TRUE(reopened);
  outbox_ = *reopened;
  EXPECT_EQ(depth(), 3u);
  cloud().script("{}");
  auto again = make_shipper();
  run(again->drain());
  EXPECT_EQ(depth(), 0u);
}

}  // namespace
}  // namespace pellmora_agent::shipper
