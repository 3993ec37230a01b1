// Running coroutines in tests: to their end, under a watchdog, so a broken
// test fails with a message instead of hanging the suite.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace pellmora::testing {

// Ends a run that hangs. It is no measure of speed: a run against real
// programs under the sanitizers on a busy machine may take a minute.
inline constexpr std::chrono::seconds WATCHDOG{120};

// What `run` throws when the watchdog ends a run: the test fails with it.
struct WatchdogExpired : std::runtime_error {
  WatchdogExpired() : std::runtime_error("the run was still going when the watchdog ended it") {}
};

// A task started with start(): its result once it has ended.
template <class T>
struct Started {
  std::optional<T> value;
  std::exception_ptr failure;

  bool done() const { return value.has_value() || failure != nullptr; }
  // The result of a task that has ended; rethrows what the task threw.
  T& get() { return *result(); }
  // The same, or nothing while the task has not ended.
  std::optional<T>& result() {
    if (failure) std::rethrow_exception(failure);
    return value;
  }
};

// Spawns `task` on `io` and keeps its result or exception for later.
template <class T>
  requires(!std::is_void_v<T>)
std::shared_ptr<Started<T>> start(asio::io_context& io, asio::awaitable<T> task) {
  auto out = std::make_shared<Started<T>>();
  asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T value) {
    out->failure = e;
    if (!e) out->value.emplace(std::move(value));
  });
  return out;
}

// Spawns a task whose end the test does not wait for: an exception it throws
// comes out of the run of `io`, and so fails the test.
inline void start(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

namespace detail {
inline asio::awaitable<bool> ended(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}
}  // namespace detail

// Runs every task on `io` until none is left; when that takes longer than
// `limit` the test fails, `io` is stopped and the answer is false.
inline bool run_all(asio::io_context& io, std::chrono::steady_clock::duration limit = WATCHDOG) {
  io.restart();
  io.run_for(limit);
  if (io.stopped()) return true;
  ADD_FAILURE() << "tasks still running after the watchdog limit";
  io.stop();
  return false;
}

// Runs `task` and everything else on `io` until no work is left, and returns
// the task's result or rethrows its exception.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::steady_clock::duration limit = WATCHDOG) {
  if constexpr (std::is_void_v<T>) {
    run(io, detail::ended(std::move(task)), limit);
  } else {
    auto started = start(io, std::move(task));
    if (!run_all(io, limit)) throw WatchdogExpired();
    if (!started->done()) throw std::logic_error("the task never ended although its context ran out of work");
    return std::move(started->get());
  }
}

// The same on a private io_context.
template <class T>
T run(asio::awaitable<T> task, std::chrono::steady_clock::duration limit = WATCHDOG) {
  asio::io_context io;
  return run(io, std::move(task), limit);
}

// Runs `io` only until `done` is ready, while other tasks (a server's loops)
// may go on; fails the test and answers nothing when that takes `limit`.
template <class T>
std::optional<T> run_until(asio::io_context& io, std::future<T>& done,
                           std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "timed out waiting for the test's own step";
      return std::nullopt;
    }
    io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
  return done.get();
}

// One step of a test on a context that other tasks share: spawns `op` and
// runs until it has ended.
template <class T>
std::optional<T> run_op(asio::io_context& io, asio::awaitable<T> op,
                        std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  auto done = asio::co_spawn(io, std::move(op), asio::use_future);
  return run_until(io, done, limit);
}

// Runs `io` on `threads` threads until it runs out of work.
inline void run_threads(asio::io_context& io, int threads) {
  std::vector<std::jthread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
}

}  // namespace pellmora::testing
