// Watch channel: one slot holding the latest value, for signals such as the
// configuration generation or the current shutdown notice.
//
// A receiver remembers the version it saw last; changed() completes when a
// newer value was stored, so a receiver that misses intermediate values sees
// only the latest. The value current when a receiver is made counts as seen.
// Every method is safe from any thread.
#pragma once

#include <pellmora/async/detail/end.hpp>
#include <pellmora/async/detail/wait.hpp>
#include "errors.hpp"
#include "fwd.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

namespace pellmora::async::watch {

namespace detail_watch {
template <class T>
struct State final : async::detail::WaitList {
  explicit State(T initial) : value(std::move(initial)) {}
  T value PELLMORA_GUARDED_BY(mutex());
  std::uint64_t version PELLMORA_GUARDED_BY(mutex()) = 0;
  std::size_t receivers PELLMORA_GUARDED_BY(mutex()) = 0;
  bool sender_alive PELLMORA_GUARDED_BY(mutex()) = true;

  // Stores under the lock whatever `store` makes of the value, and wakes every receiver.
  template <class Store>
  void change(Store&& store) {
    async::detail::Wake wake(*this);
    std::forward<Store>(store)(value);
    ++version;
    wake.all();
  }
  void leave_sender() {
    async::detail::Wake wake(*this);
    sender_alive = false;
    wake.all();
  }
  void join_receiver() {
    pellmora::MutexLock lock(mutex());
    ++receivers;
  }
  void leave_receiver() {
    pellmora::MutexLock lock(mutex());
    --receivers;
  }
};

template <class T>
using SenderEnd = async::detail::End<State<T>, &State<T>::leave_sender>;
template <class T>
using ReceiverEnd = async::detail::End<State<T>, &State<T>::leave_receiver, &State<T>::join_receiver>;
}  // namespace detail_watch

template <class T>
class Sender {
 public:
  // Stores the value and wakes the receivers when at least one receiver
  // exists; otherwise stores nothing and gives the value back.
  std::expected<void, SendError<T>> send(T value) {
    {
      async::detail::Wake wake(*state_);
      if (state_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
      std::swap(state_->value, value);
      ++state_->version;
      wake.all();
    }
    return {};  // the previous value goes here, outside the lock
  }

  // Stores the value whether or not anyone listens, wakes every receiver
  // (also when the value is unchanged) and returns the previous value.
  T send_replace(T value) {
    state_->change([&value](T& stored) { std::swap(stored, value); });
    return value;
  }

  // Changes the stored value in place (under the channel's lock: keep `modify`
  // short and never await or touch this channel inside it), then wakes
  // every receiver.
  template <class Modify>
  void send_modify(Modify&& modify) {
    state_->change(std::forward<Modify>(modify));
  }

  T borrow() const {
    pellmora::MutexLock lock(state_->mutex());
    return state_->value;
  }

  // A new receiver; the current value counts as already seen by it.
  Receiver<T> subscribe() const { return Receiver<T>(state_.shared()); }

  std::size_t receiver_count() const {
    pellmora::MutexLock lock(state_->mutex());
    return state_->receivers;
  }
  // No receiver is left.
  bool is_closed() const { return receiver_count() == 0; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail_watch::State<T>> state) : state_(std::move(state)) {}

  detail_watch::SenderEnd<T> state_;
};

// A clone has seen what the original has seen.
template <class T>
class Receiver {
 public:
  // The current value, without marking it seen.
  T borrow() const {
    pellmora::MutexLock lock(state_->mutex());
    return state_->value;
  }

  // The current value, marked seen.
  T borrow_and_update() {
    pellmora::MutexLock lock(state_->mutex());
    seen_ = state_->version;
    return state_->value;
  }

  // Whether a value newer than the last one seen is stored; Closed when
  // there is none and the sender is gone.
  std::expected<bool, Closed> has_changed() const {
    pellmora::MutexLock lock(state_->mutex());
    if (state_->version != seen_) return true;
    if (!state_->sender_alive) return std::unexpected(Closed{});
    return false;
  }

  // Completes when a value newer than the last one seen is stored and marks
  // the newest value seen; Closed when the sender is gone and nothing unseen
  // is left. The receiver must outlive the wait.
  asio::awaitable<std::expected<void, Closed>> changed() {
    auto state = state_.shared();
    auto ready = [state = state.get(), seen = seen_]()
                     PELLMORA_REQUIRES(state->mutex()) { return state->version != seen || !state->sender_alive; };
    co_await async::detail::wait_until(state, ready);
    async::detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    pellmora::MutexLock lock(state->mutex());
    if (state->version == seen_) co_return std::unexpected(Closed{});
    seen_ = state->version;
    co_return std::expected<void, Closed>{};
  }

  // Marks the current value seen without reading it.
  void mark_seen() {
    pellmora::MutexLock lock(state_->mutex());
    seen_ = state_->version;
  }

  // The sender is gone.
  bool is_closed() const {
    pellmora::MutexLock lock(state_->mutex());
    return !state_->sender_alive;
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);

  explicit Receiver(std::shared_ptr<detail_watch::State<T>> state) : state_(std::move(state)) {
    pellmora::MutexLock lock(state_->mutex());
    ++state_->receivers;
    seen_ = state_->version;
  }

  detail_watch::ReceiverEnd<T> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto state = std::make_shared<detail_watch::State<T>>(std::move(initial));
  Receiver<T> receiver(state);
  return {Sender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace pellmora::async::watch
