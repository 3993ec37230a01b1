#include <pellmora_ipc/transport.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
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

// One non-blocking connect to `path`, checked for its owner.
std::expected<Channel, OpenError> connect_to(const asio::any_io_executor& executor, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return os_failure(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());

  // Non-blocking from the start: a connect to a listener whose backlog is full
  // then fails with EAGAIN instead of waiting for room.
  pellmora::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return os_failure(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return os_failure(errno);

  if (!server_owner_is_trusted(fd.get())) {
    return std::unexpected(OpenError{std::make_error_code(std::errc::permission_denied), UntrustedOwner{}});
  }

  Channel channel(executor);
  std::error_code ec;
  channel.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return os_failure(ec.value());
  fd.release();
  return channel;
}

}  // namespace

std::expected<Channel, OpenError> open_channel_at(const asio::any_io_executor& executor, const std::string& path) {
  // Every failure on the administrators' socket (closed to this account,
  // missing, stale, a stranger's) leaves the public socket to decide: its
  // answer is the one the caller reports.
  if (auto admin = connect_to(executor, admin_pipe_path(path))) return admin;
  return connect_to(executor, path);
}

}  // namespace pellmora_ipc::transport
