// `pellmora-agent watch [--json]`: follows the agent live through the session
// client and prints one line per thing worth telling, until Ctrl-C.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "exchange.hpp"
#include "outcome.hpp"
#include <pellmora/async/cancellation.hpp>
#include <pellmora/async/queue.hpp>
#include <pellmora/clock.hpp>
#include <pellmora_ipc/client.hpp>
#include <pellmora_ipc/payload.hpp>
#include <pellmora_ipc/shutdown.hpp>

namespace pellmora_agent::cli_client::watch {

using pellmora_ipc::client::ClientEvent;

// One printable thing.
struct WatchItem {
  struct Connected {
    std::string agent_version;
    bool privileged = false;
    bool operator==(const Connected&) const = default;
  };
  struct Disconnected {
    pellmora_ipc::client::DisconnectClass reason = pellmora_ipc::client::DisconnectClass::OtherFailure;
    std::string detail;
    bool operator==(const Disconnected&) const = default;
  };
  struct Snapshot {
    std::vector<pellmora_ipc::payload::DeviceView> devices;
    bool operator==(const Snapshot&) const = default;
  };
  struct ServiceStatus {
    pellmora_ipc::payload::ServiceStatus status;
    bool operator==(const ServiceStatus&) const = default;
  };
  struct Sample {
    std::string device_uid;
    pellmora_ipc::payload::DeviceState state;
    // Set when the reading is a UPS's last one and older than three sampling
    // intervals: its age in seconds at the time it is shown.
    std::optional<std::int64_t> age_s;
    bool operator==(const Sample&) const = default;
  };
  struct Event {
    std::string device_uid;
    std::uint8_t event_type = 0;
    std::uint8_t severity = 0;
    std::int64_t ts = 0;
    bool operator==(const Event&) const = default;
  };
  struct Shutdown {
    pellmora_ipc::shutdown::ShutdownNotice notice;
    bool operator==(const Shutdown&) const = default;
  };
  struct Trouble {
    std::string what;
    std::string reason;
    bool operator==(const Trouble&) const = default;
  };
  using Kind = std::variant<Connected, Disconnected, Snapshot, ServiceStatus, Sample, Event, Shutdown, Trouble>;
  Kind kind;
  bool operator==(const WatchItem&) const = default;
};

// The parts of the service status whose change is worth a line.
struct ServiceDigest {
  bool enrolled = false;
  bool cloud_reachable = false;
  std::string cloud_url;
  std::string source;
  std::optional<std::string> source_unavailable;
  std::string agent_version;
  std::optional<pellmora_ipc::shutdown::ShutdownStatus> shutdown;

  static ServiceDigest of(const pellmora_ipc::payload::ServiceStatus& status);
  bool operator==(const ServiceDigest&) const = default;
};

// What the command remembers between events.
struct WatchState {
  std::optional<std::vector<std::string>> last_device_uids;
  std::optional<ServiceDigest> last_digest;
  std::optional<std::pair<pellmora_ipc::client::DisconnectClass, std::string>> last_disconnect;
  bool connected_once = false;
  // For telling old readings: the sampling interval of the last status, each
  // UPS's last reading in the agent's order, and those already told as old.
  std::uint64_t tick_interval_s = 0;
  std::vector<std::pair<std::string, pellmora_ipc::payload::DeviceState>> last_readings;
  std::vector<std::string> told_old;

  // The items to print for one event at `now` (Unix seconds), or the outcome
  // to end with. A UPS whose last reading has grown older than three sampling
  // intervals gets that reading once more, with its age.
  std::variant<std::vector<WatchItem>, CliOutcome> step(const ClientEvent& event, std::int64_t now);
  // True unless `uids` equals the last list printed, place by place.
  bool devices_changed(const std::vector<std::string>& uids) const;

 private:
  std::variant<std::vector<WatchItem>, CliOutcome> step_event(const ClientEvent& event);
  // Keeps a UPS's newest reading; a new one is not old, so it may be told again later.
  void hold_reading(const std::string& device_uid, const pellmora_ipc::payload::DeviceState& state);
};

// The readings a text line shows, each as "name value", in a fixed order.
std::vector<std::string> sample_body(const pellmora_ipc::payload::DeviceState& state);

// Waits for the interrupt or the next event, whichever comes first. The
// interrupt gives std::nullopt; a closed queue gives an empty event.
struct Interrupted {};
using StreamNext = std::variant<Interrupted, std::optional<ClientEvent>>;
asio::awaitable<StreamNext> watch_stream(pellmora::async::queue::Receiver<ClientEvent>& events,
                                         const pellmora::async::CancellationToken& interrupt);

// The loop over the session client's events: prints each item the moment it
// is rendered, ends with the interrupt (Done) or an outcome of the stream.
asio::awaitable<CliOutcome> follow(pellmora::async::queue::Receiver<ClientEvent>& events,
                                   const pellmora::async::CancellationToken& interrupt, bool json, std::ostream& out,
                                   const pellmora::Clock& clock);

// Arms the interrupt: a token cancelled at the first Ctrl-C, or why the
// handler could not be installed.
using InterruptSource =
    std::function<std::expected<pellmora::async::CancellationToken, std::string>(const asio::any_io_executor&)>;
InterruptSource ctrl_c();

// Starts the session client with the command's queues and token.
using ClientRunner = std::function<asio::awaitable<void>(
    pellmora_ipc::client::EventSender, pellmora_ipc::client::RequestReceiver, pellmora::async::CancellationToken)>;

// The whole command with its outside parts replaceable.
asio::awaitable<CliOutcome> watch_with(bool json, const InterruptSource& interrupt, const ClientRunner& client,
                                       std::ostream& out, const pellmora::Clock& clock);

// The command as the entry point runs it: SIGINT, the agent's socket, standard output.
asio::awaitable<CliOutcome> watch(bool json);

}  // namespace pellmora_agent::cli_client::watch

namespace pellmora_agent::cli_client::render {
// "2025-03-01T08:15:00Z  <sentence>", the time being the reading's or the
// event's own for samples and events, `now` for everything else.
std::string render_watch_line(const watch::WatchItem& item, std::int64_t now);
// {"ts":<time>,"event":<the item>}.
std::string render_watch_json(const watch::WatchItem& item, std::int64_t now);
}  // namespace pellmora_agent::cli_client::render
