#include "shipper.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <config/config.hpp>
#include <enroll/enroll.hpp>
#include <ipc_server/config_context.hpp>
#include <pellmora/async/blocking.hpp>
#include <pellmora/async/first_wake.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora/json_writer.hpp>
#include <pellmora/log.hpp>
#include <pellmora/version.hpp>
#include <pellmora_agent/model/ulid.hpp>
#include "local_loop.hpp"
#include "log_target.hpp"

namespace pellmora_agent::shipper {
namespace {

// The run of spaces inside the message is meant: it is the message's own text.
constexpr std::string_view STARTUP_GAVE_UP =
    "startup device sync still failing; entering the run loop                                  "
    "anyway -- the periodic re-sync will keep trying";

template <class T>
std::unexpected<pellmora::Error> failed(pellmora::Result<T>&& result, std::string line) {
  return std::unexpected(std::move(result.error()).context(std::move(line)));
}

// The brand as the pipe writes it, checked to be one JSON value.
pellmora::Result<std::string> brand_json(const pellmora_ipc::branding::Brand& brand) {
  std::string text;
  pellmora::json::Writer writer(text);
  brand.write(writer);
  if (!nlohmann::json::accept(text)) return pellmora::fail("the brand did not encode as JSON");
  return text;
}

// Replaces only the top-level "branding" key of config.json.
pellmora::Status persist_brand(const std::filesystem::path& path, const std::string& brand_text) {
  nlohmann::json update = nlohmann::json::object();
  update["branding"] = nlohmann::json::parse(brand_text);
  return config::persist_merge(path, update);
}

// The per-round failures that repeat while the cloud is away; their lines
// are folded (round_failures_).
constexpr std::string_view TICK_FAILED = "tick failed — will retry next interval";
constexpr std::string_view DRAIN_FAILED = "drain ingest failed; leaving batch and backing off";
constexpr std::string_view FETCH_FAILED = "command fetch/process failed";
constexpr std::string_view RESYNC_FAILED = "device re-sync failed; will retry";
constexpr std::string_view REFETCH_FAILED = "refetch of /v1/config failed; will retry next tick";
constexpr std::string_view ROUND_FAILURES[] = {TICK_FAILED, DRAIN_FAILED, FETCH_FAILED, RESYNC_FAILED, REFETCH_FAILED};

long whole_seconds(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::uint32_t drain_backoff(std::uint32_t failures) {
  if (failures <= 1) return 0;
  if (failures >= 4) return 5;
  return (1u << (failures - 1)) - 1;
}

asio::awaitable<bool> real_pause(Duration duration, pellmora::async::CancellationToken token) {
  return pellmora::async::sleep_for(duration, std::move(token));
}

namespace {

LocalCommandOptions local_command_options(const ShipperParts& parts) {
  LocalCommandOptions options;
  options.limit = parts.local_command_limit;
  options.pool = parts.pool;
  options.clock = parts.clock;
  return options;
}

}  // namespace

Shipper::Shipper(ShipperParts parts)
    : parts_(std::move(parts)),
      outbox_(parts_.outbox, parts_.pool),
      local_commands_(parts_.device_source, parts_.outbox, local_command_options(parts_)),
      round_failures_(parts_.clock) {}

void Shipper::set_command_receivers(LocalCommandRx commands, DeniedCommandRx denied) {
  owner_.check();
  command_rx_ = std::move(commands);
  denied_rx_ = std::move(denied);
}

// ---- credentials ------------------------------------------------------------

asio::awaitable<pellmora::Result<std::unique_ptr<Shipper>>> Shipper::ensure_enrolled(
    Config config, std::shared_ptr<source::Source> source, std::shared_ptr<buffer::Buffer> outbox,
    asio::any_io_executor pool, pellmora::Clock clock) {
  client::ClientOptions client_options;
  client_options.pool = pool;
  auto client = std::make_shared<client::CloudClient>(config.cloud_url, std::move(client_options));

  auto loading = pellmora::async::run_blocking(
      pool, [path = config.identity_path] { return identity::Identity::load_outcome(path); });
  auto outcome = co_await std::move(loading);

  identity::Identity identity;
  if (auto* found = std::get_if<identity::Found>(&outcome)) {
    identity = std::move(found->identity);
    pellmora::log::info(LOG_TARGET, "loaded existing identity from disk", {{"agent_id", identity.agent_id}});
  } else if (auto* unreadable = std::get_if<identity::Unreadable>(&outcome)) {
    pellmora::log::warn(
        LOG_TARGET, "enroll refused: an unreadable identity exists and will NOT be overwritten",
        {{"identity_path", config::display_path(config.identity_path)}, {"reason", unreadable->message}});
    const enroll::EnrollError refusal{enroll::EnrollError::IdentityUnreadable{unreadable->message}};
    co_return pellmora::fail(refusal.user_message() + " (" + unreadable->message + ")");
  } else if (!config.enrollment_code) {
    co_return pellmora::fail("UPS_ENROLL_CODE required when no identity file exists");
  } else {
    pellmora::log::info(LOG_TARGET, "no identity on disk — enrolling with cloud");
    model::AgentInfo agent{config.hostname, config.platform, config.arch, config.agent_version};
    auto enrolling = client->enroll(*config.enrollment_code, std::move(agent));
    auto enrolled = co_await std::move(enrolling);
    if (!enrolled) co_return std::unexpected(enrolled.error().to_error().context("enroll"));
    identity = identity::Identity{enrolled->agent_id, enrolled->client_id, enrolled->client_secret};
    auto saving = pellmora::async::run_blocking(
        pool, [identity, path = config.identity_path] { return identity::Identity::save(identity, path); });
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(std::move(saved.error()).context("save identity"));
    pellmora::log::info(LOG_TARGET, "enrolled and saved identity", {{"agent_id", identity.agent_id}});
  }

  std::shared_ptr<command::CommandExecutor> executor = source->command_executor();
  if (!executor) executor = std::make_shared<source::NoDeviceCommands>(source);
  command::ProcessorOptions processor_options;
  processor_options.pool = pool;
  processor_options.clock = clock;
  // Kept beside the identity: a restart takes no signed command up twice.
  if (config.identity_path.has_parent_path()) {
    processor_options.handled_file = command::handled::file_in(config.identity_path.parent_path());
  }
  auto processor = std::make_shared<command::CommandProcessor>(identity.agent_id, config.command_signing_public_key,
                                                               std::move(executor), std::move(processor_options));

  ShipperParts parts;
  parts.client = std::move(client);
  parts.identity = std::move(identity);
  parts.config = std::move(config);
  parts.outbox = std::move(outbox);
  parts.device_source = std::move(source);
  parts.processor = std::move(processor);
  parts.pool = std::move(pool);
  parts.clock = std::move(clock);
  co_return std::make_unique<Shipper>(std::move(parts));
}

void Shipper::set_settings_senders(pellmora::async::watch::Sender<Duration> interval,
                                   pellmora::async::watch::Sender<DisabledSet> disabled) {
  owner_.check();
  interval_sender_ = std::move(interval);
  disabled_sender_ = std::move(disabled);
}

// ---- device sync ------------------------------------------------------------

asio::awaitable<pellmora::Status> Shipper::sync_devices() {
  owner_.check();
  model::DevicesSyncRequest request;
  request.devices = co_await parts_.device_source->devices();
  pellmora::log::info(LOG_TARGET, "syncing devices", {{"count", request.devices.size()}});
  std::vector<std::string> uids;
  uids.reserve(request.devices.size());
  for (const auto& d : request.devices) uids.push_back(d.device_uid);
  // Pipe clients see what the source sees whatever the cloud answers.
  if (parts_.shared_state) parts_.shared_state->set_devices(device_views(request.devices));

  auto answer = co_await parts_.client->put_devices(parts_.identity, request);
  if (!answer) co_return failed(std::move(answer), "put_devices");
  parts_.processor->update_known_devices(uids);
  local_commands_.update_known_devices(uids);
  state_.known_devices = std::set<std::string>(uids.begin(), uids.end());
  co_return pellmora::Status{};
}

asio::awaitable<StartupSync> Shipper::startup_sync(pellmora::async::CancellationToken token, Pause pause,
                                                   StartupRetry retry) {
  owner_.check();
  Duration delay = retry.first_pause;
  for (std::uint32_t attempts = 1;; ++attempts) {
    if (token.is_cancelled()) co_return StartupSync::Cancelled;
    auto op = sync_devices();
    auto synced = co_await pellmora::async::until_cancelled(token, std::move(op));
    if (!synced) co_return StartupSync::Cancelled;
    if (*synced) co_return StartupSync::Synced;
    const std::string error = synced->error().render();
    if (attempts >= retry.attempts) {
      pellmora::log::warn(LOG_TARGET, STARTUP_GAVE_UP, {{"error", error}, {"attempts", attempts}});
      state_.resync_needed = true;
      co_return StartupSync::GaveUp;
    }
    pellmora::log::warn(LOG_TARGET, "startup device sync failed (cloud unreachable?); retrying",
                        {{"error", error}, {"backoff_s", whole_seconds(delay)}, {"attempts", attempts}});
    if (!co_await pause(delay, token)) co_return StartupSync::Cancelled;
    delay = std::min(delay * 2, retry.max_pause);
  }
}

// ---- settings ---------------------------------------------------------------

asio::awaitable<pellmora::Status> Shipper::refresh_config() {
  owner_.check();
  auto answer = co_await parts_.client->get_config(parts_.identity);
  if (!answer) co_return failed(std::move(answer), "GET /v1/config");
  model::ConfigResponse& settings = *answer;

  if (settings.heartbeat_interval_s != 0) state_.interval = std::chrono::seconds(settings.heartbeat_interval_s);
  DisabledSet disabled;
  for (const auto& d : settings.devices) {
    if (!d.enabled) disabled.insert(d.device_uid);
  }
  state_.disabled_devices = std::move(disabled);
  state_.applied_config_version = settings.config_version;
  state_.seen_config_version = settings.config_version;
  if (settings.branding) co_await apply_brand(std::move(*settings.branding));
  // A key in the agent's own configuration always wins over the cloud's.
  if (!parts_.config.command_signing_public_key && settings.command_signing_public_key) {
    parts_.processor->set_pubkey(*settings.command_signing_public_key);
  }
  pellmora::log::info(LOG_TARGET, "applied cloud config",
                      {{"config_version", static_cast<long long>(settings.config_version)},
                       {"heartbeat_interval_s", settings.heartbeat_interval_s},
                       {"disabled_devices", state_.disabled_devices.size()}});
  co_return pellmora::Status{};
}

asio::awaitable<void> Shipper::apply_brand(pellmora_ipc::branding::Brand brand) {
  // A longer text would push every status line past the pipe's line limit
  // and cut all desktop clients off, so the brand in use stays.
  if (!model::brand_within_bounds(brand)) {
    pellmora::log::warn(LOG_TARGET, "cloud brand text too long; keeping the current brand",
                        {{"limit_bytes", model::MAX_BRAND_TEXT_BYTES}});
    co_return;
  }
  const auto shared = parts_.shared_state;
  if (!shared || shared->brand() == brand) co_return;

  if (const auto context = shared->config_context()) {
    auto guard = co_await shared->config_lock().lock();
    auto value = brand_json(brand);
    if (!value) {
      pellmora::log::warn(LOG_TARGET, "could not serialize the cloud brand", {{"error", value.error().render()}});
    } else {
      auto job = [path = context->path, text = std::move(*value)] { return persist_brand(path, text); };
      auto persisted = co_await pellmora::async::run_blocking(parts_.pool, std::move(job));
      if (!persisted) {
        pellmora::log::warn(
            LOG_TARGET, "could not persist the cloud brand; it is shown this run and fetched again at the next start",
            {{"error", persisted.error().render()}, {"path", config::display_path(context->path)}});
      }
    }
  }
  shared->set_brand(std::move(brand));
}

void Shipper::publish_cloud_settings() {
  owner_.check();
  // A channel whose receivers are gone hands the value back; nothing to do with it.
  if (interval_sender_) (void)interval_sender_->send(state_.interval);
  if (disabled_sender_) (void)disabled_sender_->send(state_.disabled_devices);
}

// ---- heartbeat and drain ----------------------------------------------------

asio::awaitable<pellmora::Status> Shipper::tick() {
  owner_.check();
  const std::int64_t now = parts_.clock.unix_seconds();
  auto depth = co_await outbox_.depth();
  model::HeartbeatRequest request;
  request.seq = state_.seq;
  request.ts_device = pellmora::utc_text(now);
  request.agent.hostname = parts_.config.hostname;
  request.agent.version = parts_.config.agent_version;
  request.agent.buffer_depth =
      depth ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*depth, std::numeric_limits<std::uint32_t>::max()))
            : 0;

