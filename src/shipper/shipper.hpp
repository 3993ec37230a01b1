// The enrolled cloud session's steps that the cloud loop strings together:
// declaring the UPSes (with the start-up retries), fetching and applying the
// cloud's settings and handing them to the local loop, the heartbeat, and the
// outbox drain with its per-item verdicts and back-off.
//
// One task uses a Shipper, one call at a time, on the agent's thread (a debug
// build stops the process when another thread calls it). HTTPS and SQLite run on the
// blocking pool and come back; nothing is deleted from the outbox before an
// upload's answer has been decoded, so an abandoned upload leaves its rows queued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <buffer/async_buffer.hpp>
#include <client/cloud_client.hpp>
#include <command/processor.hpp>
#include <config/identity.hpp>
#include <ipc_server/backend.hpp>
#include <pellmora/async/cancellation.hpp>
#include <pellmora/async/owner_thread.hpp>
#include <pellmora/async/queue.hpp>
#include <pellmora/async/watch.hpp>
#include <pellmora/error.hpp>
#include <pellmora/log_fold.hpp>
#include <pellmora_agent/source/source.hpp>
#include "local_commands.hpp"
#include "protector.hpp"
#include "session_config.hpp"

namespace pellmora_agent::shipper {

using Duration = std::chrono::steady_clock::duration;
using DisabledSet = std::set<std::string>;

inline constexpr std::size_t DRAIN_BATCH = 100;
// Uploads one drain may make while it splits a refused batch; the rows it
// did not get to wait for the next drain.
inline constexpr std::size_t MAX_DRAIN_REQUESTS = 32;
// An item the cloud refuses this often as from an unknown device is dropped.
inline constexpr std::uint32_t UNKNOWN_DEVICE_DROP_AT = 10;
// An item the cloud refused on its own (400, 413, 422) in this many rounds in
// which it took other rows is dropped. The refusals add to the row's rejection
// count in the outbox, so they survive restarts.
inline constexpr std::uint32_t REFUSED_ALONE_DROP_AT = 10;
inline constexpr Duration DEFAULT_INTERVAL = std::chrono::seconds(30);

// Drain calls skipped after `failures` failed uploads in a row: 0, 1, 3, then 5.
std::uint32_t drain_backoff(std::uint32_t failures);

// The start-up device sync: how often it tries and how long it pauses between tries.
struct StartupRetry {
  std::uint32_t attempts = 3;
  Duration first_pause = std::chrono::seconds(2);
  Duration max_pause = std::chrono::seconds(60);
};

// A pause of the start-up retries: true when it passed, false when the token
// fired first. Tests pass one that records the pause and returns at once.
using Pause = std::function<asio::awaitable<bool>(Duration, pellmora::async::CancellationToken)>;
asio::awaitable<bool> real_pause(Duration duration, pellmora::async::CancellationToken token);

// How the cloud loop paces itself; tests shorten every wait.
struct CloudLoopTiming {
  StartupRetry retry;
  Pause pause = real_pause;
  // The wait between rounds; none: the session's interval (the cloud's
  // heartbeat_interval_s, 30 s until it says otherwise).
  std::optional<Duration> round_wait;
  // Called with the round's number (from 1) before each wait; tests stop the
  // loop at a round of their choice through it.
  std::function<void(std::uint32_t round)> round_done;
  // The time each round gives commands and acknowledgements; none:
  // COMMAND_ROUND_BUDGET.
  std::optional<Duration> command_budget;
};

// The time a round gives commands and their acknowledgements, on the
// session clock's steady scale; what is left waits for the next round, so
// heartbeats keep their interval (within this much) however many wait.
inline constexpr Duration COMMAND_ROUND_BUDGET = std::chrono::seconds(2);

// Rounds between periodic device re-syncs, and rounds without a command fetch
// after which one is made.
inline constexpr std::uint32_t RESYNC_EVERY = 20;
inline constexpr std::uint32_t FETCH_AFTER_IDLE = 10;

using LocalCommandRx = pellmora::async::queue::Receiver<ipc_server::backend::LocalCommand>;
using DeniedCommandRx = pellmora::async::queue::Receiver<ipc_server::backend::DeniedCommand>;

enum class StartupSync : std::uint8_t {
  Synced,
  GaveUp,     // every attempt failed; `resync_needed` is set for the first round
  Cancelled,  // the token fired; nothing logged
};

// What the session needs from the rest of the agent.
struct ShipperParts {
  std::shared_ptr<client::CloudClient> client;
  identity::Identity identity;
  Config config;
  std::shared_ptr<buffer::Buffer> outbox;
  std::shared_ptr<source::Source> device_source;
  std::shared_ptr<command::CommandProcessor> processor;
  // Null in a session without pipe clients: nothing is shown, the brand is not persisted.
  std::shared_ptr<SharedState> shared_state;
  asio::any_io_executor pool;
  pellmora::Clock clock;
  // The time limit of a device command from a pipe client.
  Duration local_command_limit = LOCAL_COMMAND_LIMIT;
};

// The session's counters and flags; the cloud loop reads them and clears the flags.
struct ShipperState {
  std::set<std::string> known_devices;
  DisabledSet disabled_devices;
  Duration interval = DEFAULT_INTERVAL;
  std::int64_t applied_config_version = 0;
  std::int64_t seen_config_version = 0;
  std::uint64_t seq = 0;
  bool commands_pending = false;
  bool resync_needed = false;
  std::optional<std::int64_t> last_ship_ts;
  std::uint32_t drain_streak = 0;
  std::uint32_t drain_skip = 0;
  // Why the last upload failed; cleared by the next one the cloud takes.
  std::optional<std::string> upload_error;
  // The cloud loop's own: the seen version the settings were last refetched
  // for, and its two round counters.
  std::int64_t refetched_config_version = 0;
  std::uint32_t rounds_since_fetch = 0;
  std::uint32_t rounds_since_sync = 0;
};

class Shipper {
 public:
  explicit Shipper(ShipperParts parts);

