// The runtime an agent mode runs on (foreground `run` and `service run`): one
// io_context driven by the calling thread alone, so every coroutine of the
// agent (the pipe server, the sampling loop, the supervisor) runs on that one
// thread and nothing of theirs is ever touched by two threads at once; two
// small pools beside it for blocking work that comes back to the agent's
// thread through pellmora::async::run_blocking (one for local protection
// alone, one for everything else: see Pools); a watch on
// SIGINT and SIGTERM that cancels the agent's token; and a clean end that drops
// every task the agent left behind.
#pragma once

#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <pellmora/async/fwd.hpp>
#include <pellmora/error.hpp>

namespace pellmora_agent::service {

// Where an agent's blocking work goes. Local protection (building the device
// source, the local loop's outbox writes, the power-off request) has a pool
// of its own: a download, an HTTPS call or the cloud loop's SQLite work that
// takes every thread of `blocking` never delays a reading or the power-off.
struct Pools {
  asio::any_io_executor blocking;
  asio::any_io_executor protection;
};

class Runtime {
 public:
  // Threads of the blocking pool: enough for a slow lookup beside a system program.
  static constexpr unsigned BLOCKING_THREADS = 2;
  // Threads of the protection pool: an outbox write beside the power-off request.
  static constexpr unsigned PROTECTION_THREADS = 2;

  // Builds the context and starts the blocking pool. Fails when the pool's
  // threads cannot be started.
  static pellmora::Result<std::unique_ptr<Runtime>> create();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Both pools, as the agent is handed them.
  Pools pools() const;

  // On the first SIGINT or SIGTERM: `on_signal(signo)`, then `token` is
  // cancelled and the watch ends, so a later signal gets the default action
  // (a second Ctrl-C during a stuck stop still ends the process). Installed
  // at once, before this returns.
  void stop_on_signals(const pellmora::async::CancellationToken& token, std::function<void(int signo)> on_signal);

  // Runs `body` on the calling thread to completion, then stops the runtime
  // and drops every task still on it. Call once.
  pellmora::Status block_on(std::function<asio::awaitable<pellmora::Status>()> body);

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellmora_agent::service
