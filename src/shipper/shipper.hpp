// The enrolled cloud session's steps that the cloud loop strings together:
// declaring the UPSes (with the start-up retries), fetching and applying the
// cloud's settings and handing them to the local loop, the heartbeat, and the
// outbox drain with its per-item verdicts and back-off.
//
// One task uses a Shipper, one call at a time. HTTPS and SQLite run on the
// blocking pool and come back; nothing is deleted from the outbox before an
// upload's answer has been decoded, so an abandoned upload leaves its rows queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "buffer/async_buffer.hpp"
#include "client/cloud_client.hpp"
#include "command/processor.hpp"
#include "config/identity.hpp"
#include "ipc_server/backend.hpp"
#include "pellmora/async/cancellation.hpp"
#include "pellmora/async/watch.hpp"
#include "pellmora/error.hpp"
#include "pellmora_agent/source/source.hpp"
#include "shipper/protector.hpp"
#include "shipper/session_config.hpp"

namespace pellmora_agent::shipper {

using Duration = std::chrono::steady_clock::duration;
using DisabledSet = std::set<std::string>;

inline constexpr std::size_t kDrainBatch = 100;
// An item the cloud refuses this often as from an unknown device is dropped.
inline constexpr std::uint32_t kUnknownDeviceDropAt = 10;
inline constexpr Duration kDefaultInterval = std::chrono::seconds(30);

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
  UnixClock clock = &timefmt::unix_now;
};

// The session's counters and flags; the cloud loop reads them and clears the flags.
struct ShipperState {
  std::set<std::string> known_devices;
  DisabledSet disabled_devices;
  Duration interval = kDefaultInterval;
  std::int64_t applied_config_version = 0;
  std::int64_t seen_config_version = 0;
  std::uint64_t seq = 0;
  bool commands_pending = false;
  bool resync_needed = false;
  std::optional<std::int64_t> last_ship_ts;
  std::uint32_t drain_streak = 0;
  std::uint32_t drain_skip = 0;
};

class Shipper {
 public:
  explicit Shipper(ShipperParts parts);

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
  asio::awaitable<void> drain();

  ShipperState& state() { return state_; }
  const ShipperState& state() const { return state_; }

 private:
  asio::awaitable<void> apply_brand(pellmora_ipc::branding::Brand brand);
  asio::awaitable<void> settle(const std::vector<std::string>& sent, const model::IngestResponse& answer);

  ShipperParts parts_;
  buffer::AsyncBuffer outbox_;
  ShipperState state_;
  std::optional<pellmora::async::watch::Sender<Duration>> interval_sender_;
  std::optional<pellmora::async::watch::Sender<DisabledSet>> disabled_sender_;
};

}  // namespace pellmora_agent::shipper