  // The cloud session of an agent with credentials: the identity file at
  // `config.identity_path` is loaded, or, when there is none and the settings
  // carry an enrollment code, made by enrolling at the cloud; an identity that
  // cannot be read is never replaced. File and HTTPS work run on `pool`.
  // Errors: "UPS_ENROLL_CODE required when no identity file exists", the
  // unreadable-identity sentence with its reason, "enroll" over the
  // enrollment failure, "save identity".
  static asio::awaitable<pellmora::Result<std::unique_ptr<Shipper>>> ensure_enrolled(
      Config config, std::shared_ptr<source::Source> source, std::shared_ptr<buffer::Buffer> outbox,
      asio::any_io_executor pool, pellmora::Clock clock = {});

  // Where publish_cloud_settings sends; the local loop holds the receivers.
  void set_settings_senders(pellmora::async::watch::Sender<Duration> interval,
                            pellmora::async::watch::Sender<DisabledSet> disabled);

  // PUT /v1/devices with what the source sees; pipe clients see the list at once.
  // Errors carry "put_devices".
  asio::awaitable<pellmora::Status> sync_devices();
  // sync_devices raced against the token, up to `retry.attempts` times with
  // doubling pauses; never fails.
  asio::awaitable<StartupSync> startup_sync(pellmora::async::CancellationToken token, Pause pause = real_pause,
                                            StartupRetry retry = {});
  // GET /v1/config and apply it. Errors carry "GET /v1/config"; nothing is applied then.
  asio::awaitable<pellmora::Status> refresh_config();
  // Hands the interval and the disabled set to the local loop; a channel without receiver is skipped.
  void publish_cloud_settings();

  // POST /v1/heartbeat. Errors carry "heartbeat"; `seq` moves only on success.
  asio::awaitable<pellmora::Status> tick();
  // One upload of at most 100 outbox rows and the verdicts applied; absorbs and logs its failures.
  // A batch the cloud refuses as such (400, 413, 422) is split until the
  // rows it refuses on their own are found; the rest go. A round in which the
  // cloud took nothing is a failed upload and keeps every row.
  asio::awaitable<void> drain();

  const ShipperState& state() const {
    owner_.check();
    return state_;
  }
  // The interval the readings go on at until the cloud's settings say
  // otherwise (a restarted session keeps the one it had).
  void resume_interval(Duration interval) {
    owner_.check();
    state_.interval = interval;
  }
  // The next round fetches commands, as after an answer that said some wait.
  void expect_commands() {
    owner_.check();
    state_.commands_pending = true;
  }
  // The devices count as just synced: no re-sync is due until something asks for one.
  void mark_devices_synced() {
    owner_.check();
    state_.resync_needed = false;
  }

