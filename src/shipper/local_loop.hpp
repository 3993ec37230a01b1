// The local sampling loop: what the agent does on its own machine, with or
// without a cloud. On an interval it lists the UPSes of the device source,
// reads all of them at once, shows every reading to pipe clients, turns
// status-flag changes into event pushes and feeds the protector, which runs
// the automatic shutdown. While a shutdown episode is open it re-reads the
// armed UPS between passes, and it applies users' postpone and ignore answers
// the moment they arrive.
//
// The loop runs on one task and is the only user of its protector. It never
// waits for a UPS: the listing and every read run beside it and their answers
// come back to it as they arrive, so the supervisor's time passes on the
// loop's own schedule however long a UPS takes to answer, and a silent UPS
// holds back nobody else's reading. A pass reads the UPSes it knows at once,
// beside its listing, and a UPS is read as soon as its source names it
// (Source::names), so a card whose identification is slow holds back no
// other card's reading. A UPS is never read twice at once, and each pass
// stores at most one snapshot of it, paced by the passes' starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <buffer/buffer.hpp>
#include <pellmora_agent/model/ingest_item.hpp>
#include <ipc_server/backend.hpp>
#include <pellmora/async/cancellation.hpp>
#include <pellmora/async/queue.hpp>
#include <pellmora/async/watch.hpp>
#include <pellmora/clock.hpp>
#include <pellmora_agent/model/device_decl.hpp>
#include <pellmora_agent/source/source.hpp>
#include "protector.hpp"

namespace pellmora_agent::shipper {

using pellmora_ipc::payload::DeviceState;
using pellmora_ipc::payload::DeviceView;
using Duration = std::chrono::steady_clock::duration;

using EnrollmentRx = pellmora::async::watch::Receiver<std::optional<std::string>>;
using ReconfigRx = pellmora::async::watch::Receiver<std::uint64_t>;
using AnswerRx = pellmora::async::queue::Receiver<ShutdownAnswer>;

// How the loop ended.
struct Awaited {
  // The agent's token was cancelled.
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  // An enrollment through the pipe was signalled, with the cloud URL it published.
  struct Enrolled {
    std::string cloud_url;
    bool operator==(const Enrolled&) const = default;
  };
  // The configuration generation moved: the mode rebuilds its source from the file.
  struct Reconfigured {
    bool operator==(const Reconfigured&) const = default;
  };

  std::variant<Cancelled, Enrolled, Reconfigured> how;

  bool operator==(const Awaited&) const = default;
};

// How long one read of one UPS may take, in a pass or a re-read.
inline constexpr std::chrono::seconds READ_LIMIT{15};

// The durations of the loop; tests shorten them.
struct LoopTiming {
  Duration unenrolled_interval = std::chrono::seconds(30);
  Duration min_interval = std::chrono::seconds(2);
  Duration max_interval = std::chrono::seconds(30);
  Duration reread_period = std::chrono::seconds(2);
  Duration read_limit = READ_LIMIT;
  pellmora::Clock clock;
};

// The enrolled-only part: where items go and what the cloud's settings say.
struct Telemetry {
  std::shared_ptr<buffer::Buffer> outbox;
  pellmora::async::watch::Receiver<Duration> interval;               // the cloud loop's cycle interval
  pellmora::async::watch::Receiver<std::set<std::string>> disabled;  // devices the cloud switched off
  // The start of the pass whose snapshot of each uid was enqueued last, on
  // the steady clock: a wall clock that is set back or forward must neither
  // stop nor hurry them.
  std::map<std::string, pellmora::Clock::SteadyTime> last_snapshot;
  // Where outbox writes run (an fsync each); none: on the loop's own thread.
  asio::any_io_executor pool;

  // True (and recorded) when no snapshot of the uid was enqueued within `period`.
  bool snapshot_due(const std::string& device_uid, pellmora::Clock::SteadyTime now, Duration period);
};

// The interval at which an enrolled agent takes readings: the cloud loop's
// interval within the bounds of `timing`.
Duration enrolled_sample_interval(Duration cloud_interval, const LoopTiming& timing = {});

// The loop's own state, created when it starts.
struct LocalState {
  std::map<std::string, std::uint32_t> last_flags;  // never pruned: a device that returns is compared with its past
  std::optional<Telemetry> telemetry;
  LoopTiming timing;

  Duration sample_interval() const;

  // One reading of a pass, of a listed device, as it comes in: shown to pipe
  // clients and stamped with the time it came, fed to the protector, its
  // status events pushed, and with telemetry its items enqueued, its
  // snapshot when one is due at `pass`, the start of the pass it serves.
  asio::awaitable<void> apply(const std::string& device_uid, const source::Snapshot& snapshot,
                              pellmora::Clock::SteadyTime pass, SharedState& shared, Protector& protector);
};

struct StatusEvent {
  std::uint8_t type = 0;
  std::uint8_t severity = 0;
  bool operator==(const StatusEvent&) const = default;
};

// The events of one change of a UPS's status flags, in a fixed order.
std::vector<StatusEvent> detect_status_events(std::uint32_t previous, std::uint32_t current);

// The pipe's views of the declared devices, one for one, without a state.
std::vector<DeviceView> device_views(const std::vector<model::DeviceDecl>& devices);

// The state pipe clients see for one reading taken at `ts`.
DeviceState device_state(const source::Snapshot& snapshot, std::int64_t ts);

// The outbox items of one reading (kind 1) and of one status event (kind 2).
model::IngestItem snapshot_item(const std::string& device_uid, const source::Snapshot& snapshot, std::int64_t now);
model::IngestItem status_event_item(const std::string& device_uid, StatusEvent event, std::uint32_t from,
                                    std::uint32_t to, std::int64_t now);

// What the loop listens to besides the token and its timers. Each receiver is
// borrowed for the loop's life; a null one is an input that never fires.
struct LoopInputs {
  EnrollmentRx* enrollment = nullptr;
  ReconfigRx* reconfig = nullptr;
  // True once the token is cancelled to restart for a configuration change:
  // the stop then says so instead of reading like a shutdown.
  const std::atomic<bool>* restarting = nullptr;
};

// Runs until cancelled, an enrollment arrives, or the configuration generation
// moves. `answers` is emptied when its channel closes. The protector, the
// answer slot and the receivers in `inputs` are borrowed: they must outlive the task.
asio::awaitable<Awaited> local_loop(std::optional<Telemetry> telemetry, std::shared_ptr<source::Source> source,
                                    LoopInputs inputs, std::shared_ptr<SharedState> shared,
                                    pellmora::async::CancellationToken cancel, Protector& protector,
                                    std::optional<AnswerRx>& answers, LoopTiming timing = {});

}  // namespace pellmora_agent::shipper
