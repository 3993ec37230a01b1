#include "service/runtime.hpp"

#include <algorithm>
#include <csignal>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "pellmora/async/cancellation.hpp"

namespace pellmora_agent::service {

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<asio::signal_set> signals;
  std::vector<std::thread> workers;

  void stop_and_join() {
    work.reset();
    io.stop();
    for (auto& t : workers) {
      if (t.joinable()) t.join();
    }
    workers.clear();
  }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
  if (impl_) impl_->stop_and_join();
}

pellmora::Result<std::unique_ptr<Runtime>> Runtime::create() {
  auto impl = std::make_unique<Impl>();
  // The calling thread joins the workers in block_on, so one fewer is started here.
  const unsigned extra = std::max(1u, std::thread::hardware_concurrency()) - 1;
  try {
    for (unsigned i = 0; i < extra; ++i) impl->workers.emplace_back([io = &impl->io] { io->run(); });
  } catch (const std::system_error& e) {
    // Fewer workers than cores still runs the agent; none at all is the calling thread alone, which also does.
    if (impl->workers.empty() && extra > 0) {
      return pellmora::fail(e.code().message(), e.code().value());
    }
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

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
  impl_->stop_and_join();
  // Leftover tasks (the pipe server, reader threads' waiters) are destroyed
  // with the context here, while `result` is still in scope.
  impl_->signals.reset();
  impl_.reset();
  if (!result) return pellmora::fail("the agent ended without a result");
  return std::move(*result);
}

}  // namespace pellmora_agent::service