  auto answer = co_await parts_.client->heartbeat(parts_.identity, request);
  if (!answer) co_return failed(std::move(answer), "heartbeat");
  state_.seen_config_version = answer->config_version;
  state_.commands_pending = state_.commands_pending || answer->commands_pending;
  ++state_.seq;
  co_return pellmora::Status{};
}

// One outbox row read back for the upload.
struct Shipper::BufferedRow {
  std::string key;
  std::uint8_t kind;
  model::IngestItem item;
};

// A row the cloud refused on its own, with the status it refused it with.
struct Shipper::Refused {
  std::size_t row;
  int status;
};

asio::awaitable<void> Shipper::drain() {
  owner_.check();
  if (state_.drain_skip > 0) {
    --state_.drain_skip;
    co_return;
  }
  auto reading = read_back();
  const std::vector<BufferedRow> readable = co_await std::move(reading);
  if (readable.empty()) co_return;
  auto sending = send_halving(readable);
  const std::vector<Refused> alone = co_await std::move(sending);
  if (alone.empty()) co_return;
  auto counting = count_refusals(readable, alone);
  co_await std::move(counting);
}

// The rows of the next upload, in outbox order. Rows that do not read back
// are dropped here: they could never be sent.
asio::awaitable<std::vector<Shipper::BufferedRow>> Shipper::read_back() {
  std::vector<BufferedRow> readable;
  auto rows = co_await outbox_.peek_batch(DRAIN_BATCH);
  if (!rows) {
    pellmora::log::warn(LOG_TARGET, "buffer peek failed", {{"error", rows.error().render()}});
    co_return readable;
  }
  if (rows->empty()) {
    state_.drain_streak = 0;
    state_.drain_skip = 0;
    co_return readable;
  }

  std::vector<std::string> corrupt;
  for (auto& row : *rows) {
    auto item = model::read_ingest_item(row.payload);
    // An item whose own key is not its row's could never be settled: treat it as corrupt.
    if (!item || item->idempotency_key != row.idempotency_key) {
      corrupt.push_back(row.idempotency_key);
      continue;
    }
    readable.push_back(BufferedRow{row.idempotency_key, row.kind, std::move(*item)});
  }
  if (!corrupt.empty()) {
    pellmora::log::warn(LOG_TARGET, "dropping corrupt buffered items", {{"count", corrupt.size()}});
    (void)co_await outbox_.remove(std::move(corrupt));
  }
  co_return readable;
}

// Uploads the rows, splitting a range the cloud refuses as such in two until
// the rows it refuses on their own are found. Those rows come back when the
// cloud took something this round; a round in which it took nothing is a
// failed upload and backs off.
asio::awaitable<std::vector<Shipper::Refused>> Shipper::send_halving(const std::vector<BufferedRow>& readable) {
  // Row ranges still to send, the next one last; a refused range is split in two.
  struct RowRange {
    std::size_t begin;
    std::size_t end;
  };
  std::vector<RowRange> todo{{0, readable.size()}};
  std::vector<Refused> alone;  // rows the cloud refused on their own this round
  bool taken = false;          // the cloud took at least one upload this round
  bool failed = false;         // an answer that may pass later: the round ends there
  for (std::size_t requests = 0; !todo.empty() && requests < MAX_DRAIN_REQUESTS; ++requests) {
    const RowRange part = todo.back();
    todo.pop_back();
    const std::int64_t now = parts_.clock.unix_seconds();
    model::IngestBatch batch;
    batch.batch_id = ulid::make(now * 1000);
    batch.ts_device = pellmora::utc_text(now);
    batch.seq = state_.seq;
    std::vector<std::string> sent;  // the row keys, in batch order
    for (std::size_t i = part.begin; i < part.end; ++i) {
      sent.push_back(readable[i].key);
      batch.items.push_back(readable[i].item);
    }

    auto answer = co_await parts_.client->ingest(parts_.identity, batch);
    if (answer) {
      taken = true;
      if (uploads_failing_) {
        uploads_failing_ = false;
        pellmora::log::info(
            LOG_TARGET, "the cloud takes uploads again",
            {{"failed_uploads", state_.drain_streak}, {"left_out", round_failures_.forget(DRAIN_FAILED)}});
      }
      state_.seen_config_version = answer->config_version;
      state_.commands_pending = state_.commands_pending || answer->commands_pending;
      state_.drain_streak = 0;
      state_.drain_skip = 0;
      state_.last_ship_ts = parts_.clock.unix_seconds();
      state_.upload_error.reset();
      co_await settle(sent, *answer);
      continue;
    }
    state_.upload_error = answer.error().render();
    const int status = answer.error().http_status();
    // Only these, from the ingest call itself, say the batch is wrong; anything
    // else (5xx, 408, 429, no answer at all, a refused token request) may pass
    // later, so the whole batch waits.
    const bool refused =
        answer.error().code() == pellmora::Error::Code::Refused && (status == 400 || status == 413 || status == 422);
    if (!refused) {
      failed = true;
      break;
    }
    if (part.end - part.begin == 1) {
      alone.push_back(Refused{part.begin, status});
      continue;
    }
    if (part.begin == 0 && part.end == readable.size()) {
      pellmora::log::warn(LOG_TARGET, "cloud refused the batch; splitting it to find the items it refuses",
                          {{"status", status}, {"count", readable.size()}});
    }
    const std::size_t middle = part.begin + (part.end - part.begin) / 2;
    todo.push_back(RowRange{middle, part.end});
    todo.push_back(RowRange{part.begin, middle});
  }

  // A round in which the cloud took nothing says nothing about single rows:
  // a proxy or a cloud release may refuse every request for a while. It is a
  // failed upload, and every row stays as it was.
  if (failed || !taken) {
    ++state_.drain_streak;
    state_.drain_skip = drain_backoff(state_.drain_streak);
    uploads_failing_ = true;
    round_failures_.emit(
        DRAIN_FAILED, pellmora::log::Level::Warn, LOG_TARGET, DRAIN_FAILED,
        {{"error", state_.upload_error.value_or("")}, {"streak", state_.drain_streak}, {"skip", state_.drain_skip}});
    if (!taken) alone.clear();
  }
  co_return alone;
}

// Refused on its own while the cloud took other rows: counted, and dropped
// only once that has happened in REFUSED_ALONE_DROP_AT rounds.
asio::awaitable<void> Shipper::count_refusals(const std::vector<BufferedRow>& readable,
                                              const std::vector<Refused>& alone) {
  std::vector<std::string> keys;
  for (const auto& r : alone) keys.push_back(readable[r.row].key);
  auto counting = outbox_.record_rejects(keys);
  auto counts = co_await std::move(counting);
  if (!counts) {
    pellmora::log::warn(LOG_TARGET, "record_rejects failed", {{"error", counts.error().render()}});
    co_return;
  }
  std::vector<std::string> drops;
  for (std::size_t i = 0; i < alone.size() && i < counts->size(); ++i) {
    // The key and kind identify the row; its content may be what the cloud
    // refused and is never logged.
    const BufferedRow& row = readable[alone[i].row];
    const std::uint32_t count = (*counts)[i].second;
    if (count >= REFUSED_ALONE_DROP_AT) {
      pellmora::log::warn(LOG_TARGET, "cloud refused item on its own; dropping",
                          {{"idempotency_key", row.key},
                           {"kind", static_cast<unsigned>(row.kind)},
                           {"status", alone[i].status},
                           {"count", count}});
      drops.push_back(row.key);
    } else {
      pellmora::log::info(LOG_TARGET, "cloud refused item on its own; keeping it for a later round",
                          {{"idempotency_key", row.key},
                           {"kind", static_cast<unsigned>(row.kind)},
                           {"status", alone[i].status},
                           {"count", count}});
    }
  }
  if (drops.empty()) co_return;
  auto removing = outbox_.remove(std::move(drops));
  auto removed = co_await std::move(removing);
  if (!removed) pellmora::log::warn(LOG_TARGET, "buffer remove failed", {{"error", removed.error().render()}});
}

// Verdicts count only for keys of the batch just sent, and only the first
// one given for a key: anything else in the answer could delete rows the
// cloud never saw.
asio::awaitable<void> Shipper::settle(const std::vector<std::string>& sent, const model::IngestResponse& answer) {
  std::set<std::string> open(sent.begin(), sent.end());
  std::vector<std::string> deletes;
  std::vector<std::string> unknown;
  for (const auto& result : answer.results) {
    if (open.erase(result.idempotency_key) == 0) continue;
    using model::IngestVerdict;
    if (result.status == IngestVerdict::Accepted || result.status == IngestVerdict::Duplicate) {
      deletes.push_back(result.idempotency_key);
    } else if (result.status == IngestVerdict::Rejected && result.reason == "unknown_device") {
      unknown.push_back(result.idempotency_key);
    } else if (result.status == IngestVerdict::Rejected) {
      pellmora::log::warn(
          LOG_TARGET, "cloud permanently rejected item; dropping",
          {{"idempotency_key", result.idempotency_key}, {"reason", result.reason.value_or("unspecified")}});
      deletes.push_back(result.idempotency_key);
    }
  }
  if (!unknown.empty()) {
    state_.resync_needed = true;
    auto counts = co_await outbox_.record_rejects(std::move(unknown));
    if (!counts) {
      pellmora::log::warn(LOG_TARGET, "record_rejects failed", {{"error", counts.error().render()}});
    } else {
      for (const auto& [key, count] : *counts) {
        if (count < UNKNOWN_DEVICE_DROP_AT) continue;
        pellmora::log::warn(LOG_TARGET, "device still unknown after repeated rejects; dropping item",
                            {{"idempotency_key", key}, {"count", count}});
        deletes.push_back(key);
      }
    }
  }
  if (!deletes.empty()) {
    auto removed = co_await outbox_.remove(std::move(deletes));
    if (!removed) pellmora::log::warn(LOG_TARGET, "buffer remove failed", {{"error", removed.error().render()}});
  }
}

// The cloud loop: how an enrolled agent strings its cloud calls together, when
// it serves pipe clients' device commands, what it shows in the service status
// and how it stops.
namespace {

namespace async = pellmora::async;
using ipc_server::backend::DeniedCommand;
using ipc_server::backend::LocalCommand;
// The clock of asio's timers, which tests do not fake; stamps and ages come from pellmora::Clock.
using TimerClock = std::chrono::steady_clock;

// What ended (part of) one wait; inputs that finished together all count.
struct RoundWake {
  bool deadline = false;
  bool cancelled = false;
  std::optional<LocalCommand> command;
  std::optional<DeniedCommand> denied;

