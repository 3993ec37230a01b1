// The multi-threaded runtime an agent mode runs on (foreground `run` and
// `service run`): worker threads as many as the machine has cores, a watch on
// SIGINT and SIGTERM that cancels the agent's token, and a clean end that
// drops every task the agent left behind.
#pragma once

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "pellmora/async/fwd.hpp"
#include "pellmora/error.hpp"

namespace pellmora_agent::service {

class Runtime {
 public:
  // Starts the worker threads. Fails when not one can be started.
  static pellmora::Result<std::unique_ptr<Runtime>> create();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // On the first SIGINT or SIGTERM: `on_signal(signo)`, then `token` is
  // cancelled and the watch ends, so a later signal gets the default action
  // (a second Ctrl-C during a stuck stop still ends the process). Installed
  // at once, before this returns.
  void stop_on_signals(const pellmora::async::CancellationToken& token, std::function<void(int signo)> on_signal);

  // Runs `body` to completion, then stops the runtime and drops every task
  // still on it. Call once.
  pellmora::Status block_on(std::function<asio::awaitable<pellmora::Status>()> body);

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellmora_agent::service
