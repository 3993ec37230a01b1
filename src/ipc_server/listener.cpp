#include "listener.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "log_target.hpp"
#include <pellmora/log.hpp>
#include <pellmora/unique_fd.hpp>
#include <platform/accounts.hpp>
#include <platform/lock_file.hpp>

namespace pellmora_agent::ipc_server {

namespace log = pellmora::log;
using pellmora::fail;
using pellmora::fail_errno;

namespace {

constexpr std::string_view UNKNOWN_PEER = "named-pipe client";

// The agent starts other programs (systemctl, the installer): none of them may
// inherit the listening socket, or it would keep the path "served" after the
// agent is gone and the next agent would refuse to start.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }
// Creates the socket's folder when it is missing and opens it. Only a folder
// we created is given its mode: an existing one belongs to whoever set it up.
pellmora::Result<pellmora::UniqueFd> open_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto status = std::filesystem::status(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail_errno("examining " + folder.string(), ec.value());
  if (!ec && !std::filesystem::is_directory(status)) return fail(folder.string() + " is not a folder", ENOTDIR);
  const bool made = ec && std::filesystem::create_directories(folder, ec);
  if (ec) return fail_errno("creating " + folder.string(), ec.value());
  // The descriptor a stale socket is examined and removed by; a folder we
  // made is opened for its mode too.
  pellmora::UniqueFd fd(::open(folder.c_str(), (made ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail_errno("opening " + folder.string(), errno);
  struct stat st{};
  if (made && (::fstat(fd.get(), &st) != 0 || (st.st_uid == ::geteuid() && ::fchmod(fd.get(), 0755) != 0))) {
    return fail_errno("setting the mode of " + folder.string(), errno);
  }
  return fd;
}

// One agent per socket path, as per data folder: an exclusive lock on a file
// beside the socket, held as long as the listener. It is taken before a
// socket found at the path is judged: two agents started at once would
// otherwise each take the other's socket, bound but not yet listening, for
// one a crashed agent left, and both listen. No other account can hold it
// (platform/lock_file.hpp).
pellmora::Result<pellmora::UniqueFd> lock_socket_path(int folder, const std::string& name, const std::string& path) {
  const platform::lock_file::Guarded guarded{
      .locks = "the socket " + path, .keeps = "the agent from serving it", .withheld = path + " is not served"};
  PELLMORA_TRY(claim, platform::lock_file::take(folder, name + ".lock", path + ".lock", guarded));
  if (!claim.held()) {
    return fail("another agent is already listening on " + path + " (pellmora-agent, pid " +
                    (claim.holder ? std::to_string(*claim.holder) : std::string("unknown")) + ")",
                EADDRINUSE);
  }
  return std::move(claim.fd);
}

// The path is taken. A socket nobody answers on is what a crashed agent
// leaves behind, and is removed; a socket that answers belongs to a running
// agent; anything else at the path is not ours to delete.
pellmora::Status clear_stale_socket(int folder, const std::string& name, const std::string& path) {
  struct stat st{};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};  // gone in the meantime
    return fail_errno("examining " + path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return fail(path + " exists and is not a socket", EEXIST);

  const pellmora::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0) return fail_errno("probing " + path, errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  // Non-blocking: a live agent whose backlog is full answers EAGAIN instead of making us wait.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EAGAIN ||
      errno == EINPROGRESS) {
    return fail("another agent is already listening on " + path, EADDRINUSE);
  }
  if (errno != ECONNREFUSED) return fail_errno("probing " + path, errno);
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail_errno("removing the stale socket " + path, errno);
  }
  log::info(LISTENER_LOG_TARGET, "ipc: replaced stale socket", {{"path", path}});
  return {};
}

// Binds `fd` at `path` from a thread of its own, whose umask is its own
// (unshare(CLONE_FS)), so no other thread's files are touched by it: the
// socket file is born with `mode` (the kernel gives it the mode of the
// socket's descriptor less the umask). Nothing is changed later through the
// path, where another account with write access to the folder could have put
// something else by then (a link to a file of root's). No credential of the
// process changes: a change of even one thread's file-system group would
// make the whole process undumpable, and then no other agent of root's with
// the service's capabilities could see which lock it holds.
pellmora::Status bind_as(int fd, const std::string& path, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return fail_errno("setting the mode of a socket", errno);
  pellmora::Status bound;
  std::thread binder([&] {
    if (::unshare(CLONE_FS) != 0) {
      bound = fail_errno("binding " + path + ": a umask of its own", errno);
      return;
    }
    ::umask(0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      bound = fail_errno("binding " + path, errno);
    }
  });
  binder.join();
  return bound;
}

// The socket file just bound, opened without following a link and held by
// its descriptor: what is checked and given `group` (it was born with the
// account's group, or the folder's) is that very file. It listens only
// after that, so nobody connects to it before it has its group.
pellmora::Result<struct stat> settle_socket_file(int folder, const std::string& name, const std::string& path,
                                                 std::optional<gid_t> group) {
  const pellmora::UniqueFd file(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!file.valid() || ::fstat(file.get(), &st) != 0) return fail_errno("examining " + path, errno);
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(path + " was replaced by something else while it was made", EEXIST);
  }
  if (group && st.st_gid != *group) {
    if (::fchownat(file.get(), "", static_cast<uid_t>(-1), *group, AT_EMPTY_PATH) != 0 ||
        ::fstat(file.get(), &st) != 0) {
      const int err = errno;
      ::unlinkat(folder, name.c_str(), 0);
      return fail_errno("setting the group of " + path, err);
    }
  }
  return st;
}

}  // namespace

namespace listener {

pellmora::Result<Credentials> read_peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail_errno("SO_PEERCRED", errno);
  Credentials out{cred.pid, cred.uid, {}};
  out.groups.resize(16);
  for (;;) {
    socklen_t glen = static_cast<socklen_t>(out.groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, out.groups.data(), &glen) == 0) {
      out.groups.resize(glen / sizeof(gid_t));
      return out;
    }
    // ERANGE tells how much room the list needs.
    if (errno != ERANGE || glen <= out.groups.size() * sizeof(gid_t)) return fail_errno("SO_PEERGROUPS", errno);
    out.groups.resize(glen / sizeof(gid_t));
  }
}