  void merge(RoundWake&& other) {
    deadline |= other.deadline;
    cancelled |= other.cancelled;
    if (other.command) command = std::move(other.command);
    if (other.denied) denied = std::move(other.denied);
  }
};

asio::awaitable<RoundWake> at_deadline(TimerClock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
  RoundWake w;
  w.deadline = true;
  co_return w;
}

asio::awaitable<RoundWake> on_command(std::optional<LocalCommandRx>* rx) {
  auto next = recv_local_command(*rx);
  RoundWake w;
  w.command = co_await std::move(next);
  co_return w;
}

asio::awaitable<RoundWake> on_denied(std::optional<DeniedCommandRx>* rx) {
  auto next = recv_denied_command(*rx);
  RoundWake w;
  w.denied = co_await std::move(next);
  co_return w;
}

// The first of the four inputs, with what every input that finished alongside
// it took (async::first_wake).
asio::awaitable<RoundWake> next_round_wake(TimerClock::time_point at, const async::CancellationToken& token,
                                           std::optional<LocalCommandRx>& commands,
                                           std::optional<DeniedCommandRx>& denied) {
  auto waking = async::first_wake(token, at_deadline(at), on_command(&commands), on_denied(&denied));
  co_return co_await std::move(waking);
}

}  // namespace

asio::awaitable<void> Shipper::process_commands(Duration budget) {
  owner_.check();
  auto fetching = parts_.processor->fetch_and_process(*parts_.client, parts_.identity, 0, budget);
  auto fetched = co_await std::move(fetching);
  if (!fetched && fetched.error().code() == pellmora::Error::Code::Unreadable) {
    // The cloud answered and may count the commands in that answer as handed
    // over: a cloud that serves each command once will not send them again.
    pellmora::log::error(LOG_TARGET, "the commands answer could not be read; the commands in it may be lost",
                         {{"error", fetched.error().render()}});
  } else if (!fetched) {
    round_failures_.emit(FETCH_FAILED, pellmora::log::Level::Warn, LOG_TARGET, FETCH_FAILED,
                         {{"error", fetched.error().render()}});
  }
  // Commands of the answer left for later are taken up in the next round, before any new fetch.
  if (fetched && parts_.processor->left_for_next_fetch() > 0) state_.commands_pending = true;
}

void Shipper::log_cloud_back() {
  // Lines of every kind folded during the outage are counted here; the next
  // failure is news again and written at once.
  std::uint64_t left_out = 0;
  for (const std::string_view message : ROUND_FAILURES) left_out += round_failures_.forget(message);
  pellmora::log::info(LOG_TARGET, "the cloud answers again",
                      {{"failed_rounds", failed_heartbeats_}, {"left_out", left_out}});
  failed_heartbeats_ = 0;
  uploads_failing_ = false;
  resyncs_failing_ = false;
}

void Shipper::log_stop(std::string_view shutdown_line) const {
  if (restarting_ && restarting_->load()) {
    pellmora::log::info(LOG_TARGET, "configuration changed; restarting the cloud loop");
  } else {
    pellmora::log::info(LOG_TARGET, shutdown_line);
  }
}

asio::awaitable<void> Shipper::publish_status(bool reachable) {
  const auto shared = parts_.shared_state;
  if (!shared) co_return;
  auto counting = outbox_.depth();
  auto depth = co_await std::move(counting);

  pellmora_ipc::payload::ServiceStatus status;
  // Pipe clients are told this build's own version; the cloud the release.
  status.agent_version = std::string(pellmora::BUILD_VERSION);
  status.agent_id = parts_.identity.agent_id;
  status.enrolled = true;
  status.cloud_url = parts_.config.cloud_url;
  status.cloud_reachable = reachable;
  status.last_ship_ts = state_.last_ship_ts;
  status.upload_error = state_.upload_error;
  status.outbox_error = parts_.outbox->write_error();
  status.buffer_depth = depth ? *depth : 0;
  status.source = std::string(config::source_name(parts_.config.source));
  status.source_override = parts_.config.source_override;
  status.source_unavailable = parts_.device_source->unavailable();
  // The interval of the readings, which is what their age is measured against.
  status.tick_interval_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(enrolled_sample_interval(state_.interval)).count());
  shared->set_service_status(std::move(status));
}

