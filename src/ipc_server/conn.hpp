// The agent's side of one pipe connection: the greeting under a time limit,
// then one request after another answered through the backend, with the
// privileged kinds refused to unprivileged peers, and pushes forwarded to a
// client that subscribed, only ever between two answers.
//
// The handler works over any asio byte stream (the agent hands it a Unix
// socket; tests a socket pair). What does not depend on the stream (the
// privilege gate, the dispatch to the backend, the log texts) lives in
// conn.cpp; this header holds the reading and writing loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "ipc_backend.hpp"
#include "peer.hpp"
#include <pellmora/log_fold.hpp>
#include <pellmora/async/broadcast.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora_ipc/codec.hpp>
#include <pellmora_ipc/line_reader.hpp>
#include <pellmora_ipc/message.hpp>

namespace pellmora_agent::ipc_server::conn {

using pellmora_ipc::message::Request;
using pellmora_ipc::message::ServerMessage;
using PushReceiver = pellmora::async::broadcast::Receiver<pellmora_ipc::payload::Push>;

inline constexpr std::size_t MAX_LINE = 65536;
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{10};

// The text a request is logged with: its debug form, an enrollment's blob
// always replaced by <redacted> (it carries a one-time enrollment code).
std::string redacted_for_log(const Request& request);

// The display text of a read or write failure; the line cap's own wording for
// an overlong line.
std::string read_error_text(const std::error_code& ec);

// A read failure that the client caused with what it sent (an overlong line,
// bytes that are not UTF-8): answered with a Malformed denial, not an I/O error.
bool is_invalid_data(const std::error_code& ec);

// Who may make a request of each kind (conn.cpp states it beside each kind's
// answer).
enum class Access {
  Anyone,        // reads: every local user
  AtTheMachine,  // countdown answers: a privileged peer, or a user at the machine (answerers.hpp)
  Privileged,    // root, or a member of the administrators' group
};
Access access_of(const Request& request);

struct Serve;

// Everything of one connection that is not its stream.
class Session {
 public:
  Session(PeerIdentity peer, std::shared_ptr<IpcBackend> backend, std::string agent_version);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const PeerIdentity& peer() const { return peer_; }
  ServerMessage welcome() const;

  // What the first line gets: nullopt for a hello of this protocol version
  // (answer with welcome()), else the ProtocolMismatch denial.
  std::optional<ServerMessage> refuse_greeting(const std::string& line) const;

  // The answer to one line after the greeting, as one line with its line
  // feed written over `out`: exactly one message (a response, or a denial
  // under id 0); Nothing for a blank line; Unencodable when the answer holds a
  // text that is not UTF-8 (`out` then holds nothing to send). Answers the
  // backend keeps encoded are copied in as they are.
  enum class Answered { Nothing, Line, Unencodable };
  asio::awaitable<Answered> answer_line_into(const std::string& line, std::string& out);

  // Set after the first subscribe.
  PushReceiver* subscription() { return subscription_ ? &*subscription_ : nullptr; }
  // Logs a push channel's report that this connection fell behind.
  void note_lagged(std::uint64_t skipped) const;
  // The push channel is gone (the agent is going away): stop listening to it.
  void drop_subscription() { subscription_.reset(); }

 private:
  friend struct Serve;
  std::shared_ptr<const std::string> kept_answer(const Request& request) const;
  asio::awaitable<pellmora_ipc::message::Response> answer_request(const Request& request);
  asio::awaitable<pellmora_ipc::message::Response> answer_countdown(const Request& request);
  asio::awaitable<pellmora_ipc::message::Response> dispatch(const Request& request);

