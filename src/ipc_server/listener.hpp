// Where pipe connections come from: the listener interface the accept loop
// is written against, and its real form, a Unix stream socket that learns each
// client's identity from the kernel (SO_PEERCRED, SO_PEERGROUPS).
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "peer.hpp"
#include <pellmora/error.hpp>
#include <pellmora/unique_fd.hpp>

namespace pellmora_agent::ipc_server {

using Stream = asio::local::stream_protocol::socket;

struct Accepted {
  Stream stream;
  PeerIdentity peer;
};
using AcceptResult = std::expected<Accepted, std::error_code>;

class IpcListener {
 public:
  virtual ~IpcListener() = default;
  // The next client with its identity. Called by one accept loop, one call at a time.
  virtual asio::awaitable<AcceptResult> accept() = 0;
  // Stops listening. After a clean stop no client finds the pipe.
  virtual void close() = 0;

 protected:
  IpcListener() = default;
  IpcListener(const IpcListener&) = default;
  IpcListener& operator=(const IpcListener&) = default;
};

namespace listener {

// What the kernel says about the process at the other end of a socket.
struct Credentials {
  pid_t pid = 0;
  uid_t uid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

pellmora::Result<Credentials> read_peer_credentials(int fd);

// The agent's administrators' group (platform::ADMIN_GROUP); none while the
// machine does not have it, and then only root is privileged. The sudo, wheel
// and admin groups grant nothing.
std::optional<gid_t> find_admin_group();

// "pid=<pid>", privileged when root or in the admin group. Credentials that
// could not be read give an unprivileged "named-pipe client" and a warning.
PeerIdentity identify(const pellmora::Result<Credentials>& credentials, std::optional<gid_t> admin_group);

}  // namespace listener

// Connections the kernel queues for the agent before it accepts them. Any
// local account can keep the public socket's queue full by connecting and
// dropping in a loop; a client then waits for room (transport::CONNECT_WAIT)
// and, once queued, behind every connection ahead of it. A short queue keeps
// that second wait to a moment however fast the flood: with thousands queued
// a desktop user waited seconds for the agent to go through them.
inline constexpr int LISTEN_BACKLOG = 64;

class UnixIpcListener final : public IpcListener {
 public:
  // Listens on `path`: creates its folder (0755) when missing, replaces a
  // stale socket that nobody answers on, and fails when another process
  // serves the path already. One agent per path: the lock file
  // "<path>.lock" beside the socket is held while listening, and another
  // holder is named by its pid. The socket is open to every local user (0666);
  // what a client may do is decided per request from its credentials.
  // `admin_group` nullopt: members of no group are privileged, only root.
  // `answerers` goes to every peer (null: no unprivileged peer may answer a
  // countdown).
  static pellmora::Result<std::unique_ptr<UnixIpcListener>> bind(
      const asio::any_io_executor& executor, const std::string& path, std::optional<gid_t> admin_group,
      std::shared_ptr<const CountdownAnswerers> answerers = nullptr);
  // The same on the administrators' socket beside it: only root and the
  // members of `admin_group` may connect (0660, that group; 0600 without
  // one), so no other account can fill its backlog and keep them out.
  // Peers are still judged by their credentials, not by the socket they chose.
  static pellmora::Result<std::unique_ptr<UnixIpcListener>> bind_admin(
      const asio::any_io_executor& executor, const std::string& path, std::optional<gid_t> admin_group,
      std::shared_ptr<const CountdownAnswerers> answerers = nullptr);
  ~UnixIpcListener() override;

  asio::awaitable<AcceptResult> accept() override;
  // Closes the socket and removes its file, unless another listener has
  // replaced that file since.
  void close() override;

  const std::string& path() const { return path_; }

 private:
  static pellmora::Result<std::unique_ptr<UnixIpcListener>> bind_with_mode(
      const asio::any_io_executor& executor, const std::string& path, std::optional<gid_t> admin_group,
      std::shared_ptr<const CountdownAnswerers> answerers, bool admin_only);
  UnixIpcListener(asio::local::stream_protocol::acceptor acceptor, std::string path, std::optional<gid_t> admin_group,
                  std::shared_ptr<const CountdownAnswerers> answerers, dev_t dev, ino_t ino, pellmora::UniqueFd lock);

  asio::local::stream_protocol::acceptor acceptor_;
  std::string path_;
  std::optional<gid_t> admin_group_;
  std::shared_ptr<const CountdownAnswerers> answerers_;
  dev_t dev_;
  ino_t ino_;
  pellmora::UniqueFd lock_;  // on "<path>.lock", held while listening
  bool closed_ = false;
};

}  // namespace pellmora_agent::ipc_server