// Start-up: device sync with its retries, the settings (published to the
// local loop whatever the fetch gave), the pending update. False: cancelled.
asio::awaitable<bool> Shipper::run_startup(const async::CancellationToken& token, const CloudLoopTiming& timing) {
  auto syncing = startup_sync(token, timing.pause, timing.retry);
  if (co_await std::move(syncing) == StartupSync::Cancelled) co_return false;

  auto fetching = refresh_config();
  auto fetched = co_await async::until_cancelled(token, std::move(fetching));
  if (!fetched) co_return false;
  if (!*fetched) {
    pellmora::log::warn(LOG_TARGET, "initial GET /v1/config failed; using default interval",
                        {{"error", fetched->error().render()}});
  }
  publish_cloud_settings();
  // Only now: the key may come with the cloud's settings just fetched.
  if (!parts_.processor->pubkey()) {
    pellmora::log::warn(
        LOG_TARGET, "no command_signing_public_key configured; all downlink commands will be rejected as unverifiable");
  }

  auto reconciling = parts_.processor->reconcile_pending_update(*parts_.client, parts_.identity);
  auto reconciled = co_await async::until_cancelled(token, std::move(reconciling));
  co_return reconciled.has_value();
}

asio::awaitable<pellmora::Status> Shipper::run(async::CancellationToken token, CloudLoopTiming timing) {
  owner_.check();
  if (token.is_cancelled()) co_return pellmora::Status{};
  auto starting = run_startup(token, timing);
  if (!co_await std::move(starting)) {
    if (restarting_ && restarting_->load()) log_stop("");
    co_return pellmora::Status{};
  }

  // Commands queued before this point wait for the first rounds' waits.
  std::optional<LocalCommandRx> commands = std::exchange(command_rx_, std::nullopt);
  std::optional<DeniedCommandRx> denied = std::exchange(denied_rx_, std::nullopt);
  for (std::uint32_t round = 1;; ++round) {
    auto round_run = run_round(token, timing, round, commands, denied);
    if (!co_await std::move(round_run)) break;
  }
  // Commands still queued are dropped unanswered: their callers see the queue close.
  co_return pellmora::Status{};
}

