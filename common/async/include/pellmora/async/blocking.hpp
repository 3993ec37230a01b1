// Blocking work (a file write, a DNS lookup, an SQLite transaction) run on a
// thread pool while the calling coroutine waits without blocking its thread.
//
// The caller resumes on its own executor. When the caller is cancelled (it
// lost a race), it stops waiting at once; the function still runs to its end
// on the pool and its result is dropped.
#pragma once

#include <pellmora/async/detail/wait.hpp>

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace pellmora::async {

namespace detail {

template <class R>
struct BlockingJob final : WaitList {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  template <class F>
  void run(F& fn) {
    std::optional<Value> value;
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(fn);
        value.emplace();
      } else {
        value.emplace(std::invoke(fn));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    Wake wake(*this);
    result = std::move(value);
    error = failure;
    done = true;
    wake.all();
  }

  R take() {
    pellmora::MutexLock lock(mutex());
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }

  std::optional<Value> result PELLMORA_GUARDED_BY(mutex());
  std::exception_ptr error PELLMORA_GUARDED_BY(mutex());
  bool done PELLMORA_GUARDED_BY(mutex()) = false;
};

}  // namespace detail

// Runs `fn()` on `pool` and returns its result (or rethrows its exception)
// in the calling coroutine.
template <class Executor, class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(Executor pool, F fn) {
  auto job = std::make_shared<detail::BlockingJob<R>>();
  auto work = [job, fn = std::move(fn)]() mutable { job->run(fn); };
  asio::post(pool, std::move(work));
  auto finished = [j = job.get()]() PELLMORA_REQUIRES(j->mutex()) { return j->done; };
  co_await detail::wait_until(job, finished);
  co_return job->take();
}

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(asio::thread_pool& pool, F fn) {
  return run_blocking(pool.get_executor(), std::move(fn));
}

}  // namespace pellmora::async
