// Unbounded multi-producer, single-consumer queue.
//
// Senders clone and may send from any thread. The receiver awaits values in
// a coroutine, or blocks for them on a thread that runs no asynchronous
// runtime (the usb-reader thread). The receiver learns that the queue is
// closed once every sender is gone and the queue is empty; a sender learns it
// when the receiver is gone, and gets its value back.
#pragma once

#include <pellmora/async/detail/end.hpp>
#include <pellmora/async/detail/wait.hpp>
#include "errors.hpp"
#include "fwd.hpp"

#include <asio/awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace pellmora::async::queue {

namespace detail_queue {
template <class T>
struct State final : async::detail::WaitList {
  std::deque<T> items PELLMORA_GUARDED_BY(mutex());
  std::size_t senders PELLMORA_GUARDED_BY(mutex()) = 0;
  bool receiving PELLMORA_GUARDED_BY(mutex()) = true;  // the receiver exists and has not closed
  std::condition_variable arrived;                     // for blocking_recv

  void join_sender() {
    pellmora::MutexLock lock(mutex());
    ++senders;
  }
  void leave_sender() {
    {
      async::detail::Wake wake(*this);
      if (--senders == 0) wake.all();
    }
    arrived.notify_all();
  }
  void leave_receiver() {
    std::deque<T> dropped;  // destroyed outside the lock: values may own other channels' ends
    pellmora::MutexLock lock(mutex());
    receiving = false;
    dropped.swap(items);
  }
};

template <class T>
using SenderEnd = async::detail::End<State<T>, &State<T>::leave_sender, &State<T>::join_sender>;
template <class T>
using ReceiverEnd = async::detail::End<State<T>, &State<T>::leave_receiver>;
}  // namespace detail_queue

template <class T>
class Sender {
 public:
  // Queues the value; gives it back when the receiver is gone or closed.
  std::expected<void, SendError<T>> send(T value) {
    {
      async::detail::Wake wake(*state_);
      if (!state_->receiving) return std::unexpected(SendError<T>{std::move(value)});
      state_->items.push_back(std::move(value));
      wake.first();
    }
    state_->arrived.notify_one();
    return {};
  }

  // How many items wait to be received (a bounded producer checks it before sending).
  std::size_t size() const {
    pellmora::MutexLock lock(state_->mutex());
    return state_->items.size();
  }

  // The receiver is gone or closed: nothing sent will be read.
  bool is_closed() const {
    pellmora::MutexLock lock(state_->mutex());
    return !state_->receiving;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Sender(std::shared_ptr<detail_queue::State<T>> state) : state_(std::move(state)) { state_->join_sender(); }

  detail_queue::SenderEnd<T> state_;
};

template <class T>
class Receiver {
 public:
  // The next value, or nullopt once every sender is gone and the queue is
  // empty. The receiver must outlive the wait; a cancelled wait loses nothing.
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_.shared();
    for (;;) {
      async::detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
      if (auto got = try_recv())
        co_return std::move(*got);
      else if (got.error() == TryRecvError::closed)
        co_return std::nullopt;
      auto ready = [state = state.get()]()
                       PELLMORA_REQUIRES(state->mutex()) { return !state->items.empty() || state->senders == 0; };
      co_await async::detail::wait_until(state, ready);
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    pellmora::MutexLock lock(state_->mutex());
    if (state_->items.empty())
      return std::unexpected(state_->senders == 0 ? TryRecvError::closed : TryRecvError::empty);
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

  // Blocks the calling thread for the next value; nullopt once every sender
  // is gone and the queue is empty. Never call it on a runtime thread.
  std::optional<T> blocking_recv() {
    pellmora::MutexLock lock(state_->mutex());
    lock.wait(state_->arrived,
              [&]() PELLMORA_REQUIRES(state_->mutex()) { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    pellmora::MutexLock lock(state_->mutex());
    state_->receiving = false;
  }

  // Every sender is gone: once the queue is drained, nothing more will come.
  bool is_closed() const {
    pellmora::MutexLock lock(state_->mutex());
    return state_->senders == 0;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail_queue::State<T>> state) : state_(std::move(state)) {}

  detail_queue::ReceiverEnd<T> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail_queue::State<T>>();
  Receiver<T> receiver(state);
  return {Sender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace pellmora::async::queue
