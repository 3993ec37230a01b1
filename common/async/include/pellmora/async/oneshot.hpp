// One-shot channel: one value, sent once, for the reply to one request.
//
// The sender may send from any thread; the awaiting coroutine resumes on its
// own executor. A sender dropped without sending gives the receiver Closed.
// A receiver that is dropped (its caller gave up) makes send() hand the value
// back and is_closed() true, so the producer can skip work nobody awaits.
#pragma once

#include <pellmora/async/detail/end.hpp>
#include <pellmora/async/detail/wait.hpp>
#include "errors.hpp"
#include "fwd.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace pellmora::async::oneshot {

namespace detail_oneshot {
template <class T>
struct State final : async::detail::WaitList {
  std::optional<T> value PELLMORA_GUARDED_BY(mutex());
  bool sender_alive PELLMORA_GUARDED_BY(mutex()) = true;    // neither sent nor dropped
  bool receiver_alive PELLMORA_GUARDED_BY(mutex()) = true;  // neither dropped nor closed

  void leave_sender() {
    async::detail::Wake wake(*this);
    sender_alive = false;
    wake.all();
  }
  void leave_receiver() {
    std::optional<T> dropped;  // destroyed outside the lock
    pellmora::MutexLock lock(mutex());
    receiver_alive = false;
    dropped.swap(value);
  }
};

template <class T>
using SenderEnd = async::detail::End<State<T>, &State<T>::leave_sender>;
template <class T>
using ReceiverEnd = async::detail::End<State<T>, &State<T>::leave_receiver>;
}  // namespace detail_oneshot

template <class T>
class Sender {
 public:
  // Hands the value to the receiver, or back to the caller when the receiver
  // is gone. Uses the sender up either way.
  std::expected<void, SendError<T>> send(T value) {
    auto state = state_.take();
    async::detail::Wake wake(*state);
    state->sender_alive = false;
    if (!state->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
    state->value.emplace(std::move(value));
    wake.all();
    return {};
  }

  // The receiver is gone or closed; also true once this sender is used up.
  bool is_closed() const {
    if (!state_) return true;
    pellmora::MutexLock lock(state_->mutex());
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail_oneshot::State<T>> state) : state_(std::move(state)) {}

  detail_oneshot::SenderEnd<T> state_;
};

template <class T>
class Receiver {
 public:
  // The value; Closed when the sender went away without sending (or the
  // value was already taken). The receiver must outlive the wait; a
  // cancelled wait loses nothing and may be repeated.
  asio::awaitable<std::expected<T, Closed>> recv() {
    auto state = state_.shared();
    for (;;) {
      async::detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
      if (auto got = try_recv())
        co_return std::move(*got);
      else if (got.error() == TryRecvError::closed)
        co_return std::unexpected(Closed{});
      auto ready = [state = state.get()]()
                       PELLMORA_REQUIRES(state->mutex()) { return state->value.has_value() || !state->sender_alive; };
      co_await async::detail::wait_until(state, ready);
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    pellmora::MutexLock lock(state_->mutex());
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    return std::unexpected(state_->sender_alive ? TryRecvError::empty : TryRecvError::closed);
  }

  // Tells the sender that nobody waits any more; a value already sent can
  // still be taken.
  void close() {
    pellmora::MutexLock lock(state_->mutex());
    state_->receiver_alive = false;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail_oneshot::State<T>> state) : state_(std::move(state)) {}

  detail_oneshot::ReceiverEnd<T> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail_oneshot::State<T>>();
  Receiver<T> receiver(state);
  return {Sender<T>(state), std::move(receiver)};
}

}  // namespace pellmora::async::oneshot