  // What enrolled mode completes the session with before the loop runs.
  void set_shared_state(std::shared_ptr<SharedState> shared) {
    owner_.check();
    parts_.shared_state = std::move(shared);
  }
  void set_command_receivers(LocalCommandRx commands, DeniedCommandRx denied);
  // True once the loop's token is cancelled to restart for a configuration
  // change: its stop then says so instead of reading like a shutdown.
  void set_restart_signal(std::shared_ptr<const std::atomic<bool>> restarting) {
    owner_.check();
    restarting_ = std::move(restarting);
  }
  void set_last_ship_ts(std::optional<std::int64_t> ts) {
    owner_.check();
    state_.last_ship_ts = ts;
  }
  command::CommandProcessor& processor() {
    owner_.check();
    return *parts_.processor;
  }
  client::CloudClient& client() {
    owner_.check();
    return *parts_.client;
  }
  // These two are fixed when the session is made: readable from any thread.
  const identity::Identity& identity() const { return parts_.identity; }
  const Config& config() const { return parts_.config; }

  // The cloud loop: start-up sync, settings and pending update, then rounds
  // of heartbeat, drain, status, re-sync, command fetch and a wait that
  // serves pipe clients' device commands, until `token` fires. Never fails.
  asio::awaitable<pellmora::Status> run(pellmora::async::CancellationToken token, CloudLoopTiming timing = {});
  // One command fetch, with `budget` for its commands and acknowledgements;
  // its failure is logged.
  asio::awaitable<void> process_commands(Duration budget = COMMAND_ROUND_BUDGET);
  // Pipe clients' device commands and the audits of refused ones.
  LocalCommands& local_commands() {
    owner_.check();
    return local_commands_;
  }

 private:
  asio::awaitable<bool> run_startup(const pellmora::async::CancellationToken& token, const CloudLoopTiming& timing);
  // One round; false when the loop is to stop.
  asio::awaitable<bool> run_round(const pellmora::async::CancellationToken& token, const CloudLoopTiming& timing,
                                  std::uint32_t round, std::optional<LocalCommandRx>& commands,
                                  std::optional<DeniedCommandRx>& denied);
  asio::awaitable<bool> wait_round(const pellmora::async::CancellationToken& token, Duration wait,
                                   std::optional<LocalCommandRx>& commands, std::optional<DeniedCommandRx>& denied);
  asio::awaitable<void> publish_status(bool reachable);
  // Fetches the cloud's settings when an answer has reported a version not
  // applied yet (once per such version). False: cancelled.
  asio::awaitable<bool> catch_up_settings(const pellmora::async::CancellationToken& token);
  // The log line of a stop seen at `where`.
  void log_stop(std::string_view shutdown_line) const;
  // A heartbeat answered after failed ones: said once, with what was folded.
  void log_cloud_back();

  // The drain's three phases: read the next rows back (dropping those that
  // do not read), send them with a refused range split in two, and count the
  // rows the cloud refused on their own.
  struct BufferedRow;
  struct Refused;
  asio::awaitable<std::vector<BufferedRow>> read_back();
  asio::awaitable<std::vector<Refused>> send_halving(const std::vector<BufferedRow>& readable);
  asio::awaitable<void> count_refusals(const std::vector<BufferedRow>& readable, const std::vector<Refused>& alone);

  asio::awaitable<void> apply_brand(pellmora_ipc::branding::Brand brand);
  asio::awaitable<void> settle(const std::vector<std::string>& sent, const model::IngestResponse& answer);

  ShipperParts parts_;
  buffer::AsyncBuffer outbox_;
  LocalCommands local_commands_;
  ShipperState state_;
  std::shared_ptr<const std::atomic<bool>> restarting_;
  std::optional<LocalCommandRx> command_rx_;
  std::optional<DeniedCommandRx> denied_rx_;
  std::optional<pellmora::async::watch::Sender<Duration>> interval_sender_;
  std::optional<pellmora::async::watch::Sender<DisabledSet>> disabled_sender_;
  // The cloud calls that fail round after round while the cloud is away,
  // each message folded: the first, then one a minute with the count.
  pellmora::log::Fold round_failures_;
  std::uint32_t failed_heartbeats_ = 0;  // in a row
  bool uploads_failing_ = false;         // a failed upload was logged and none taken since
  bool resyncs_failing_ = false;         // a failed re-sync was logged and none taken since
  pellmora::async::OwnerThread owner_{"the cloud session (Shipper)"};
};

}  // namespace pellmora_agent::shipper
