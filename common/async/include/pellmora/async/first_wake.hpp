// first_wake: the wait of a loop that sleeps on several inputs at once (a
// timer, its cancellation token, the queues it serves) and must act on every
// one of them that is ready when it wakes.
//
// The promise: the inputs run together until the first one finishes, and the
// rest are then cancelled. Every input that finished by then, the winner and
// any that finished alongside it, is merged into the answer, in the order the
// inputs are given, so a value that an input took is never dropped. An input
// must therefore take nothing when it is cancelled (the receives of the
// channels in this library leave their value in the channel). The wait ends
// with operation_aborted only when no input finished, which happens only when
// the wait itself was cancelled.
//
// A wake report is a plain record of what ended the wait: it starts empty, it has
// a `bool cancelled` that first_wake sets when the token fires, and
// `merge(Wake&&)` adds another input's report to it.
#pragma once

#include "cancellation.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <system_error>
#include <tuple>
#include <utility>

namespace pellmora::async {

template <class W>
concept WakeReport = std::default_initializable<W> && std::movable<W> && requires(W w, W other) {
  w.merge(std::move(other));
  w.cancelled = true;
};

namespace detail {

template <WakeReport W>
asio::awaitable<W> woken_by_cancel(CancellationToken token) {
  co_await token.cancelled();
  W woke;
  woke.cancelled = true;
  co_return woke;
}

// The results of a parallel group: the order, then an error and a value per input.
template <WakeReport W, class Results, std::size_t... I>
bool merge_finished(W& woke, Results& results, std::index_sequence<I...>) {
  bool any = false;
  auto merge_one = [&](auto& error, auto& value) {
    if (error) return;
    woke.merge(std::move(value));
    any = true;
  };
  (merge_one(std::get<1 + 2 * I>(results), std::get<2 + 2 * I>(results)), ...);
  return any;
}

}  // namespace detail

// Waits for the first of the inputs and of `token` firing; see the promise above.
template <WakeReport W>
asio::awaitable<W> first_wake(CancellationToken token, asio::awaitable<W> first,
                              std::same_as<asio::awaitable<W>> auto... rest) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  auto group =
      ex::make_parallel_group(asio::co_spawn(executor, std::move(first), ex::deferred),
                              asio::co_spawn(executor, std::move(rest), ex::deferred)...,
                              asio::co_spawn(executor, detail::woken_by_cancel<W>(std::move(token)), ex::deferred));
  auto waiting = group.async_wait(ex::wait_for_one(), asio::use_awaitable);
  auto results = co_await std::move(waiting);
  W woke;
  if (!detail::merge_finished(woke, results, std::make_index_sequence<sizeof...(rest) + 2>{})) {
    throw std::system_error(asio::error::operation_aborted);
  }
  co_return woke;
}

}  // namespace pellmora::async
