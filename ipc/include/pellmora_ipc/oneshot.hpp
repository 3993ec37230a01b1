// One complete conversation with the agent: open, greet, ask once, answer, close.
//
// The command line uses it for every client command; each call opens its own
// connection and always numbers its request 1.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "message.hpp"
#include "transport.hpp"

namespace pellmora_ipc::oneshot {

struct OneShotError {
  // Refused: the agent turned the connection away before greeting it (the
  // text is its sentence why).
  enum class Kind { Transport, UntrustedOwner, Protocol, Denied, AgentError, Refused };

  Kind kind = Kind::Transport;
  std::string text;                                             // Transport, Protocol, AgentError, Refused
  message::DenyReason reason = message::DenyReason::Malformed;  // Denied

  static OneShotError transport(std::string t) { return {Kind::Transport, std::move(t), {}}; }
  static OneShotError protocol(std::string t) { return {Kind::Protocol, std::move(t), {}}; }

  // The display text: the carried text, the owner check's sentence, or the refusal's name.
  std::string message() const;
  bool operator==(const OneShotError&) const = default;
};

using Outcome = std::expected<message::Response, OneShotError>;

inline constexpr std::chrono::seconds TIME_LIMIT{20};

// Opens the agent's socket and runs the exchange under the time limit, which
// starts once the socket is open and its owner accepted.
asio::awaitable<Outcome> request(message::Request req);
asio::awaitable<Outcome> request_on(transport::Channel channel, message::Request req);
asio::awaitable<Outcome> request_on_with_timeout(transport::Channel channel, message::Request req,
                                                 std::chrono::steady_clock::duration limit);
// The exchange itself, with no limit of its own.
asio::awaitable<Outcome> request_exchange(transport::Channel& channel, message::Request req);

OneShotError classify_open_error(const transport::OpenError& error);

}  // namespace pellmora_ipc::oneshot
