// Time limits and "first of": an operation raced against a timer or against
// a cancellation token.
//
// Built on asio's parallel_group with wait_for_one rather than on the `||`
// operator: `||` waits for the first *success*, so an operation that fails
// would be reported as a time-out only when the timer runs out (and raced
// against a token, would hang until the token fires). Here the first to
// finish, in success or failure, decides and the other is cancelled.
//
// A cancellation of the caller itself (it lost a race of its own) ends these
// helpers with operation_aborted, as any asio operation does.
#pragma once

#include "cancellation.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace pellmora::async {

struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) { return true; }
};
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) { return true; }
};

namespace detail {

// The other side of a race ends with an error code (a timer) or an
// exception (a spawned coroutine); both mean the caller was cancelled.
inline void rethrow_if(const std::error_code& error) {
  if (error) throw std::system_error(error);
}
inline void rethrow_if(const std::exception_ptr& error) {
  if (error) std::rethrow_exception(error);
}

template <class T>
asio::awaitable<std::optional<T>> optional_result(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs `op` and `other` together. When `op` finishes first its result (or
// exception) is returned; when `other` does, nullopt (or its exception).
template <class T, class Other>
asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> first_of(asio::awaitable<T> op,
                                                                                                  Other other) {
  namespace ex = asio::experimental;
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  auto executor = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, other_error] =
        co_await ex::make_parallel_group(asio::co_spawn(executor, std::move(op), ex::deferred), std::move(other))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (op_error) std::rethrow_exception(op_error);
      co_return Value{};
    }
    rethrow_if(other_error);
    co_return std::nullopt;
  } else {
    auto [order, op_error, value, other_error] =
        co_await ex::make_parallel_group(asio::co_spawn(executor, optional_result(std::move(op)), ex::deferred),
                                         std::move(other))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (op_error) std::rethrow_exception(op_error);
      co_return std::move(*value);
    }
    rethrow_if(other_error);
    co_return std::nullopt;
  }
}

template <class T, class E>
std::expected<T, E> to_expected(std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>&& got,
                                E error) {
  if (!got) return std::unexpected(error);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*got);
  }
}

}  // namespace detail

// `op`'s result, or TimedOut when `limit` passes first (op is then cancelled).
template <class T>
asio::awaitable<std::expected<T, TimedOut>> with_timeout(asio::awaitable<T> op,
                                                         std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto got = co_await detail::first_of(std::move(op), timer.async_wait(asio::experimental::deferred));
  co_return detail::to_expected<T>(std::move(got), TimedOut{});
}

// `op`'s result, or Cancelled when the token fires first (op is then
// cancelled). A token cancelled beforehand still lets `op` start; its first
// wait ends it.
template <class T>
asio::awaitable<std::expected<T, Cancelled>> until_cancelled(const CancellationToken& token, asio::awaitable<T> op) {
  auto executor = co_await asio::this_coro::executor;
  auto got = co_await detail::first_of(std::move(op),
                                       asio::co_spawn(executor, token.cancelled(), asio::experimental::deferred));
  co_return detail::to_expected<T>(std::move(got), Cancelled{});
}

// Waits `duration`; true when it passed, false when the token fired first.
inline asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto slept = co_await until_cancelled(token, timer.async_wait(asio::use_awaitable));
  co_return slept.has_value();
}

}  // namespace pellmora::async
