#include "conn.hpp"

#include <charconv>
#include <string_view>

#include "answerers.hpp"
#include "log_target.hpp"
#include <pellmora/log.hpp>
#include <pellmora/log_fold.hpp>
#include <pellmora_ipc/codec.hpp>

namespace pellmora_agent::ipc_server::conn {

namespace log = pellmora::log;
using pellmora_ipc::LineErrc;
using pellmora_ipc::message::ClientMessage;
using pellmora_ipc::message::DenyReason;
using pellmora_ipc::message::Response;

namespace {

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
  log::debug(LOG_TARGET, "ipc: handshake timed out", {{"who", peer.who}});
}

namespace {

// Who made a line happen: a privileged peer is the agent's own business, any
// other peer may repeat it at will.
log::Origin origin_of(const PeerIdentity& peer) { return peer.privileged ? log::Origin::Own : log::Origin::Peer; }

// The fold key of one kind of line from one user, whichever of its
// connections it came by.
std::string user_key(const PeerIdentity& peer, std::string_view message) {
  std::string key = peer.uid ? std::to_string(*peer.uid) : std::string("unknown");
  key += ' ';
  key += message;
  return key;
}

}  // namespace

void log_unreadable_line(const PeerIdentity& peer, bool during_handshake, const std::error_code& ec) {
  // The client gets the same Malformed denial for both faults; the log says
  // which one it was.
  std::string_view message;
  if (ec == LineErrc::invalid_utf8) {
    message = during_handshake ? "ipc: line not valid UTF-8 during handshake" : "ipc: line not valid UTF-8";
  } else {
    message = during_handshake ? "ipc: overlong line during handshake" : "ipc: overlong line";
  }
  if (peer.per_user_lines && peer.uid) {
    // One user reconnecting to send such lines again and again adds one
    // line a minute.
    peer.per_user_lines->emit(user_key(peer, message), log::Level::Warn, LOG_TARGET, message,
                              {{"who", peer.who}, {"error", read_error_text(ec)}}, origin_of(peer));
    return;
  }
  log::emit(log::Level::Warn, LOG_TARGET, message, {{"who", peer.who}, {"error", read_error_text(ec)}},
            origin_of(peer));
}

namespace {
constexpr std::string_view DENIED = "ipc: privileged request denied";
constexpr std::string_view COUNTDOWN_REFUSED = "ipc: countdown answer refused";
constexpr std::string_view COUNTDOWN_ANSWER = "ipc: countdown answer";
}  // namespace

Session::Session(PeerIdentity peer, std::shared_ptr<IpcBackend> backend, std::string agent_version)
    : peer_(std::move(peer)),
      backend_(std::move(backend)),
      agent_version_(std::move(agent_version)),
      user_lines_(peer_.per_user_lines ? peer_.per_user_lines : std::make_shared<log::Fold>()) {}

ServerMessage Session::welcome() const {
  return ServerMessage{
      ServerMessage::Welcome{pellmora_ipc::message::PROTOCOL_VERSION, agent_version_, peer_.privileged}};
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
  // A client that stops reading makes this line happen.
  log::emit(log::Level::Warn, LOG_TARGET, "ipc: subscriber lagged",
            {{"who", peer_.who}, {"skipped", static_cast<unsigned long long>(skipped)}}, origin_of(peer_));
}

asio::awaitable<Session::Answered> Session::answer_line_into(const std::string& line, std::string& out) {
  if (is_blank(line)) co_return Answered::Nothing;
  auto message = pellmora_ipc::codec::decode_line<ClientMessage>(line);
  std::optional<ServerMessage> answer;
  if (!message) {
    log::debug(LOG_TARGET, "ipc: malformed line", {{"who", peer_.who}, {"error", message.error().message()}});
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

// Each kind of request: who may make it, beside how it is answered. Access
// and dispatch visit every kind, so a kind added to Request without both of
// its lines here does not compile.
struct Serve {
  using Answer = asio::awaitable<Response>;

  // ---- reads: every local user
  static constexpr Access access(const Request::Subscribe&) { return Access::Anyone; }
  static Answer serve(Session& s, const Request::Subscribe&) {
    // A second subscribe keeps the receiver it has: its client would
    // otherwise lose the pushes queued for it.
    if (!s.subscription_) s.subscription_.emplace(s.backend_->subscribe_pushes());
    co_return Response{Response::Ok{}};
  }

  static constexpr Access access(const Request::GetSnapshot&) { return Access::Anyone; }
  static Answer serve(Session& s, const Request::GetSnapshot&) {
    auto payload = co_await s.backend_->snapshot();
    co_return Response{std::move(payload)};
  }

  static constexpr Access access(const Request::GetServiceStatus&) { return Access::Anyone; }
  static Answer serve(Session& s, const Request::GetServiceStatus&) {
    auto status = co_await s.backend_->service_status();
    co_return Response{std::move(status)};
  }

  static constexpr Access access(const Request::GetShutdownNotice&) { return Access::Anyone; }
  static Answer serve(Session& s, const Request::GetShutdownNotice&) {
    auto notice = co_await s.backend_->shutdown_notice();
    if (!notice) co_return error(std::move(notice.error()));
    co_return Response{Response::ShutdownNotice{std::move(*notice)}};
  }

  // ---- countdown answers: whoever is at the machine
  static constexpr Access access(const Request::ShutdownDefer&) { return Access::AtTheMachine; }
  static Answer serve(Session& s, const Request::ShutdownDefer& k) {
    const auto outcome = co_await s.backend_->answer_shutdown(k.episode, true);
    co_return ok_or_error(outcome);
  }

  static constexpr Access access(const Request::ShutdownIgnore&) { return Access::AtTheMachine; }
  static Answer serve(Session& s, const Request::ShutdownIgnore& k) {
    const auto outcome = co_await s.backend_->answer_shutdown(k.episode, false);
    co_return ok_or_error(outcome);
  }

  // ---- the configuration, the cloud and the UPS itself: privileged peers
  static constexpr Access access(const Request::GetConfigRaw&) { return Access::Privileged; }
  static Answer serve(Session& s, const Request::GetConfigRaw&) {
    auto text = co_await s.backend_->config_raw();
    co_return Response{Response::ConfigRaw{std::move(text)}};
  }

  static constexpr Access access(const Request::SendCommand&) { return Access::Privileged; }
  static Answer serve(Session& s, const Request::SendCommand& k) {
    const auto outcome = co_await s.backend_->send_command(k.device_uid, k.kind);
    co_return ok_or_error(outcome);
  }

  static constexpr Access access(const Request::Enroll&) { return Access::Privileged; }
  static Answer serve(Session& s, const Request::Enroll& k) {
    const auto outcome = co_await s.backend_->enroll(k.blob);
    co_return ok_or_warning(outcome);
  }

  static constexpr Access access(const Request::GetConfigView&) { return Access::Privileged; }
  static Answer serve(Session& s, const Request::GetConfigView&) {
    auto view = co_await s.backend_->config_view();
    if (!view) co_return error(std::move(view.error()));
    co_return Response{std::move(*view)};
  }

  static constexpr Access access(const Request::SetConfig&) { return Access::Privileged; }
  static Answer serve(Session& s, const Request::SetConfig& k) {
    const auto outcome = co_await s.backend_->set_config(k.patch);
    co_return ok_or_warning(outcome);
  }

  static constexpr Access access(const Request::TestSnmpTarget&) { return Access::Privileged; }
  static Answer serve(Session& s, const Request::TestSnmpTarget& k) {
    auto probe = co_await s.backend_->test_snmp_target(k.target, k.based_on);
    if (!probe) co_return error(std::move(probe.error()));
    co_return Response{std::move(*probe)};
  }
};

Access access_of(const Request& request) {
  return std::visit([](const auto& kind) { return Serve::access(kind); }, request.kind);
}

std::shared_ptr<const std::string> Session::kept_answer(const Request& request) const {
  // Only what every peer may read is kept; the gate stands in front of the rest.
  if (access_of(request) != Access::Anyone) return nullptr;
  return backend_->encoded_answer(request);
}

asio::awaitable<Response> Session::dispatch(const Request& request) {
  // The request outlives the answer's coroutine: it is awaited before the
  // line it came from is dropped.
  return std::visit([this](const auto& kind) { return Serve::serve(*this, kind); }, request.kind);
}

asio::awaitable<Response> Session::answer_request(const Request& request) {
  switch (access_of(request)) {
    case Access::Anyone: co_return co_await dispatch(request);
    case Access::AtTheMachine: co_return co_await answer_countdown(request);
    case Access::Privileged: break;
  }
  if (peer_.privileged) co_return co_await dispatch(request);
  user_lines_->emit(user_key(peer_, DENIED), log::Level::Info, LOG_TARGET, DENIED,
                    {{"who", peer_.who}, {"req", log::outside(redacted_for_log(request))}}, log::Origin::Peer);
  if (const auto* command = std::get_if<Request::SendCommand>(&request.kind)) {
    co_await backend_->audit_denied_command(command->device_uid, command->kind);
  }
  co_return denied(DenyReason::NotPrivileged);
}

asio::awaitable<Response> Session::answer_countdown(const Request& request) {
  // Postponing or ignoring a countdown keeps the machine running on its
  // battery: every answer is on record with who gave it.
  const std::string uid = peer_.uid ? std::to_string(*peer_.uid) : std::string("unknown");
  const std::string pid = peer_.pid ? std::to_string(*peer_.pid) : std::string("unknown");
  bool at_the_machine = false;
  if (!peer_.privileged && peer_.uid && peer_.answerers) {
    auto asking = peer_.answerers->at_the_machine(*peer_.uid);
    at_the_machine = co_await std::move(asking);
  }
  if (!peer_.privileged && !at_the_machine) {
    user_lines_->emit(
        user_key(peer_, COUNTDOWN_REFUSED), log::Level::Warn, COUNTDOWN_LOG_TARGET, COUNTDOWN_REFUSED,
        {{"who", peer_.who}, {"uid", uid}, {"pid", pid}, {"req", log::outside(redacted_for_log(request))}},
        log::Origin::Peer);
    co_return denied(DenyReason::NotPrivileged);
  }
  auto res = co_await dispatch(request);
  const auto* failed = std::get_if<Response::Error>(&res.kind);
  if (!failed || peer_.privileged) {
    log::info(COUNTDOWN_LOG_TARGET, COUNTDOWN_ANSWER,
              {{"who", peer_.who},
               {"uid", uid},
               {"pid", pid},
               {"req", redacted_for_log(request)},
               {"result", failed ? failed->message : std::string("ok")}});
    co_return res;
  }
  // An answer the countdown did not take (none open, another episode) changes
  // nothing, and a user at the machine may send it again and again: it is
  // folded and has no room kept, as a refusal.
  user_lines_->emit(user_key(peer_, COUNTDOWN_ANSWER), log::Level::Info, COUNTDOWN_LOG_TARGET, COUNTDOWN_ANSWER,
                    {{"who", peer_.who},
                     {"uid", uid},
                     {"pid", pid},
                     {"req", log::outside(redacted_for_log(request))},
                     {"result", log::outside(failed->message)}},
                    log::Origin::Peer);
  co_return res;
}

template asio::awaitable<std::error_code> handle_connection_with_timeout<UnixStream>(
    UnixStream, PeerIdentity, std::shared_ptr<IpcBackend>, std::string, std::chrono::steady_clock::duration);

}  // namespace pellmora_agent::ipc_server::conn