std::optional<gid_t> find_admin_group() { return platform::find_group(platform::ADMIN_GROUP); }

PeerIdentity identify(const pellmora::Result<Credentials>& credentials, std::optional<gid_t> admin_group) {
  if (!credentials) {
    log::warn(LISTENER_LOG_TARGET, "ipc: impersonation failed, treating client as unprivileged",
              {{"error", credentials.error().render()}});
    return PeerIdentity{std::string(UNKNOWN_PEER), false};
  }
  const auto& groups = credentials->groups;
  const bool admin = admin_group && std::find(groups.begin(), groups.end(), *admin_group) != groups.end();
  return PeerIdentity{"pid=" + std::to_string(credentials->pid), credentials->uid == 0 || admin, credentials->uid,
                      credentials->pid};
}

}  // namespace listener

UnixIpcListener::UnixIpcListener(asio::local::stream_protocol::acceptor acceptor, std::string path,
                                 std::optional<gid_t> admin_group, std::shared_ptr<const CountdownAnswerers> answerers,
                                 dev_t dev, ino_t ino, pellmora::UniqueFd lock)
    : acceptor_(std::move(acceptor)),
      path_(std::move(path)),
      admin_group_(admin_group),
      answerers_(std::move(answerers)),
      dev_(dev),
      ino_(ino),
      lock_(std::move(lock)) {}

UnixIpcListener::~UnixIpcListener() { close(); }

pellmora::Result<std::unique_ptr<UnixIpcListener>> UnixIpcListener::bind(
    const asio::any_io_executor& executor, const std::string& path, std::optional<gid_t> admin_group,
    std::shared_ptr<const CountdownAnswerers> answerers) {
  return bind_with_mode(executor, path, admin_group, std::move(answerers), false);
}

pellmora::Result<std::unique_ptr<UnixIpcListener>> UnixIpcListener::bind_admin(
    const asio::any_io_executor& executor, const std::string& path, std::optional<gid_t> admin_group,
    std::shared_ptr<const CountdownAnswerers> answerers) {
  return bind_with_mode(executor, path, admin_group, std::move(answerers), true);
}

pellmora::Result<std::unique_ptr<UnixIpcListener>> UnixIpcListener::bind_with_mode(
    const asio::any_io_executor& executor, const std::string& path, std::optional<gid_t> admin_group,
    std::shared_ptr<const CountdownAnswerers> answerers, bool admin_only) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path))
    return fail("socket path too long: " + path, ENAMETOOLONG);
  const std::filesystem::path where(path);
  const std::string name = where.filename().string();
  if (name.empty() || name == "." || name == "..") return fail("no socket name in " + path, EINVAL);
  const auto folder_path = where.parent_path().empty() ? std::filesystem::path(".") : where.parent_path();
  auto folder = open_folder(folder_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto lock = lock_socket_path(folder->get(), name, path);
  if (!lock) return std::unexpected(std::move(lock.error()));

  asio::local::stream_protocol::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (ec) return fail_errno("opening a socket", ec.value());
  set_cloexec(acceptor.native_handle());

  // On the public socket every local user may connect; privilege is decided
  // per request. Connecting needs write access to the socket file, so the
  // administrators' socket is closed to everyone else by its mode, which it
  // has from its creation on, and its group, given before it listens.
  const std::optional<gid_t> group = admin_only ? admin_group : std::nullopt;
  const mode_t mode = !admin_only ? 0666 : group ? 0660 : 0600;
  auto bound = bind_as(acceptor.native_handle(), path, mode);
  if (!bound && bound.error().os_errno() == EADDRINUSE) {
    if (auto cleared = clear_stale_socket(folder->get(), name, path); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    bound = bind_as(acceptor.native_handle(), path, mode);
    if (!bound && bound.error().os_errno() == EADDRINUSE) {
      return fail("another agent is already listening on " + path, EADDRINUSE);
    }
  }
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto settled = settle_socket_file(folder->get(), name, path, group);
  if (!settled) return std::unexpected(std::move(settled.error()));
  const struct stat st = *settled;
  acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) {
    ::unlinkat(folder->get(), name.c_str(), 0);
    return fail_errno("listening on " + path, ec.value());
  }
  return std::unique_ptr<UnixIpcListener>(new UnixIpcListener(
      std::move(acceptor), path, admin_group, std::move(answerers), st.st_dev, st.st_ino, std::move(*lock)));
}

asio::awaitable<AcceptResult> UnixIpcListener::accept() {
  std::error_code ec;
  Stream stream = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  set_cloexec(stream.native_handle());
  const auto credentials = listener::read_peer_credentials(stream.native_handle());
  PeerIdentity peer = listener::identify(credentials, admin_group_);
  peer.answerers = answerers_;
  co_return Accepted{std::move(stream), std::move(peer)};
}

void UnixIpcListener::close() {
  if (closed_) return;
  closed_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  // Remove the file only while it is still the one we bound: a newer agent
  // may have replaced a path it found stale.
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  // The path is free for the next agent only once its socket is gone.
  lock_.reset();
}

}  // namespace pellmora_agent::ipc_server
