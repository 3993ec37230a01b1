// The messages of the agent's pipe: what a client sends (ClientMessage: the
// greeting or one Request) and what the agent sends (ServerMessage: its
// greeting, one Response, or one unrequested Push). Every message is one JSON
// object; tagged unions carry their tag in "t" as the first key, and a kind
// that carries a record writes the record's keys right after its own "t".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <pellmora/json.hpp>
#include <pellmora/json_writer.hpp>
#include "config.hpp"
#include "payload.hpp"
#include "shutdown.hpp"

namespace pellmora_ipc::message {

namespace json = pellmora::json;

// The only protocol version there is.
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

// Why the agent refused a line or a request.
enum class DenyReason : std::uint8_t {
  NotPrivileged = 1,     // the request needs a privileged connection
  ProtocolMismatch = 2,  // a bad, foreign-version or second greeting
  Malformed = 3,         // a line that did not decode or was too long
};

std::string_view to_string(DenyReason reason);
// "unknown DenyReason: n" outside 1-3.
json::Read<DenyReason> read_deny_reason(const json::Value& v);

struct Request {
  struct Subscribe {
    bool operator==(const Subscribe&) const = default;
  };
  struct GetSnapshot {
    bool operator==(const GetSnapshot&) const = default;
  };
  struct GetServiceStatus {
    bool operator==(const GetServiceStatus&) const = default;
  };
  struct GetConfigRaw {
    bool operator==(const GetConfigRaw&) const = default;
  };
  struct SendCommand {
    std::string device_uid;
    std::uint8_t kind = 0;  // a UPS command code, 1 to 6
    bool operator==(const SendCommand&) const = default;
  };
  struct Enroll {
    std::string blob;  // a connection string: holds the enrollment code, never shown
    bool operator==(const Enroll&) const = default;
  };
  struct GetConfigView {
    bool operator==(const GetConfigView&) const = default;
  };
  struct SetConfig {
    config::ConfigPatch patch;
    bool operator==(const SetConfig&) const = default;
  };
  struct TestSnmpTarget {
    config::SnmpTargetPatch target;
    std::string based_on;  // fingerprint of the view the target was taken from
    bool operator==(const TestSnmpTarget&) const = default;
  };
  struct ShutdownDefer {
    std::uint64_t episode = 0;
    bool operator==(const ShutdownDefer&) const = default;
  };
  struct ShutdownIgnore {
    std::uint64_t episode = 0;
    bool operator==(const ShutdownIgnore&) const = default;
  };
  struct GetShutdownNotice {
    bool operator==(const GetShutdownNotice&) const = default;
  };

  using Kind = std::variant<Subscribe, GetSnapshot, GetServiceStatus, GetConfigRaw, SendCommand, Enroll, GetConfigView,
                            SetConfig, TestSnmpTarget, ShutdownDefer, ShutdownIgnore, GetShutdownNotice>;
  static constexpr std::string_view TAGS[] = {"subscribe",       "get_snapshot",    "get_service_status",
                                              "get_config_raw",  "send_command",    "enroll",
                                              "get_config_view", "set_config",      "test_snmp_target",
                                              "shutdown_defer",  "shutdown_ignore", "get_shutdown_notice"};
  static constexpr std::string_view NAMES[] = {
      "Subscribe",     "GetSnapshot", "GetServiceStatus", "GetConfigRaw",  "SendCommand",    "Enroll",
      "GetConfigView", "SetConfig",   "TestSnmpTarget",   "ShutdownDefer", "ShutdownIgnore", "GetShutdownNotice"};
  // One tag (and one name) for each kind, in the variant's order.
  static_assert(std::size(TAGS) == std::variant_size_v<Kind>);
  static_assert(std::size(NAMES) == std::variant_size_v<Kind>);

  Kind kind;

  bool operator==(const Request&) const = default;
  std::string_view tag() const { return TAGS[kind.index()]; }
  std::string_view name() const { return NAMES[kind.index()]; }