  PeerIdentity peer_;
  std::shared_ptr<IpcBackend> backend_;
  std::string agent_version_;
  std::optional<PushReceiver> subscription_;
  // A user who asks again and again for what it may not have, on one
  // connection or a new one each time, adds one line a minute to the log of
  // each kind, not one per request: the server's fold of per-user lines, or
  // one of this connection's own when it has none.
  std::shared_ptr<pellmora::log::Fold> user_lines_;
};

// The Malformed denial (id 0) that ends a connection after an unreadable line.
ServerMessage malformed_denial();
void log_handshake_timeout(const PeerIdentity& peer);
void log_unreadable_line(const PeerIdentity& peer, bool during_handshake, const std::error_code& ec);

namespace detail {

// What the main loop woke up for: a line is ready to be taken from the
// reader, or a push (or the channel's lag or closed report) arrived.
struct Woken {
  std::optional<pellmora::async::broadcast::RecvResult<pellmora_ipc::payload::Push>> push;
};

// A push the channel already holds, taken without waiting; none when the
// channel has nothing new. Pushes sent together (one per device after a
// reading) reach a subscriber in one turn of the loop this way: waiting for
// each one would start, and then cancel, a read of the socket per push.
inline std::optional<pellmora::async::broadcast::RecvResult<pellmora_ipc::payload::Push>> take_waiting_push(
    PushReceiver& pushes) {
  namespace broadcast = pellmora::async::broadcast;
  using Result = broadcast::RecvResult<pellmora_ipc::payload::Push>;
  auto got = pushes.try_recv();
  if (got) return Result(std::move(*got));
  if (const auto* lagged = std::get_if<broadcast::Lagged>(&got.error())) return Result(std::unexpected(*lagged));
  if (std::get<pellmora::async::TryRecvError>(got.error()) == pellmora::async::TryRecvError::closed)
    return Result(std::unexpected(pellmora::async::Closed{}));
  return std::nullopt;
}

// Waits for whichever comes first: the reader having a line to give, or the
// next push. The line side only waits (LineReader::wait_ready), so a push that
// wins the race costs no line; the push side is the kit's channel, which
// leaves its value in place when it loses.
template <class Reader>
asio::awaitable<Woken> wait_line_or_push(Reader& reader, PushReceiver& pushes) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  auto [order, line_error, push_error, push] =
      co_await ex::make_parallel_group(asio::co_spawn(executor, reader.wait_ready(), ex::deferred),
                                       asio::co_spawn(executor, pushes.recv(), ex::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (line_error) std::rethrow_exception(line_error);
    co_return Woken{};
  }
  if (push_error) std::rethrow_exception(push_error);
  co_return Woken{std::move(push)};
}

// Writes `line` (its line feed included) in one write. A line almost always
// fits the socket's buffer at once, so it is first written right here, without
// blocking: an asynchronous write that completes at once still posts its
// completion to the loop, which costs each answer a second turn of the loop
// (one more epoll_wait) and a suspension of this coroutine. Only what does not
// fit waits for the socket. (A stream that cannot be put in non-blocking mode,
// as in some tests, always takes the asynchronous path.)
template <class Stream>
asio::awaitable<std::error_code> write_line(Stream& stream, const std::string& out) {
  std::error_code ec;
  std::size_t done = 0;
  if constexpr (requires {
                  stream.non_blocking();
                  stream.write_some(asio::buffer(out), ec);
                }) {
    if (stream.non_blocking()) {
      done = stream.write_some(asio::buffer(out), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
      if (ec || done == out.size()) co_return ec;
    }
  }
  const std::size_t written =
      co_await asio::async_write(stream, asio::buffer(out) + done, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && done + written != out.size()) ec = make_error_code(pellmora_ipc::LineErrc::write_zero);
  co_return ec;
}

// Writes a message as one line in one write, encoded over `out` (the
// connection's own buffer, reused from one answer to the next); the error is
// the write's (or the encoder's).
template <class Stream>
asio::awaitable<std::error_code> write_msg(Stream& stream, const ServerMessage& message, std::string& out) {
  if (!pellmora_ipc::codec::encode_line_into(message, out))
    co_return make_error_code(pellmora_ipc::LineErrc::invalid_data);
  co_return co_await write_line(stream, out);
}

}  // namespace detail

using detail::write_line;
using detail::write_msg;

// One connection from its first line to its end. An empty error is a normal
// end (the client left, timed out, or was refused); otherwise the read or
// write failure that ended it. The stream is closed when this returns.
template <class Stream>
asio::awaitable<std::error_code> handle_connection_with_timeout(Stream stream, PeerIdentity peer,
                                                                std::shared_ptr<IpcBackend> backend,
                                                                std::string agent_version,
                                                                std::chrono::steady_clock::duration handshake_timeout) {
  Session session(std::move(peer), std::move(backend), std::move(agent_version));
  // Lets write_line write at once without ever blocking the loop.
  if constexpr (requires(std::error_code& ec) { stream.non_blocking(true, ec); }) {
    std::error_code ignored;  // without it, every write is simply asynchronous
    stream.non_blocking(true, ignored);
  }
  pellmora_ipc::LineReader<Stream> reader(stream, MAX_LINE);
  std::string out;

  // ---- greeting: only the wait for the first line is timed.
  const auto ready = co_await pellmora::async::with_timeout(reader.wait_ready(), handshake_timeout);
  if (!ready) {
    log_handshake_timeout(session.peer());
    co_return std::error_code{};
  }
  auto first = reader.try_next();
  if (!first->has_value()) {
    const std::error_code ec = first->error();
    if (!is_invalid_data(ec)) co_return ec;
    log_unreadable_line(session.peer(), true, ec);
    const ServerMessage denial = malformed_denial();
    co_await write_msg(stream, denial, out);  // the connection ends either way
    co_return std::error_code{};
  }
  if (!first->value()) co_return std::error_code{};  // left without a word
  if (auto refusal = session.refuse_greeting(*first->value())) {
    co_return co_await write_msg(stream, *refusal, out);
  }
  {
    const ServerMessage welcome = session.welcome();
    if (auto ec = co_await write_msg(stream, welcome, out)) co_return ec;
  }

  // ---- requests and pushes, one at a time.
  for (;;) {
    if (auto got = reader.try_next()) {
      if (!got->has_value()) {
        const std::error_code ec = got->error();
        if (!is_invalid_data(ec)) co_return ec;
        log_unreadable_line(session.peer(), false, ec);
        const ServerMessage denial = malformed_denial();
        co_await write_msg(stream, denial, out);
        co_return std::error_code{};
      }
      if (!got->value()) co_return std::error_code{};  // end of stream
      const std::string line = std::move(*got->value());
      const auto answered = co_await session.answer_line_into(line, out);
      if (answered == Session::Answered::Unencodable) co_return make_error_code(pellmora_ipc::LineErrc::invalid_data);
      if (answered == Session::Answered::Line) {
        if (auto ec = co_await write_line(stream, out)) co_return ec;
      }
      continue;
    }
    PushReceiver* pushes = session.subscription();
    if (!pushes) {
      co_await reader.wait_ready();
      continue;
    }
    auto woken = detail::Woken{detail::take_waiting_push(*pushes)};
    if (!woken.push) woken = co_await detail::wait_line_or_push(reader, *pushes);
    if (!woken.push) continue;  // a line is ready
    auto& push = *woken.push;
    if (push) {
      const ServerMessage message{ServerMessage::Push{std::move(*push)}};
      if (auto ec = co_await write_msg(stream, message, out)) co_return ec;
    } else if (const auto* lagged = std::get_if<pellmora::async::broadcast::Lagged>(&push.error())) {
      session.note_lagged(lagged->skipped);
    } else {
      session.drop_subscription();
    }
  }
}

// The agent serves Unix sockets only: the connection coroutine for that stream,
// the heaviest code generation of the pipe, is compiled once, in conn.cpp.
using UnixStream = asio::local::stream_protocol::socket;
extern template asio::awaitable<std::error_code> handle_connection_with_timeout<UnixStream>(
    UnixStream, PeerIdentity, std::shared_ptr<IpcBackend>, std::string, std::chrono::steady_clock::duration);

}  // namespace pellmora_agent::ipc_server::conn