asio::awaitable<bool> Shipper::run_round(const async::CancellationToken& token, const CloudLoopTiming& timing,
                                         std::uint32_t round, std::optional<LocalCommandRx>& commands,
                                         std::optional<DeniedCommandRx>& denied) {
  if (token.is_cancelled()) {
    log_stop("shutdown requested; stopping run loop");
    co_return false;
  }

  // Heartbeat, and a settings refetch when it reports a version not applied yet.
  auto beating = tick();
  auto beat = co_await async::until_cancelled(token, std::move(beating));
  if (!beat) {
    log_stop("shutdown requested during a cloud call; stopping");
    co_return false;
  }
  const bool reachable = beat->has_value();
  if (!reachable) {
    ++failed_heartbeats_;
    round_failures_.emit(TICK_FAILED, pellmora::log::Level::Warn, LOG_TARGET, TICK_FAILED,
                         {{"error", beat->error().render()}});
  } else {
    if (failed_heartbeats_ > 0) log_cloud_back();
    auto catching_up = catch_up_settings(token);
    if (!co_await std::move(catching_up)) co_return false;
  }

  // The refusals counted since the last round become their audits now, so
  // this round's drain can upload them.
  const std::uint64_t dropped = parts_.shared_state ? parts_.shared_state->take_denied_dropped() : 0;
  auto auditing = local_commands_.record_denied_audits(dropped);
  co_await std::move(auditing);

  auto draining = drain();
  auto drained = co_await async::until_cancelled(token, std::move(draining));
  if (!drained) {
    log_stop("shutdown requested during an upload; the batch stays queued");
    co_return false;
  }

  auto publishing = publish_status(reachable);
  co_await std::move(publishing);

  ++state_.rounds_since_sync;
  if (state_.resync_needed || state_.rounds_since_sync >= RESYNC_EVERY) {
    state_.resync_needed = false;
    state_.rounds_since_sync = 0;
    auto syncing = sync_devices();
    auto synced = co_await async::until_cancelled(token, std::move(syncing));
    if (!synced) co_return false;
    if (!*synced) {
      resyncs_failing_ = true;
      round_failures_.emit(RESYNC_FAILED, pellmora::log::Level::Warn, LOG_TARGET, RESYNC_FAILED,
                           {{"error", synced->error().render()}});
    } else if (resyncs_failing_) {
      resyncs_failing_ = false;
      pellmora::log::info(LOG_TARGET, "the cloud takes the device list again",
                          {{"left_out", round_failures_.forget(RESYNC_FAILED)}});
    }
  }

  // A fetch that has started runs to its end; the stop is seen afterwards.
  auto checking = parts_.processor->update_ack_ready();
  const bool ack_ready = co_await std::move(checking);
  const bool acks_owed = parts_.processor->acks_owed() > 0;
  if (ack_ready || acks_owed || state_.commands_pending || state_.rounds_since_fetch >= FETCH_AFTER_IDLE) {
    state_.commands_pending = false;
    state_.rounds_since_fetch = 0;
    // The upload's answer may have reported new settings along with the
    // commands: a command signed with a key handed over in them is verified
    // with that key, not refused for want of it.
    // (A version already refetched in vain was warned about after the heartbeat.)
    if (state_.seen_config_version != state_.refetched_config_version) {
      auto catching_up = catch_up_settings(token);
      if (!co_await std::move(catching_up)) co_return false;
    }
    auto fetching = process_commands(timing.command_budget.value_or(COMMAND_ROUND_BUDGET));
    co_await std::move(fetching);
  } else {
    ++state_.rounds_since_fetch;
  }

  if (timing.round_done) timing.round_done(round);
  auto waiting = wait_round(token, timing.round_wait.value_or(state_.interval), commands, denied);
  co_return co_await std::move(waiting);
}

