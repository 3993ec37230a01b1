#include <pellmora_ipc/transport.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <pellmora/unique_fd.hpp>

namespace pellmora_ipc::transport {

namespace {

std::unexpected<OpenError> os_failure(int err) {
  return std::unexpected(OpenError{std::error_code(err, std::system_category()), std::nullopt});
}

}  // namespace

std::string pipe_path() {
  if (const char* p = std::getenv("PELLMORA_PIPE"); p != nullptr && *p != '\0') return p;
  return std::string(DEFAULT_PIPE_PATH);
}

std::string admin_pipe_path(std::string_view pipe) {
  constexpr std::string_view SUFFIX = ".sock";
  if (pipe.ends_with(SUFFIX)) {
    return std::string(pipe.substr(0, pipe.size() - SUFFIX.size())) + "-admin" + std::string(SUFFIX);
  }
  return std::string(pipe) + "-admin";
}

std::string os_error_text(const std::error_code& code) {
  if (code.category() != std::system_category() && code.category() != std::generic_category()) return code.message();
  return fmt::format("{} (os error {})", std::strerror(code.value()), code.value());
}

std::string OpenError::message() const {
  if (untrusted) return std::string(UntrustedOwner::TEXT);
  return os_error_text(code);
}

bool server_owner_is_trusted(int connected_fd) {
  // For a connected stream socket the kernel reports the credentials the
  // listening process had when it called listen().
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(connected_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == 0;
}

std::expected<Channel, OpenError> open_channel(const asio::any_io_executor& executor) {
  return open_channel_at(executor, pipe_path());
}

namespace {

// One connect to `path`, checked for its owner. A listener whose backlog is
// full makes it wait, up to `wait`, in the kernel's queue of connectors, which
// the agent's accepts wake one after another: a connect that gave up at once
// on EAGAIN would never get in while another account keeps the public
// socket's backlog full by connecting and dropping in a loop.
std::expected<Channel, OpenError> connect_to(const asio::any_io_executor& executor, const std::string& path,
                                             std::chrono::milliseconds wait) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return os_failure(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());

  pellmora::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return os_failure(errno);
  // A blocking connect to a Unix socket waits only for room in the backlog
  // (the connection is made as soon as it is queued), and no longer than the
  // send time-out. A signal cuts the wait short: it goes on for what is left.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    // A zero time-out would mean no limit: what is left is at least a microsecond.
    const auto micros = std::max<std::int64_t>(left.count(), 1);
    const timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return os_failure(errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    if (err == EINTR && left.count() > 0) continue;
    // The time-out ends the wait with EAGAIN, as a full backlog did at once.
    return os_failure(err);
  }
  const timeval none{};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);

  if (!server_owner_is_trusted(fd.get())) {
    return std::unexpected(OpenError{std::make_error_code(std::errc::permission_denied), UntrustedOwner{}});
  }
  // The channel's reads and writes never block the caller's loop.
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return os_failure(errno);

  Channel channel(executor);
  std::error_code ec;
  channel.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return os_failure(ec.value());
  fd.release();
  return channel;
}

}  // namespace

std::expected<Channel, OpenError> open_channel_at(const asio::any_io_executor& executor, const std::string& path,
                                                  std::chrono::milliseconds wait) {
  // Every failure on the administrators' socket (closed to this account,
  // missing, stale, a stranger's) leaves the public socket to decide: its
  // answer is the one the caller reports.
  if (auto admin = connect_to(executor, admin_pipe_path(path), wait)) return admin;
  return connect_to(executor, path, wait);
}

}  // namespace pellmora_ipc::transport
