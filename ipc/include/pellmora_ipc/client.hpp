// The session client: one long-lived connection to the agent, re-opened with
// a growing back-off, that follows the agent's pushes and answers the owner's
// requests.
//
// The owner talks to it through two unbounded queues (ClientRequest in,
// ClientEvent out) and a cancellation token; neither side ever waits for the
// other. The token ends the client at once wherever it stands (between
// connections, greeting, connected), with nothing reported after it; the
// client then drops its event sender, which closes the event queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include <pellmora/async/cancellation.hpp>
#include <pellmora/async/queue.hpp>
#include "message.hpp"
#include "transport.hpp"

namespace pellmora_ipc::client {

// What an outstanding request was for.
enum class RequestKind : std::uint8_t {
  Snapshot = 1,
  ServiceStatus = 2,
  Subscribe = 3,
  Command = 4,
  Enroll = 5,
  ConfigView = 6,
  SetConfig = 7,
  TestSnmp = 8,
  ShutdownAnswer = 9,
  ShutdownState = 10,
};
// The text failure messages start with ("reading the UPS state").
std::string_view describe(RequestKind kind);
// The variant name ("Snapshot").
std::string_view to_string(RequestKind kind);

// Why a connection ended or never began; one byte, 1 to 5.
enum class DisconnectClass : std::uint8_t {
  NotRunning = 1,      // no socket, or nobody listens
  AccessRefused = 2,   // permission denied, or a refused owner
  GreetingFailed = 3,  // another protocol version, or closed before its welcome
  ClosedByAgent = 4,
  OtherFailure = 5,  // every other failure, a welcome that never came among them
};

struct ClientEvent {
  struct Connected {
    bool privileged = false;
    std::string agent_version;
    bool operator==(const Connected&) const = default;
  };
  struct Snapshot {
    std::vector<payload::DeviceView> devices;
    bool operator==(const Snapshot&) const = default;
  };
  struct ServiceStatus {
    payload::ServiceStatus status;
    bool operator==(const ServiceStatus&) const = default;
  };
  struct Push {
    payload::Push push;
    bool operator==(const Push&) const = default;
  };
  struct ShutdownNotice {
    std::optional<shutdown::ShutdownNotice> notice;
    bool operator==(const ShutdownNotice&) const = default;
  };
  struct RequestFailed {
    RequestKind kind{};
    std::optional<std::string> device_uid;  // only for a failed send_command
    std::string text;
    // The command a failed send_command carried (0 for every other kind), so
    // that the window can name the command that failed.
    std::uint8_t command_code = 0;
    // Why the agent refused the request, when it did (rather than failing it).
    std::optional<message::DenyReason> denied{};
    // No answer came back: the request ran out of time or the connection
    // ended first, so the agent may never have seen it. False when the
    // agent answered with a refusal or an error of its own.
    bool unanswered = false;
    bool operator==(const RequestFailed&) const = default;
  };
  struct CommandDone {
    std::string device_uid;
    std::uint8_t code = 0;
    bool operator==(const CommandDone&) const = default;
  };
  struct Enrolled {
    std::optional<std::string> warning;
    bool operator==(const Enrolled&) const = default;
  };
  struct ConfigView {
    config::ConfigView view;
    bool operator==(const ConfigView&) const = default;
  };
  struct ConfigSaved {
    std::optional<std::string> warning;
    bool operator==(const ConfigSaved&) const = default;
  };
  struct SnmpProbe {
    std::string host;
    std::uint16_t port = 0;
    config::SnmpProbeResult result;
    bool operator==(const SnmpProbe&) const = default;
  };
  struct Disconnected {
    DisconnectClass cls = DisconnectClass::OtherFailure;  // see classify()
    std::string text;
    // The agent turned the connection away (too many connections); `text` is
    // its sentence saying why.
    bool refused = false;
    // The agent took the connection but sent no welcome in time (stopped, or
    // too busy to greet): it is there and does not answer.
    bool unanswered = false;
    bool operator==(const Disconnected&) const = default;
  };

  using Kind = std::variant<Connected, Snapshot, ServiceStatus, Push, ShutdownNotice, RequestFailed, CommandDone,
                            Enrolled, ConfigView, ConfigSaved, SnmpProbe, Disconnected>;
  Kind kind;
  bool operator==(const ClientEvent&) const = default;
};

struct ClientRequest {
  struct Refresh {};
  struct SendCommand {
    std::string device_uid;
    std::uint8_t code = 0;
  };
  struct Enroll {
    std::string blob;
  };
  struct GetConfigView {};
  struct SetConfig {
    config::ConfigPatch patch;
  };
  struct TestSnmpTarget {
    config::SnmpTargetPatch target;
    std::string based_on;
  };
  struct AnswerShutdown {
    std::uint64_t episode = 0;
    bool defer = false;
  };

  using Kind = std::variant<Refresh, SendCommand, Enroll, GetConfigView, SetConfig, TestSnmpTarget, AnswerShutdown>;
  Kind kind;
};

inline constexpr std::string_view ENDED_BEFORE_WELCOME =
    "la connessione si è interrotta prima della risposta di benvenuto";
inline constexpr std::string_view INCOMPATIBLE_PROTOCOL = "versione di protocollo non compatibile";
inline constexpr std::string_view NO_WELCOME_IN_TIME = "no welcome from the agent within the time limit";
inline constexpr std::string_view CONNECTION_CLOSED = "the connection was closed";

struct Timing {
  std::chrono::steady_clock::duration poll_period = std::chrono::seconds(30);
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(20);
  // A welcome that does not come within this ends the attempt.
  std::chrono::steady_clock::duration greeting_timeout = std::chrono::seconds(20);
  std::chrono::steady_clock::duration backoff_base = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration backoff_cap = std::chrono::seconds(15);
};

using EventSender = pellmora::async::queue::Sender<ClientEvent>;
using RequestReceiver = pellmora::async::queue::Receiver<ClientRequest>;

// How a connection is opened: the agent's socket with its owner check, or a test's.
using Opener = std::function<std::expected<transport::Channel, transport::OpenError>(const asio::any_io_executor&)>;

asio::awaitable<void> run_client(EventSender events, RequestReceiver requests,
                                 pellmora::async::CancellationToken cancel);
asio::awaitable<void> run_client_with(EventSender events, RequestReceiver requests,
                                      pellmora::async::CancellationToken cancel, Opener opener, Timing timing = {});

// The delay before the next attempt: 0.5 s doubled per attempt, at most 15 s.
std::chrono::steady_clock::duration backoff_after(std::uint32_t attempt, const Timing& timing = {});
// Disconnect class of an open, read or write failure.
DisconnectClass classify(const std::error_code& ec);
DisconnectClass classify(const transport::OpenError& error);
// "<kind's text>: not enough privileges" / ": incompatible protocol version" / ": invalid request".
std::string deny_text(message::DenyReason reason, RequestKind kind);

struct Pending {
  std::chrono::steady_clock::time_point sent_at;
  RequestKind kind{};
  std::optional<std::string> device_uid;
  std::uint8_t command_code = 0;
  std::optional<std::string> target_host;
  std::uint16_t target_port = 0;
};
using PendingTable = std::map<std::uint64_t, Pending>;

// The earliest moment a pending request runs out of time, if any is pending.
std::optional<std::chrono::steady_clock::time_point> next_pending_deadline(const PendingTable& table,
                                                                           std::chrono::steady_clock::duration timeout);

}  // namespace pellmora_ipc::client