asio::awaitable<bool> Shipper::catch_up_settings(const async::CancellationToken& token) {
  if (state_.seen_config_version == state_.applied_config_version) co_return true;
  const std::int64_t seen = state_.seen_config_version;
  const auto applied = static_cast<long long>(state_.applied_config_version);
  if (seen == state_.refetched_config_version) {
    pellmora::log::warn(LOG_TARGET, "config_version still disagrees with /v1/config; already refetched",
                        {{"seen", static_cast<long long>(seen)}, {"applied", applied}});
    co_return true;
  }
  pellmora::log::info(LOG_TARGET, "config_version changed; refetching /v1/config",
                      {{"seen", static_cast<long long>(seen)}, {"applied", applied}});
  auto fetching = refresh_config();
  auto fetched = co_await async::until_cancelled(token, std::move(fetching));
  if (!fetched) co_return false;
  if (!*fetched) {
    round_failures_.emit(REFETCH_FAILED, pellmora::log::Level::Warn, LOG_TARGET, REFETCH_FAILED,
                         {{"error", fetched->error().render()}});
  } else {
    state_.refetched_config_version = seen;
    publish_cloud_settings();
  }
  co_return true;
}

// The wait between rounds. A device command from a privileged client is
// carried out and starts the next round at once. A refused one is only
// counted and the wait goes on: unprivileged clients must not be able to
// drive cloud traffic by sending refusals. False: cancelled.
asio::awaitable<bool> Shipper::wait_round(const async::CancellationToken& token, Duration wait,
                                          std::optional<LocalCommandRx>& commands,
                                          std::optional<DeniedCommandRx>& denied) {
  const auto deadline = TimerClock::now() + wait;
  for (;;) {
    auto waking = next_round_wake(deadline, token, commands, denied);
    RoundWake woke = co_await std::move(waking);
    if (woke.denied) local_commands_.handle_denied_command(*woke.denied);
    if (woke.command) {
      auto handling = local_commands_.handle_local_command(std::move(*woke.command));
      co_await std::move(handling);
      co_return true;
    }
    if (woke.cancelled) {
      log_stop("shutdown requested during interval; stopping");
      co_return false;
    }
    if (woke.deadline) co_return true;
  }
}

}  // namespace pellmora_agent::shipper
