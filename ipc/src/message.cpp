#include <pellmora_ipc/message.hpp>

#include <type_traits>

#include "record_kit.hpp"

namespace pellmora_ipc::message {

namespace {

template <class Union, class T>
json::Read<Union> as(json::Read<T>&& r) {
  if (!r) return std::unexpected(std::move(r).error());
  return Union{std::move(*r)};
}

template <class Union, class T>
json::Read<Union> as(T&& value) {
  return Union{std::forward<T>(value)};
}

template <class T>
void write_optional(json::Writer& w, std::string_view key, const std::optional<T>& record) {
  w.key(key);
  if (record) {
    record->write(w);
  } else {
    w.null();
  }
}

}  // namespace

// ---- DenyReason ------------------------------------------------------------

std::optional<std::string> refusal_of(const ServerMessage& message) {
  const auto* response = std::get_if<ServerMessage::Response>(&message.kind);
  if (response == nullptr || response->id != 0) return std::nullopt;
  const auto* error = std::get_if<Response::Error>(&response->res.kind);
  if (error == nullptr) return std::nullopt;
  return error->message;
}

std::string_view to_string(DenyReason reason) {
  switch (reason) {
    case DenyReason::NotPrivileged: return "NotPrivileged";
    case DenyReason::ProtocolMismatch: return "ProtocolMismatch";
    case DenyReason::Malformed: return "Malformed";
  }
  return "DenyReason(?)";
}

json::Read<DenyReason> read_deny_reason(const json::Value& v) { return kit::read_enum<DenyReason>(v, "DenyReason", 3); }

// ---- Request ---------------------------------------------------------------

namespace {

json::Read<Request::SendCommand> read_send_command(const json::Object& o) {
  PELLMORA_JTRY(device_uid, o.get_string("device_uid"));
  PELLMORA_JTRY(kind, o.get_unsigned<std::uint8_t>("kind"));
  return Request::SendCommand{std::move(device_uid), kind};
}

json::Read<Request::Enroll> read_enroll(const json::Object& o) {
  PELLMORA_JTRY(blob, o.get_string("blob"));
  return Request::Enroll{std::move(blob)};
}

json::Read<Request::SetConfig> read_set_config(const json::Object& o) {
  PELLMORA_JTRY(patch, kit::get_record<config::ConfigPatch>(o, "patch"));
  return Request::SetConfig{std::move(patch)};
}

json::Read<Request::TestSnmpTarget> read_test_snmp_target(const json::Object& o) {
  PELLMORA_JTRY(target, kit::get_record<config::SnmpTargetPatch>(o, "target"));
  PELLMORA_JTRY(based_on, o.get_string("based_on"));
  return Request::TestSnmpTarget{std::move(target), std::move(based_on)};
}

json::Read<std::uint64_t> read_episode(const json::Object& o) { return o.get_unsigned<std::uint64_t>("episode"); }

}  // namespace

json::Read<Request> Request::read(const json::Value& v) {
  PELLMORA_JTRY(o, json::Object::of(v, "enum Request"));
  PELLMORA_JTRY(index, kit::read_tag(o, "Request", TAGS));
  switch (index) {
    case 0: return as<Request>(Subscribe{});
    case 1: return as<Request>(GetSnapshot{});
    case 2: return as<Request>(GetServiceStatus{});
    case 3: return as<Request>(GetConfigRaw{});
    case 4: return as<Request>(read_send_command(o));
    case 5: return as<Request>(read_enroll(o));
    case 6: return as<Request>(GetConfigView{});
    case 7: return as<Request>(read_set_config(o));
    case 8: return as<Request>(read_test_snmp_target(o));
    case 9: {
      PELLMORA_JTRY(episode, read_episode(o));
      return as<Request>(ShutdownDefer{episode});
    }
    case 10: {
      PELLMORA_JTRY(episode, read_episode(o));
      return as<Request>(ShutdownIgnore{episode});
    }
    default: return as<Request>(GetShutdownNotice{});
  }
}

void Request::write(json::Writer& w) const {
  w.begin_object().field("t", tag());
  std::visit(
      [&w]<class K>(const K& k) {
        if constexpr (std::is_same_v<K, SendCommand>) {
          w.field("device_uid", k.device_uid).field("kind", k.kind);
        } else if constexpr (std::is_same_v<K, Enroll>) {
          w.field("blob", k.blob);
        } else if constexpr (std::is_same_v<K, SetConfig>) {
          w.key("patch");
          k.patch.write(w);
        } else if constexpr (std::is_same_v<K, TestSnmpTarget>) {
          w.key("target");
          k.target.write(w);
          w.field("based_on", k.based_on);
        } else if constexpr (std::is_same_v<K, ShutdownDefer> || std::is_same_v<K, ShutdownIgnore>) {
          w.field("episode", k.episode);
        }
      },
      kind);
  w.end_object();
}

std::string to_string(const Request& request) {
  return std::visit(
      [&request]<class K>(const K& k) -> std::string {
        kit::TextForm t(request.name());
        if constexpr (std::is_same_v<K, Request::SendCommand>) {
          t.text("device_uid", k.device_uid).number("kind", k.kind);
        } else if constexpr (std::is_same_v<K, Request::Enroll>) {
          t.raw("blob", "<redacted>");
        } else if constexpr (std::is_same_v<K, Request::SetConfig>) {
          t.raw("patch", config::to_string(k.patch));
        } else if constexpr (std::is_same_v<K, Request::TestSnmpTarget>) {
          t.raw("target", config::to_string(k.target)).text("based_on", k.based_on);
        } else if constexpr (std::is_same_v<K, Request::ShutdownDefer> || std::is_same_v<K, Request::ShutdownIgnore>) {
          t.number("episode", k.episode);
        }
        return t.str();
      },
      request.kind);
}

// ---- Response --------------------------------------------------------------

namespace {

json::Read<std::string> read_message(const json::Object& o) { return o.get_string("message"); }

json::Read<Response::ShutdownNotice> read_notice_answer(const json::Object& o) {
  PELLMORA_JTRY(notice, kit::opt_record<shutdown::ShutdownNotice>(o, "notice"));
  return Response::ShutdownNotice{std::move(notice)};
}

json::Read<Response::Denied> read_denied(const json::Object& o) {
  PELLMORA_JTRY(v, o.need_non_null("reason"));
  PELLMORA_JTRY(reason, read_deny_reason(*v));
  return Response::Denied{reason};
}

}  // namespace

json::Read<Response> Response::read(const json::Value& v) {
  PELLMORA_JTRY(o, json::Object::of(v, "enum Response"));
  PELLMORA_JTRY(index, kit::read_tag(o, "Response", TAGS));
  // Record-carrying kinds read the record from this same object; its readers
  // skip "t" like any key they do not know.
  switch (index) {
    case 0: return as<Response>(Ok{});
    case 1: {
      PELLMORA_JTRY(message, read_message(o));
      return as<Response>(OkWithWarning{std::move(message)});
    }
    case 2: return as<Response>(payload::SnapshotPayload::read(v));
    case 3: return as<Response>(payload::ServiceStatus::read(v));
    case 4: {
      PELLMORA_JTRY(text, o.get_string("json"));
      return as<Response>(ConfigRaw{std::move(text)});
    }
    case 5: return as<Response>(config::ConfigView::read(v));
    case 6: return as<Response>(config::SnmpProbeResult::read(v));
    case 7: return as<Response>(read_notice_answer(o));
    case 8: return as<Response>(read_denied(o));
    default: {
      PELLMORA_JTRY(message, read_message(o));
      return as<Response>(Error{std::move(message)});
    }
  }
}

void Response::write(json::Writer& w) const {
  w.begin_object().field("t", tag());
  std::visit(
      [&w]<class K>(const K& k) {
        if constexpr (std::is_same_v<K, OkWithWarning> || std::is_same_v<K, Error>) {
          w.field("message", k.message);
        } else if constexpr (std::is_same_v<K, ConfigRaw>) {
          w.field("json", k.json);
        } else if constexpr (std::is_same_v<K, ShutdownNotice>) {
          write_optional(w, "notice", k.notice);
        } else if constexpr (std::is_same_v<K, Denied>) {
          w.field("reason", kit::code(k.reason));
        } else if constexpr (!std::is_same_v<K, Ok>) {
          k.write_fields(w);
        }
      },
      kind);
  w.end_object();
}

std::string to_string(const Response& response) {
  return std::visit(
      [&response]<class K>(const K& k) -> std::string {
        kit::TextForm t(response.name());
        if constexpr (std::is_same_v<K, Response::OkWithWarning> || std::is_same_v<K, Response::Error>) {
          t.text("message", k.message);
        } else if constexpr (std::is_same_v<K, Response::ConfigRaw>) {
          t.text("json", k.json);
        } else if constexpr (std::is_same_v<K, Response::ShutdownNotice>) {
          t.raw("notice", k.notice ? shutdown::to_string(*k.notice) : "none");
        } else if constexpr (std::is_same_v<K, Response::Denied>) {
          t.raw("reason", to_string(k.reason));
        } else if constexpr (std::is_same_v<K, payload::SnapshotPayload> || std::is_same_v<K, payload::ServiceStatus>) {
          return std::string(response.name()) + "(" + payload::to_string(k) + ")";
        } else if constexpr (std::is_same_v<K, config::ConfigView> || std::is_same_v<K, config::SnmpProbeResult>) {
          return std::string(response.name()) + "(" + config::to_string(k) + ")";
        }
        return t.str();
      },
      response.kind);
}

// ---- ClientMessage ---------------------------------------------------------

json::Read<ClientMessage> ClientMessage::read(const json::Value& v) {
  PELLMORA_JTRY(o, json::Object::of(v, "enum ClientMessage"));
  PELLMORA_JTRY(index, kit::read_tag(o, "ClientMessage", TAGS));
  if (index == 0) {
    PELLMORA_JTRY(version, o.get_unsigned<std::uint32_t>("protocol_version"));
    return ClientMessage{Hello{version}};
  }
  PELLMORA_JTRY(id, o.get_unsigned<std::uint64_t>("id"));
  PELLMORA_JTRY(req, kit::get_record<message::Request>(o, "req"));
  return ClientMessage{Request{id, std::move(req)}};
}

void ClientMessage::write(json::Writer& w) const {
  w.begin_object().field("t", tag());
  if (const auto* hello = std::get_if<Hello>(&kind)) {
    w.field("protocol_version", hello->protocol_version);
  } else {
    const auto& r = std::get<Request>(kind);
    w.field("id", r.id).key("req");
    r.req.write(w);
  }
  w.end_object();
}

std::string to_string(const ClientMessage& m) {
  if (const auto* hello = std::get_if<ClientMessage::Hello>(&m.kind)) {
    return kit::TextForm("Hello").number("protocol_version", hello->protocol_version).str();
  }
  const auto& r = std::get<ClientMessage::Request>(m.kind);
  return kit::TextForm("Request").number("id", r.id).raw("req", to_string(r.req)).str();
}

// ---- ServerMessage ---------------------------------------------------------

json::Read<ServerMessage> ServerMessage::read(const json::Value& v) {
  PELLMORA_JTRY(o, json::Object::of(v, "enum ServerMessage"));
  PELLMORA_JTRY(index, kit::read_tag(o, "ServerMessage", TAGS));
  switch (index) {
    case 0: {
      PELLMORA_JTRY(version, o.get_unsigned<std::uint32_t>("protocol_version"));
      PELLMORA_JTRY(agent_version, o.get_string("agent_version"));
      PELLMORA_JTRY(privileged, o.get_bool("privileged"));
      return ServerMessage{Welcome{version, std::move(agent_version), privileged}};
    }
    case 1: {
      PELLMORA_JTRY(id, o.get_unsigned<std::uint64_t>("id"));
      PELLMORA_JTRY(res, kit::get_record<message::Response>(o, "res"));
      return ServerMessage{Response{id, std::move(res)}};
    }
    default: {
      PELLMORA_JTRY(push, kit::get_record<payload::Push>(o, "push"));
      return ServerMessage{Push{std::move(push)}};
    }
  }
}

void ServerMessage::write(json::Writer& w) const {
  w.begin_object().field("t", tag());
  std::visit(
      [&w]<class K>(const K& k) {
        if constexpr (std::is_same_v<K, Welcome>) {
          w.field("protocol_version", k.protocol_version)
              .field("agent_version", k.agent_version)
              .field("privileged", k.privileged);
        } else if constexpr (std::is_same_v<K, Response>) {
          w.field("id", k.id).key("res");
          k.res.write(w);
        } else {
          w.key("push");
          k.push.write(w);
        }
      },
      kind);
  w.end_object();
}

std::string to_string(const ServerMessage& m) {
  return std::visit(
      []<class K>(const K& k) -> std::string {
        if constexpr (std::is_same_v<K, ServerMessage::Welcome>) {
          return kit::TextForm("Welcome")
              .number("protocol_version", k.protocol_version)
              .text("agent_version", k.agent_version)
              .boolean("privileged", k.privileged)
              .str();
        } else if constexpr (std::is_same_v<K, ServerMessage::Response>) {
          return kit::TextForm("Response").number("id", k.id).raw("res", to_string(k.res)).str();
        } else {
          return kit::TextForm("Push").raw("push", payload::to_string(k.push)).str();
        }
      },
      m.kind);
}

}  // namespace pellmora_ipc::message
