// The agent's pipe server: the accept loop with its cap of live connections,
// one task per connection, and the start from the agent run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "ipc_backend.hpp"
#include "listener.hpp"
#include "shares.hpp"
#include <pellmora/async/cancellation.hpp>

namespace pellmora_agent::config {
struct AgentConfig;
}

namespace pellmora_agent::ipc_server {

struct ServeOptions {
  ConnectionLimits connections{};
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration accept_pause = std::chrono::milliseconds(200);  // after a failed accept
  // How long a new connection may wait to learn whether its user is at the
  // machine (the account database, utmp) while the others' share is full:
  // the accept loop waits with it, so a slow account database must not hold
  // every connection behind it.
  std::chrono::steady_clock::duration at_the_machine_wait = std::chrono::milliseconds(200);
};

// Admits clients until `cancel` fires, then closes the listener (which
// removes the socket file). A client beyond the cap, or beyond its share of it
// (shares.hpp), is closed at once without a word; every connection task ends
// with the token too.
asio::awaitable<void> serve(std::shared_ptr<IpcListener> listener, std::shared_ptr<IpcBackend> backend,
                            std::string agent_version, pellmora::async::CancellationToken cancel,
                            ServeOptions options = {});
// The same on the public socket and the administrators' one (either null: none),
// with one cap and one set of shares for both.
asio::awaitable<void> serve_both(std::shared_ptr<IpcListener> listener, std::shared_ptr<IpcListener> admin_listener,
                                 std::shared_ptr<IpcBackend> backend, std::string agent_version,
                                 pellmora::async::CancellationToken cancel, ServeOptions options = {});

struct ServerSettings {
  std::string path;                  // the socket's path
  std::optional<gid_t> admin_group;  // whose members are privileged besides root
  ServeOptions serve;
  // Who besides privileged peers may answer a countdown; null: nobody.
  std::shared_ptr<const CountdownAnswerers> answerers = nullptr;
};
// The settings of this machine: pipe_path() (PELLMORA_PIPE honoured), the
// administrators' group, and the users logind says are at the machine.
ServerSettings default_server_settings();

// Starts the pipe server on `executor` as a detached task, unless the
// configuration disables it or no socket can be set up; both are logged and
// the agent runs on without a pipe. A public socket that cannot be served
// (its lock, its bind) leaves the administrators' socket served alone, unless
// another agent serves the path. True when the server was started.
bool spawn(const asio::any_io_executor& executor, const config::AgentConfig& config,
           std::shared_ptr<IpcBackend> backend, pellmora::async::CancellationToken cancel);
bool spawn_with(const asio::any_io_executor& executor, bool ipc_enabled, std::shared_ptr<IpcBackend> backend,
                pellmora::async::CancellationToken cancel, ServerSettings settings);

}  // namespace pellmora_agent::ipc_server
