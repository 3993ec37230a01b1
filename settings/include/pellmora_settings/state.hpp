// The console's state model: everything the settings window knows about the
// agent, folded from the session client's events on the GUI thread. The pages,
// their keys and the dialogs read it; only Console::apply writes it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pellmora_ipc/client.hpp>
#include <pellmora_ipc/config.hpp>
#include <pellmora_ipc/payload.hpp>

namespace pellmora_settings::state {

// The most recent UPS events kept for the Diagnostics card.
inline constexpr std::size_t MAX_EVENTS = 200;
// How long a command's outcome line stays on its card.
inline constexpr std::uint64_t COMMAND_OUTCOME_SECONDS = 5;

// The session with the agent. No session has reported yet: Connecting.
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Connected {
  bool privileged = false;
  std::string agent_version;
  bool operator==(const Connected&) const = default;
};
struct Down {
  pellmora_ipc::client::DisconnectClass cls = pellmora_ipc::client::DisconnectClass::OtherFailure;
  std::string text;
  // The agent took the connection but never greeted it: it is there and
  // does not answer (the session client's unanswered disconnection).
  bool unanswered = false;
  bool operator==(const Down&) const = default;
};
using Link = std::variant<Connecting, Connected, Down>;

struct EventLine {
  std::string device_uid;
  std::int64_t ts = 0;  // Unix seconds, as the agent sent it
  std::uint8_t event_type = 0;
  bool operator==(const EventLine&) const = default;
};

struct CommandOutcome {
  std::string device_uid;           // empty when the failed request kept none
  std::optional<std::string> text;  // the failure; none on success
  std::uint64_t time = 0;           // Unix seconds when the outcome arrived
  bool success = false;
  std::uint8_t code = 0;  // 1 to 6; 0 when the failed request kept none
  bool operator==(const CommandOutcome&) const = default;
};

struct ProbeReport {
  std::string host;
  std::uint16_t port = 0;
  pellmora_ipc::config::SnmpProbeResult result;
  std::uint64_t seq = 0;
  bool operator==(const ProbeReport&) const = default;
};

struct ProbeError {
  std::string text;
  std::uint64_t seq = 0;
  bool operator==(const ProbeError&) const = default;
};

// The outcome of an enrolment or a save: the agent's warning on success (or
// none), the failure text otherwise.
struct ResultRecord {
  std::optional<std::string> text;
  std::uint64_t seq = 0;
  bool success = false;
  // No answer came back: the agent may still have carried the request out.
  bool unanswered = false;
  bool operator==(const ResultRecord&) const = default;
};

// The automatic-shutdown summary of the Status page.
struct Protection {
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct On {
    std::string device_uid;
    bool operator==(const On&) const = default;
  };
  std::variant<Unknown, Off, On> kind;
  bool operator==(const Protection&) const = default;
};

struct Console {
  std::optional<pellmora_ipc::payload::ServiceStatus> status;
  std::vector<pellmora_ipc::payload::DeviceView> devices;
  std::deque<EventLine> events;  // oldest first, at most MAX_EVENTS
  std::optional<std::string> request_error;
  // The kind of request request_error comes from, held and cleared with it.
  std::optional<pellmora_ipc::client::RequestKind> request_error_kind;
  std::optional<CommandOutcome> command;
  std::optional<pellmora_ipc::config::ConfigView> view;
  std::optional<std::string> view_error;
  // The last read was refused for want of privilege: retrying cannot help.
  bool view_refused = false;
  std::optional<ProbeReport> probe;
  std::optional<ProbeError> probe_error;
  std::optional<ResultRecord> enrol_result;
  std::optional<ResultRecord> save_result;
  std::uint64_t enrol_count = 0;
  std::uint64_t save_count = 0;
  std::uint64_t probe_count = 0;
  // Configuration views received, so that a view that came after an event
  // can be told from the one held before it.
  std::uint64_t view_count = 0;
  Link link = Connecting{};
  // The link is open but requests to the agent ran out of time, and nothing
  // has come from it since (a stopped or hung agent): what it said before is
  // no longer known to hold. Cleared by anything the agent sends and by a
  // new or lost link.
  bool not_answering = false;

  // Folds one session event in; every event is accepted. Outcome times are
  // taken from the clock now().
  void apply(pellmora_ipc::client::ClientEvent event);
  // The same with the time given, for tests and for a caller that has it.
  void apply_at(pellmora_ipc::client::ClientEvent event, std::uint64_t now_s);

  // The device's model, else its vendor, else the uid (also for a uid not in the list).
  std::string device_label(std::string_view uid) const;
  // The brand's product name, the default one while no status is known.
  std::string product_name() const;
  // The sequence number of the newest SNMP test outcome, report or failure.
  std::uint64_t probe_seq_now() const;

  bool operator==(const Console&) const = default;
};

Protection protection_of(const std::optional<pellmora_ipc::payload::ServiceStatus>& status);
// True for the COMMAND_OUTCOME_SECONDS after the outcome arrived; an outcome
// stamped later than now is not visible.
bool command_outcome_visible(const CommandOutcome& outcome, std::uint64_t now_s);
// Seconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t now();

}  // namespace pellmora_settings::state
