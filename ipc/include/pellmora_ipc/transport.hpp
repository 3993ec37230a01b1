// The client end of the agent's socket.
//
// `open_channel` connects to the agent's Unix socket and checks, before a
// single byte is sent, that the listening process runs as root: a socket of
// the same name that another local user created is refused.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>

namespace pellmora_ipc::transport {

// Where the agent listens: PELLMORA_PIPE when set (tests, development), else this.
inline constexpr std::string_view DEFAULT_PIPE_PATH = "/run/pellmora/pellmora.sock";
std::string pipe_path();
// The administrators' socket beside `pipe`: "<name>-admin.sock" for
// "<name>.sock", "<pipe>-admin" otherwise. Only root and the administrators'
// group may connect to it, so no other local account can crowd them out of
// the agent by filling the public socket's backlog.
std::string admin_pipe_path(std::string_view pipe);

// An open connection to the agent: an asynchronous byte stream with one owner.
using Channel = asio::local::stream_protocol::socket;

// The owner check's failure. Told apart from every other open failure by its
// type, never by its text.
struct UntrustedOwner {
  static constexpr std::string_view TEXT = "the pipe is not owned by a SYSTEM process; refusing to talk to it";
};

// Why a channel could not be opened: the operating system's failure, or a
// permission-denied failure that carries an UntrustedOwner.
struct OpenError {
  std::error_code code;
  std::optional<UntrustedOwner> untrusted;

  // The display text: UntrustedOwner's text, or "<strerror> (os error N)".
  std::string message() const;
};

// How long a connect waits for room in the agent's backlog before it fails
// with EAGAIN. Another local account can keep the public socket's backlog
// full by connecting and dropping in a loop; connectors that wait are let in
// one after another as the agent accepts, so a user still gets in.
inline constexpr std::chrono::milliseconds CONNECT_WAIT{2000};

// Connects once, without retrying: a missing or stale socket fails at once, a
// full backlog after waiting up to `wait` for room (the calling thread
// blocks meanwhile). The administrators' socket beside `path` is tried first;
// a caller it is closed to (or an agent without one) goes on to `path` itself.
std::expected<Channel, OpenError> open_channel(const asio::any_io_executor& executor);
std::expected<Channel, OpenError> open_channel_at(const asio::any_io_executor& executor, const std::string& path,
                                                  std::chrono::milliseconds wait = CONNECT_WAIT);

// True when the process that listens behind the connected socket runs as root.
// A failure to read its credentials counts as untrusted.
bool server_owner_is_trusted(int connected_fd);

// "<strerror> (os error N)", the display text of an operating-system failure.
std::string os_error_text(const std::error_code& code);

}  // namespace pellmora_ipc::transport
