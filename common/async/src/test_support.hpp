// Helpers for the kit's tests: run a coroutine to its end on a context.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>
#include <vector>

namespace pellmora::async::test {

// Runs `task` on `ctx` (single thread: the calling one) until the context
// runs out of work, and returns the task's result or rethrows its exception.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
  auto result = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.restart();
  ctx.run();
  return result.get();
}

// Runs `ctx` on `threads` threads until it runs out of work.
inline void run_threads(asio::io_context& ctx, int threads) {
  std::vector<std::jthread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&ctx] { ctx.run(); });
}

}  // namespace pellmora::async::test
