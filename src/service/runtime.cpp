#include "runtime.hpp"

#include <csignal>
#include <exception>
#include <optional>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>

#include <pellmora/async/cancellation.hpp>
#include <pellmora/async/pool.hpp>

namespace pellmora_agent::service {

struct Runtime::Impl {
  // One thread runs this context: the hint lets asio skip what only several
  // threads in run() would need. Other threads (the USB reader, the pool) may
  // still post to it.
  asio::io_context io{1};
  // Keeps run() going while the agent only waits on other threads (a USB
  // reader, a blocking job) and has nothing queued here.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<asio::thread_pool> blocking;
  std::optional<asio::thread_pool> protection;
  std::optional<asio::signal_set> signals;

  void stop_blocking() {
    // Queued work is dropped; a job already running ends first (a command
    // runner's own time limit bounds it). Nothing here waits for an installer:
    // its watcher is a thread of its own that is never joined.
    for (auto* pool : {&blocking, &protection}) {
      if (!*pool) continue;
      (*pool)->stop();
      (*pool)->join();
      pool->reset();
    }
  }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
  if (impl_) impl_->stop_blocking();
}

pellmora::Result<std::unique_ptr<Runtime>> Runtime::create() {
  auto impl = std::make_unique<Impl>();
  try {
    // SIGINT and SIGTERM must reach the agent's thread, not a parked worker.
    const pellmora::async::StopSignalsBlocked quiet;
    impl->blocking.emplace(BLOCKING_THREADS);
    impl->protection.emplace(PROTECTION_THREADS);
  } catch (const std::system_error& e) {
    return pellmora::fail(e.code().message(), e.code().value());
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

Pools Runtime::pools() const { return {impl_->blocking->get_executor(), impl_->protection->get_executor()}; }

void Runtime::stop_on_signals(const pellmora::async::CancellationToken& token, std::function<void(int)> on_signal) {
  impl_->signals.emplace(impl_->io, SIGINT, SIGTERM);
  impl_->signals->async_wait([this, token, on_signal = std::move(on_signal)](std::error_code ec, int signo) {
    if (ec) return;
    on_signal(signo);
    // Removing the handlers restores the default action for the next signal.
    std::error_code ignored;
    impl_->signals->clear(ignored);
    token.cancel();
  });
}

pellmora::Status Runtime::block_on(std::function<asio::awaitable<pellmora::Status>()> body) {
  std::optional<pellmora::Status> result;
  asio::co_spawn(impl_->io, std::move(body), [this, &result](std::exception_ptr e, pellmora::Status status) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        result = pellmora::fail(ex.what());
      } catch (...) {
        result = pellmora::fail("the agent stopped on an unknown failure");
      }
    } else {
      result = std::move(status);
    }
    impl_->work.reset();
    impl_->io.stop();
  });
  impl_->io.run();
  // No job may finish into the context once it is gone.
  impl_->stop_blocking();
  // Leftover tasks (the pipe server, reader threads' waiters) are destroyed
  // with the context here, while `result` is still in scope.
  impl_->signals.reset();
  impl_.reset();
  if (!result) return pellmora::fail("the agent ended without a result");
  return std::move(*result);
}

}  // namespace pellmora_agent::service
