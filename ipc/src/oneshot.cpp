#include <pellmora_ipc/oneshot.hpp>

#include <fmt/format.h>

#include <pellmora/async/time.hpp>
#include <pellmora_ipc/codec.hpp>
#include <pellmora_ipc/line_reader.hpp>
#include <pellmora_ipc/line_writer.hpp>

namespace pellmora_ipc::oneshot {

namespace {

using message::ClientMessage;
using message::ServerMessage;

// The agent is trusted by now (owner check), but a reader stays bounded anyway.
constexpr std::size_t MAX_ANSWER_LINE = 16 * 1024 * 1024;

constexpr std::string_view CLOSED_CHANNEL = "the service closed the channel";
constexpr std::string_view CLOSED_UNANSWERED = "the service closed without answering";
constexpr std::string_view TOO_LATE = "the agent did not answer within the expected time";
constexpr std::string_view NO_GREETING = "no greeting from the service";

Outcome answer_of(message::Response res) {
  if (auto* denied = std::get_if<message::Response::Denied>(&res.kind)) {
    return std::unexpected(OneShotError{OneShotError::Kind::Denied, {}, denied->reason});
  }
  if (auto* error = std::get_if<message::Response::Error>(&res.kind)) {
    return std::unexpected(OneShotError{OneShotError::Kind::AgentError, error->message, {}});
  }
  return res;
}

}  // namespace

std::string OneShotError::message() const {
  switch (kind) {
    case Kind::UntrustedOwner: return std::string(transport::UntrustedOwner::TEXT);
    case Kind::Denied: return std::string(message::to_string(reason));
    default: return text;
  }
}

OneShotError classify_open_error(const transport::OpenError& error) {
  if (error.untrusted) return {OneShotError::Kind::UntrustedOwner, {}, {}};
  return OneShotError::transport(error.message());
}

asio::awaitable<Outcome> request(message::Request req) {
  auto channel = transport::open_channel(co_await asio::this_coro::executor);
  if (!channel) co_return std::unexpected(classify_open_error(channel.error()));
  co_return co_await request_on(std::move(*channel), std::move(req));
}

asio::awaitable<Outcome> request_on(transport::Channel channel, message::Request req) {
  co_return co_await request_on_with_timeout(std::move(channel), std::move(req), TIME_LIMIT);
}

asio::awaitable<Outcome> request_on_with_timeout(transport::Channel channel, message::Request req,
                                                 std::chrono::steady_clock::duration limit) {
  auto got = co_await pellmora::async::with_timeout(request_exchange(channel, std::move(req)), limit);
  // Dropping the channel here closes the socket, whatever the outcome.
  if (!got) co_return std::unexpected(OneShotError::transport(std::string(TOO_LATE)));
  co_return std::move(*got);
}

asio::awaitable<Outcome> request_exchange(transport::Channel& channel, message::Request req) {
  LineReader reader(channel, MAX_ANSWER_LINE);

  const ClientMessage hello{ClientMessage::Hello{}};
  // An agent that turns the connection away writes why and closes at once,
  // perhaps before the greeting arrives: its line is read even when sending
  // the greeting failed.
  const auto unsent = co_await send_message(channel, hello);

  auto first = co_await reader.next();
  if (!first) co_return std::unexpected(OneShotError::transport(io_error_text(unsent ? unsent : first.error())));
  if (!*first) {
    co_return std::unexpected(OneShotError::transport(unsent ? io_error_text(unsent) : std::string(CLOSED_CHANNEL)));
  }
  auto greeting = codec::decode_line<ServerMessage>(**first);
  if (greeting) {
    if (auto why = message::refusal_of(*greeting)) {
      co_return std::unexpected(OneShotError{OneShotError::Kind::Refused, std::move(*why), {}});
    }
  }
  if (unsent) co_return std::unexpected(OneShotError::transport(io_error_text(unsent)));
  const auto* welcome = greeting ? std::get_if<ServerMessage::Welcome>(&greeting->kind) : nullptr;
  if (welcome == nullptr) co_return std::unexpected(OneShotError::protocol(std::string(NO_GREETING)));
  if (welcome->protocol_version != message::PROTOCOL_VERSION) {
    co_return std::unexpected(
        OneShotError::protocol(fmt::format("the service speaks protocol version {}, this program speaks {}",
                                           welcome->protocol_version, message::PROTOCOL_VERSION)));
  }

  const ClientMessage ask{ClientMessage::Request{1, std::move(req)}};
  if (auto ec = co_await send_message(channel, ask)) {
    if (ec == make_error_code(LineErrc::invalid_data))
      co_return std::unexpected(OneShotError::protocol(io_error_text(ec)));
    co_return std::unexpected(OneShotError::transport(io_error_text(ec)));
  }

  for (;;) {
    auto line = co_await reader.next();
    if (!line) co_return std::unexpected(OneShotError::transport(io_error_text(line.error())));
    if (!*line) co_return std::unexpected(OneShotError::transport(std::string(CLOSED_UNANSWERED)));
    auto decoded = codec::decode_line<ServerMessage>(**line);
    if (!decoded) co_return std::unexpected(OneShotError::protocol(decoded.error().message()));
    auto* response = std::get_if<ServerMessage::Response>(&decoded->kind);
    // Greetings, pushes and answers to somebody else's ids are passed over.
    if (response == nullptr || (response->id != 1 && response->id != 0)) continue;
    co_return answer_of(std::move(response->res));
  }
}

}  // namespace pellmora_ipc::oneshot
