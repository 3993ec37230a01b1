// Broadcast channel of fixed capacity: every receiver gets a copy of every
// value sent after it subscribed, as long as it keeps up.
//
// The channel retains the last `capacity` values. A receiver that falls
// further behind is told once how many values it lost (Lagged) and then
// continues with the oldest value still retained; it stays subscribed.
// Senders clone; every method is safe from any thread.
#pragma once

#include <pellmora/async/detail/end.hpp>
#include <pellmora/async/detail/wait.hpp>
#include "errors.hpp"
#include "fwd.hpp"

#include <asio/awaitable.hpp>

#include <cassert>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace pellmora::async::broadcast {

// The receiver fell behind and `skipped` values were lost to it.
struct Lagged {
  std::uint64_t skipped = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

using RecvError = std::variant<Closed, Lagged>;
template <class T>
using RecvResult = std::expected<T, RecvError>;
using TryRecvFailure = std::variant<TryRecvError, Lagged>;
template <class T>
using TryRecvResult = std::expected<T, TryRecvFailure>;

namespace detail_broadcast {
template <class T>
struct State final : async::detail::WaitList {
  explicit State(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::deque<T> retained PELLMORA_GUARDED_BY(mutex());   // the values numbered first .. next-1
  std::uint64_t first PELLMORA_GUARDED_BY(mutex()) = 0;  // number of retained.front()
  std::uint64_t next PELLMORA_GUARDED_BY(mutex()) = 0;   // number the next value sent gets
  std::size_t receivers PELLMORA_GUARDED_BY(mutex()) = 0;
  std::size_t senders PELLMORA_GUARDED_BY(mutex()) = 0;

  void join_sender() {
    pellmora::MutexLock lock(mutex());
    ++senders;
  }
  void leave_sender() {
    async::detail::Wake wake(*this);
    if (--senders == 0) wake.all();
  }
  void leave_receiver() {
    pellmora::MutexLock lock(mutex());
    --receivers;
  }
};

template <class T>
using SenderEnd = async::detail::End<State<T>, &State<T>::leave_sender, &State<T>::join_sender>;
template <class T>
using ReceiverEnd = async::detail::End<State<T>, &State<T>::leave_receiver>;
}  // namespace detail_broadcast

template <class T>
class Sender {
 public:
  // Sends to every current receiver and returns how many there are; with
  // none, the value is dropped and 0 returned.
  std::size_t send(T value) {
    std::optional<T> evicted;  // destroyed outside the lock
    async::detail::Wake wake(*state_);
    const std::size_t receivers = state_->receivers;
    if (receivers == 0) return 0;
    state_->retained.push_back(std::move(value));
    ++state_->next;
    if (state_->retained.size() > state_->capacity) {
      evicted.emplace(std::move(state_->retained.front()));
      state_->retained.pop_front();
      ++state_->first;
    }
    wake.all();
    return receivers;
  }

  // A receiver of the values sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(state_.shared()); }

  std::size_t receiver_count() const {
    pellmora::MutexLock lock(state_->mutex());
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail_broadcast::State<T>> state) : state_(std::move(state)) {
    state_->join_sender();
  }

  detail_broadcast::SenderEnd<T> state_;
};

template <class T>
class Receiver {
 public:
  // The next value; Lagged when values were lost to this receiver (the next
  // call continues with the oldest retained one); Closed when every sender is
  // gone and everything retained has been read. The receiver must outlive
  // the wait.
  asio::awaitable<RecvResult<T>> recv() {
    auto state = state_.shared();
    for (;;) {
      async::detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
      if (auto got = poll(); got || got.error() != Outcome::empty) co_return to_recv_result(std::move(got));
      auto ready = [state = state.get(), cursor = cursor_]()
                       PELLMORA_REQUIRES(state->mutex()) { return cursor != state->next || state->senders == 0; };
      co_await async::detail::wait_until(state, ready);
    }
  }

  // Like recv() without waiting: TryRecvError::empty when nothing new is
  // there yet.
  TryRecvResult<T> try_recv() {
    auto got = poll();
    if (got) return std::move(*got);
    switch (got.error()) {
      case Outcome::empty: return std::unexpected(TryRecvError::empty);
      case Outcome::closed: return std::unexpected(TryRecvError::closed);
      case Outcome::lagged: break;
    }
    return std::unexpected(Lagged{lagged_by_});
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  enum class Outcome { empty, closed, lagged };

  explicit Receiver(std::shared_ptr<detail_broadcast::State<T>> state) : state_(std::move(state)) {
    pellmora::MutexLock lock(state_->mutex());
    ++state_->receivers;
    cursor_ = state_->next;
  }

  std::expected<T, Outcome> poll() {
    auto& s = *state_;
    pellmora::MutexLock lock(s.mutex());
    if (cursor_ < s.first) {
      lagged_by_ = s.first - cursor_;
      cursor_ = s.first;
      return std::unexpected(Outcome::lagged);
    }
    if (cursor_ < s.next) return s.retained[static_cast<std::size_t>(cursor_++ - s.first)];
    return std::unexpected(s.senders == 0 ? Outcome::closed : Outcome::empty);
  }

  RecvResult<T> to_recv_result(std::expected<T, Outcome>&& got) const {
    if (got) return std::move(*got);
    if (got.error() == Outcome::lagged) return std::unexpected(RecvError{Lagged{lagged_by_}});
    return std::unexpected(RecvError{Closed{}});
  }

  detail_broadcast::ReceiverEnd<T> state_;
  std::uint64_t cursor_ = 0;     // number of the next value this receiver reads
  std::uint64_t lagged_by_ = 0;  // set with Outcome::lagged
};

// A channel that retains `capacity` values (at least one); the receiver made
// with it may be dropped at once when nobody listens yet.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail_broadcast::State<T>>(capacity == 0 ? 1 : capacity);
  Receiver<T> receiver(state);
  return {Sender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace pellmora::async::broadcast
