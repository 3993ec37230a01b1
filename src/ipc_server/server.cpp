#include "server.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <config/config.hpp>
#include "answerers.hpp"
#include "conn.hpp"
#include "log_target.hpp"
#include <pellmora/async/spawn.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora/log.hpp>
#include <pellmora/log_fold.hpp>
#include <pellmora/version.hpp>
#include <pellmora_ipc/codec.hpp>
#include <pellmora_ipc/transport.hpp>

namespace pellmora_agent::ipc_server {

namespace log = pellmora::log;
namespace async = pellmora::async;

namespace {

// Runs one connection until it ends or the agent stops; the permit goes back
// when this returns, by whatever path.
asio::awaitable<void> connection_task(Accepted accepted, std::shared_ptr<IpcBackend> backend, std::string agent_version,
                                      async::CancellationToken cancel,
                                      std::chrono::steady_clock::duration handshake_timeout,
                                      ConnectionShares::Place place) {
  auto handler = conn::handle_connection_with_timeout(std::move(accepted.stream), std::move(accepted.peer),
                                                      std::move(backend), std::move(agent_version), handshake_timeout);
  const auto ended = co_await async::until_cancelled(cancel, std::move(handler));
  // Cancelled: the handler was abandoned and its stream closed; nothing to say.
  if (ended && *ended) log::debug(LOG_TARGET, "ipc: connection ended", {{"error", conn::read_error_text(*ended)}});
  place.release();
}

// Why a client was turned away; a user who holds its share is named. A user
// who keeps connecting while refused is folded: one line a minute per uid,
// across all its connections (for the full unprivileged share, across all
// uids).
void log_refusal(log::Fold& refusals, const PeerIdentity& peer, ConnectionShares::Refusal refusal, std::size_t limit) {
  const auto max = static_cast<unsigned long>(limit);
  const std::string uid = peer.uid ? std::to_string(*peer.uid) : std::string("unknown");
  // The full unprivileged share is every such account's refusal alike, folded
  // across uids: an account with a range of subordinate uids would otherwise
  // have its refusals written once per uid.
  const std::string key = refusal == ConnectionShares::Refusal::UnprivilegedShare
                              ? std::string("unprivileged share")
                              : uid + " " + std::to_string(static_cast<int>(refusal));
  // An unprivileged account can knock as often as it likes: its refusals get
  // no room kept in the log file.
  const log::Origin origin = peer.privileged ? log::Origin::Own : log::Origin::Peer;
  switch (refusal) {
    case ConnectionShares::Refusal::Full:
      refusals.emit(key, log::Level::Warn, LOG_TARGET, "ipc: connection cap reached; dropping client",
                    {{"who", peer.who}, {"max", max}}, origin);
      return;
    case ConnectionShares::Refusal::UnprivilegedShare:
      refusals.emit(key, log::Level::Warn, LOG_TARGET, "ipc: unprivileged connection share reached; dropping client",
                    {{"who", peer.who}, {"max", max}}, origin);
      return;
    case ConnectionShares::Refusal::UserShare:
      refusals.emit(key, log::Level::Warn, LOG_TARGET, "ipc: per-user connection share reached; dropping client",
                    {{"who", peer.who}, {"uid", uid}, {"max", max}}, origin);
      return;
  }
}

// A client turned away because whether its user is at the machine was not
// known in time (a slow account database): folded as the full share is,
// across uids, since every such user meets it alike.
void log_unanswered(log::Fold& refusals, const PeerIdentity& peer, std::chrono::steady_clock::duration waited) {
  const std::string uid = peer.uid ? std::to_string(*peer.uid) : std::string("unknown");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  refusals.emit("at the machine unknown", log::Level::Warn, LOG_TARGET,
                "ipc: unprivileged connection share reached and whether the user is at the machine was not known in "
                "time; dropping client",
                {{"who", peer.who}, {"uid", uid}, {"waited_ms", static_cast<long long>(ms)}}, log::Origin::Peer);
}

// Tells a turned-away client why, in one line, before its connection closes:
// an error answer to no request. The socket is new, so its buffer has room;
// a client that cannot take the line at once simply does not get it, and the
// accept loop never waits for one.
void tell_refusal(Stream& stream, ConnectionShares::Refusal refusal) {
  const pellmora_ipc::message::ServerMessage why{pellmora_ipc::message::ServerMessage::Response{
      0, pellmora_ipc::message::Response{
             pellmora_ipc::message::Response::Error{std::string(ConnectionShares::text_of(refusal))}}}};
  auto line = pellmora_ipc::codec::encode_line(why);
  if (!line) return;
  *line += '\n';
  [[maybe_unused]] const ssize_t sent =
      ::send(stream.native_handle(), line->data(), line->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

namespace {

// What the accept loops of one server share: the places and the folded lines.
struct Admission {
  explicit Admission(ConnectionLimits limits) : shares(limits) {}
  ConnectionShares shares;
  log::Fold refusals;
  std::shared_ptr<log::Fold> per_user_lines = std::make_shared<log::Fold>();
  log::Fold accept_failures;
};

asio::awaitable<void> accept_loop(IpcListener& listener, Admission& admission, std::shared_ptr<IpcBackend> backend,
                                  std::string agent_version, async::CancellationToken cancel, ServeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await async::until_cancelled(cancel, listener.accept());
    if (!next) break;
    auto& accepted = *next;
    if (!accepted) {
      const std::string error = conn::read_error_text(accepted.error());
      admission.accept_failures.emit(error, log::Level::Warn, LOG_TARGET, "ipc: accept failed", {{"error", error}});
      if (!co_await async::sleep_for(options.accept_pause, cancel)) break;
      continue;
    }
    auto place = admission.shares.try_take(accepted->peer);
    bool unanswered = false;
    if (!place && place.error() == ConnectionShares::Refusal::UnprivilegedShare && accepted->peer.uid &&
        accepted->peer.answerers) {
      // Other accounts fill the unprivileged share: a user at the machine
      // still comes in. Asked only now, off this thread, and for a moment
      // only: every connection after this one waits meanwhile.
      auto asking = accepted->peer.answerers->at_the_machine(*accepted->peer.uid);
      auto known = co_await async::with_timeout(std::move(asking), options.at_the_machine_wait);
      unanswered = !known;
      if (known && *known) place = admission.shares.try_take_at_the_machine(accepted->peer);
    }
    if (!place) {
      if (unanswered) {
        log_unanswered(admission.refusals, accepted->peer, options.at_the_machine_wait);
      } else {
        log_refusal(admission.refusals, accepted->peer, place.error(), admission.shares.limit_of(place.error()));
      }
      tell_refusal(accepted->stream, place.error());
      std::error_code ignored;
      accepted->stream.close(ignored);
      continue;
    }
    accepted->peer.per_user_lines = admission.per_user_lines;
    log::debug(LOG_TARGET, "ipc: client connected",
               {{"who", accepted->peer.who}, {"privileged", accepted->peer.privileged}});
    async::spawn_logged(executor,
                        connection_task(std::move(*accepted), backend, agent_version, cancel, options.handshake_timeout,
                                        std::move(*place)),
                        "ipc connection");
  }
}

}  // namespace

asio::awaitable<void> serve(std::shared_ptr<IpcListener> listener, std::shared_ptr<IpcBackend> backend,
                            std::string agent_version, async::CancellationToken cancel, ServeOptions options) {
  co_await serve_both(std::move(listener), nullptr, std::move(backend), std::move(agent_version), std::move(cancel),
                      options);
}

asio::awaitable<void> serve_both(std::shared_ptr<IpcListener> listener, std::shared_ptr<IpcListener> admin_listener,
                                 std::shared_ptr<IpcBackend> backend, std::string agent_version,
                                 async::CancellationToken cancel, ServeOptions options) {
  Admission admission(options.connections);
  if (listener && admin_listener) {
    using namespace asio::experimental::awaitable_operators;
    co_await (accept_loop(*listener, admission, backend, agent_version, cancel, options) &&
              accept_loop(*admin_listener, admission, backend, agent_version, cancel, options));
  } else if (listener || admin_listener) {
    co_await accept_loop(listener ? *listener : *admin_listener, admission, backend, agent_version, cancel, options);
  }
  log::info(LOG_TARGET, "ipc: shutdown requested; stopping listener");
  if (admin_listener) admin_listener->close();
  if (listener) listener->close();
}

ServerSettings default_server_settings() {
  return ServerSettings{pellmora_ipc::transport::pipe_path(), listener::find_admin_group(), ServeOptions{},
                        logind_answerers()};
}

bool spawn(const asio::any_io_executor& executor, const config::AgentConfig& config,
           std::shared_ptr<IpcBackend> backend, async::CancellationToken cancel) {
  if (!config.ipc_enabled) {
    log::info(LOG_TARGET, "ipc: disabled by configuration");
    return false;
  }
  return spawn_with(executor, true, std::move(backend), std::move(cancel), default_server_settings());
}

bool spawn_with(const asio::any_io_executor& executor, bool ipc_enabled, std::shared_ptr<IpcBackend> backend,
                async::CancellationToken cancel, ServerSettings settings) {
  if (!ipc_enabled) {
    log::info(LOG_TARGET, "ipc: disabled by configuration");
    return false;
  }
  // The public socket failing (its lock, its bind, its folder) never costs
  // the administrators' one: root and the administrators can still answer a
  // countdown. Only a path another agent serves is left to that agent whole.
  std::shared_ptr<IpcListener> listener;
  if (auto bound = UnixIpcListener::bind(executor, settings.path, settings.admin_group, settings.answerers)) {
    log::info(LOG_TARGET, "ipc: listening", {{"pipe", settings.path}});
    listener = std::move(*bound);
  } else {
    log::warn(LOG_TARGET, "ipc: pipe creation failed", {{"pipe", settings.path}, {"error", bound.error().render()}});
    if (bound.error().os_errno() == EADDRINUSE) return false;
  }
  // Any local account can fill the public socket's backlog with connections
  // it drops at once; root and the administrators then come in by their own
  // socket. Without it (a path too long, say) they share the public one.
  std::shared_ptr<IpcListener> admin_listener;
  const std::string admin_path = pellmora_ipc::transport::admin_pipe_path(settings.path);
  if (auto admin = UnixIpcListener::bind_admin(executor, admin_path, settings.admin_group, settings.answerers)) {
    admin_listener = std::move(*admin);
    if (!listener) {
      log::warn(LOG_TARGET, "ipc: only the administrators' socket is served", {{"pipe", admin_path}});
    }
  } else if (listener) {
    log::warn(LOG_TARGET, "ipc: administrators' socket creation failed; they share the public one",
              {{"pipe", admin_path}, {"error", admin.error().render()}});
  } else {
    log::warn(LOG_TARGET, "ipc: administrators' socket creation failed; the agent runs without a pipe",
              {{"pipe", admin_path}, {"error", admin.error().render()}});
    return false;
  }
  async::spawn_logged(executor,
                      serve_both(std::move(listener), std::move(admin_listener), std::move(backend),
                                 std::string(pellmora::BUILD_VERSION), std::move(cancel), settings.serve),
                      "ipc server");
  return true;
}

}  // namespace pellmora_agent::ipc_server