  static json::Read<Request> read(const json::Value& v);
  void write(json::Writer& w) const;
};

struct Response {
  struct Ok {
    bool operator==(const Ok&) const = default;
  };
  struct OkWithWarning {
    std::string message;  // the request succeeded; this warns of a consequence
    bool operator==(const OkWithWarning&) const = default;
  };
  struct ConfigRaw {
    std::string json;  // the agent's configuration document, secrets already redacted by the agent
    bool operator==(const ConfigRaw&) const = default;
  };
  struct ShutdownNotice {
    std::optional<shutdown::ShutdownNotice> notice;  // none: the agent has no current notice
    bool operator==(const ShutdownNotice&) const = default;
  };
  struct Denied {
    DenyReason reason = DenyReason::Malformed;
    bool operator==(const Denied&) const = default;
  };
  struct Error {
    std::string message;  // one sentence for the user
    bool operator==(const Error&) const = default;
  };

  // Kinds 2, 3, 5 and 6 carry their record's keys beside "t".
  using Kind = std::variant<Ok, OkWithWarning, payload::SnapshotPayload, payload::ServiceStatus, ConfigRaw,
                            config::ConfigView, config::SnmpProbeResult, ShutdownNotice, Denied, Error>;
  static constexpr std::string_view TAGS[] = {
      "ok",          "ok_with_warning", "snapshot",        "service_status", "config_raw",
      "config_view", "snmp_probe",      "shutdown_notice", "denied",         "error"};
  static constexpr std::string_view NAMES[] = {"Ok",        "OkWithWarning", "Snapshot",  "ServiceStatus",
                                               "ConfigRaw", "ConfigView",    "SnmpProbe", "ShutdownNotice",
                                               "Denied",    "Error"};
  // One tag (and one name) for each kind, in the variant's order.
  static_assert(std::size(TAGS) == std::variant_size_v<Kind>);
  static_assert(std::size(NAMES) == std::variant_size_v<Kind>);

  Kind kind;

  bool operator==(const Response&) const = default;
  std::string_view tag() const { return TAGS[kind.index()]; }
  // The variant name ("OkWithWarning"), as the command line names an answer.
  std::string_view name() const { return NAMES[kind.index()]; }

  static json::Read<Response> read(const json::Value& v);
  void write(json::Writer& w) const;
};

// Diagnostic text forms: the variant name, then `{ key: value, ... }` for a
// kind with keys or the record's own text form in parentheses. An enrollment
// blob is shown as <redacted>: it carries the one-time enrollment code.
std::string to_string(const Request& request);
std::string to_string(const Response& response);

// Client to agent.
struct ClientMessage {
  struct Hello {
    std::uint32_t protocol_version = PROTOCOL_VERSION;
    bool operator==(const Hello&) const = default;
  };
  struct Request {
    std::uint64_t id = 0;  // chosen by the client; this library's clients count from 1
    message::Request req;
    bool operator==(const Request&) const = default;
  };

  using Kind = std::variant<Hello, Request>;
  static constexpr std::string_view TAGS[] = {"hello", "request"};
  // One tag (and one name) for each kind, in the variant's order.
  static_assert(std::size(TAGS) == std::variant_size_v<Kind>);

  Kind kind;

  bool operator==(const ClientMessage&) const = default;
  std::string_view tag() const { return TAGS[kind.index()]; }

  static json::Read<ClientMessage> read(const json::Value& v);
  void write(json::Writer& w) const;
};

// Agent to client.
struct ServerMessage {
  struct Welcome {
    std::uint32_t protocol_version = PROTOCOL_VERSION;
    std::string agent_version;
    bool privileged = false;  // the agent accepts privileged requests on this connection
    bool operator==(const Welcome&) const = default;
  };
  struct Response {
    std::uint64_t id = 0;  // the request answered; 0 answers none
    message::Response res;
    bool operator==(const Response&) const = default;
  };
  struct Push {
    payload::Push push;
    bool operator==(const Push&) const = default;
  };

  using Kind = std::variant<Welcome, Response, Push>;
  static constexpr std::string_view TAGS[] = {"welcome", "response", "push"};
  // One tag (and one name) for each kind, in the variant's order.
  static_assert(std::size(TAGS) == std::variant_size_v<Kind>);

  Kind kind;

  bool operator==(const ServerMessage&) const = default;
  std::string_view tag() const { return TAGS[kind.index()]; }

  static json::Read<ServerMessage> read(const json::Value& v);
  void write(json::Writer& w) const;
};

std::string to_string(const ClientMessage& message);
std::string to_string(const ServerMessage& message);

// An agent that turns a connection away (too many connections) sends, in
// place of the welcome, an error answer to no request (id 0) and closes: its
// sentence, or none for any other message.
std::optional<std::string> refusal_of(const ServerMessage& message);

}  // namespace pellmora_ipc::message
