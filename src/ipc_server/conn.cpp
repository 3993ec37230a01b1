#include "ipc_server/conn.hpp"

#include <charconv>
#include <string_view>

#include "pellmora/log.hpp"
#include "pellmora_ipc/codec.hpp"

namespace pellmora_agent::ipc_server::conn {

namespace log = pellmora::log;
using pellmora_ipc::LineErrc;
using pellmora_ipc::message::ClientMessage;
using pellmora_ipc::message::DenyReason;
using pellmora_ipc::message::Response;

namespace {

constexpr std::string_view TARGET = "pellmora_agent::ipc_server::conn";

ServerMessage response(std::uint64_t id, Response res) {
  return ServerMessage{ServerMessage::Response{id, std::move(res)}};
}

Response denied(DenyReason reason) { return Response{Response::Denied{reason}}; }

Response error(std::string message) { return Response{Response::Error{std::move(message)}}; }

Response ok_or_error(const BackendOutcome& outcome) {
  if (!outcome) return error(outcome.error());
  return Response{Response::Ok{}};
}

Response ok_or_warning(const WarnedOutcome& outcome) {
  if (!outcome) return error(outcome.error());
  if (*outcome) return Response{Response::OkWithWarning{**outcome}};
  return Response{Response::Ok{}};
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

std::string redacted_for_log(const Request& request) {
  // Fixed, whatever the blob: the debug form must never be the path by which
  // an enrollment code reaches a log file.
  if (std::holds_alternative<Request::Enroll>(request.kind)) return "Enroll { blob: <redacted> }";
  return pellmora_ipc::message::to_string(request);
}

std::string read_error_text(const std::error_code& ec) {
  if (ec == LineErrc::line_too_long) return "ipc: line exceeds maximum length";
  return pellmora_ipc::io_error_text(ec);
}

bool is_invalid_data(const std::error_code& ec) {
  return ec == LineErrc::line_too_long || ec == LineErrc::invalid_utf8;
}

ServerMessage malformed_denial() { return response(0, denied(DenyReason::Malformed)); }

void log_handshake_timeout(const PeerIdentity& peer) {
  log::debug(TARGET, "ipc: handshake timed out", {{"who", peer.who}});
}

void log_unreadable_line(const PeerIdentity& peer, bool during_handshake, const std::error_code& ec) {
  log::warn(TARGET, during_handshake ? "ipc: overlong line during handshake" : "ipc: overlong line",
            {{"who", peer.who}, {"error", read_error_text(ec)}});
}

ServerMessage Session::welcome() const {
  return ServerMessage{ServerMessage::Welcome{pellmora_ipc::message::PROTOCOL_VERSION, agent_version_, peer_.privileged}};
}

std::optional<ServerMessage> Session::refuse_greeting(const std::string& line) const {
  const auto message = pellmora_ipc::codec::decode_line<ClientMessage>(line);
  if (message) {
    const auto* hello = std::get_if<ClientMessage::Hello>(&message->kind);
    if (hello && hello->protocol_version == pellmora_ipc::message::PROTOCOL_VERSION) return std::nullopt;
  }
  return response(0, denied(DenyReason::ProtocolMismatch));
}

void Session::note_lagged(std::uint64_t skipped) const {
  log::warn(TARGET, "ipc: subscriber lagged", {{"who", peer_.who}, {"skipped", static_cast<unsigned long long>(skipped)}});
}

asio::awaitable<Session::Answered> Session::answer_line_into(const std::string& line, std::string& out) {
  if (is_blank(line)) co_return Answered::Nothing;
  auto message = pellmora_ipc::codec::decode_line<ClientMessage>(line);
  std::optional<ServerMessage> answer;
  if (!message) {
    log::debug(TARGET, "ipc: malformed line", {{"who", peer_.who}, {"error", message.error().message()}});
    answer = malformed_denial();
  } else if (const auto* request = std::get_if<ClientMessage::Request>(&message->kind); !request) {
    answer = response(0, denied(DenyReason::ProtocolMismatch));  // a second hello
  } else if (auto kept = kept_answer(request->req)) {
    out.assign(R"({"t":"response","id":)");
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, request->id).ptr;
    out.append(digits, end);
    out.append(R"(,"res":)").append(*kept).append("}\n");
    co_return Answered::Line;
  } else {
    auto res = co_await answer_request(request->req);
    answer = response(request->id, std::move(res));
  }
  if (!pellmora_ipc::codec::encode_line_into(*answer, out)) co_return Answered::Unencodable;
  co_return Answered::Line;
}

std::shared_ptr<const std::string> Session::kept_answer(const Request& request) const {
  // The privilege gate stands in front of kept answers too.
  if (request.needs_privilege() && !peer_.privileged) return nullptr;
  return backend_->encoded_answer(request);
}

asio::awaitable<Response> Session::answer_request(const Request& request) {
  if (!request.needs_privilege() || peer_.privileged) co_return co_await dispatch(request);
  log::info(TARGET, "ipc: privileged request denied", {{"who", peer_.who}, {"req", redacted_for_log(request)}});
  if (const auto* command = std::get_if<Request::SendCommand>(&request.kind)) {
    co_await backend_->audit_denied_command(command->device_uid, command->kind);
  }
  co_return denied(DenyReason::NotPrivileged);
}

asio::awaitable<Response> Session::dispatch(const Request& request) {
  const auto& kind = request.kind;
  if (std::holds_alternative<Request::Subscribe>(kind)) {
    // A second subscribe keeps the receiver it has: its client would
    // otherwise lose the pushes queued for it.
    if (!subscription_) subscription_.emplace(backend_->subscribe_pushes());
    co_return Response{Response::Ok{}};
  }
  if (std::holds_alternative<Request::GetSnapshot>(kind)) {
    auto payload = co_await backend_->snapshot();
    co_return Response{std::move(payload)};
  }
  if (std::holds_alternative<Request::GetServiceStatus>(kind)) {
    auto status = co_await backend_->service_status();
    co_return Response{std::move(status)};
  }
  if (std::holds_alternative<Request::GetConfigRaw>(kind)) {
    auto text = co_await backend_->config_raw();
    co_return Response{Response::ConfigRaw{std::move(text)}};
  }
  if (const auto* k = std::get_if<Request::SendCommand>(&kind)) {
    const auto outcome = co_await backend_->send_command(k->device_uid, k->kind);
    co_return ok_or_error(outcome);
  }
  if (const auto* k = std::get_if<Request::Enroll>(&kind)) {
    const auto outcome = co_await backend_->enroll(k->blob);
    co_return ok_or_warning(outcome);
  }
  if (std::holds_alternative<Request::GetConfigView>(kind)) {
    auto view = co_await backend_->config_view();
    if (!view) co_return error(std::move(view.error()));
    co_return Response{std::move(*view)};
  }
  if (const auto* k = std::get_if<Request::SetConfig>(&kind)) {
    const auto outcome = co_await backend_->set_config(k->patch);
    co_return ok_or_warning(outcome);
  }
  if (const auto* k = std::get_if<Request::TestSnmpTarget>(&kind)) {
    auto probe = co_await backend_->test_snmp_target(k->target, k->based_on);
    if (!probe) co_return error(std::move(probe.error()));
    co_return Response{std::move(*probe)};
  }
  if (const auto* k = std::get_if<Request::ShutdownDefer>(&kind)) {
    const auto outcome = co_await backend_->answer_shutdown(k->episode, true);
    co_return ok_or_error(outcome);
  }
  if (const auto* k = std::get_if<Request::ShutdownIgnore>(&kind)) {
    const auto outcome = co_await backend_->answer_shutdown(k->episode, false);
    co_return ok_or_error(outcome);
  }
  // The last kind: the current shutdown notice.
  auto notice = co_await backend_->shutdown_notice();
  if (!notice) co_return error(std::move(notice.error()));
  co_return Response{Response::ShutdownNotice{std::move(*notice)}};
}

template asio::awaitable<std::error_code> handle_connection_with_timeout<UnixStream>(
    UnixStream, PeerIdentity, std::shared_ptr<IpcBackend>, std::string, std::chrono::steady_clock::duration);

}  // namespace pellmora_agent::ipc_server::conn
