#include <pellmora/async/mutex.hpp>

#include <pellmora/async/detail/wait.hpp>

namespace pellmora::async {

struct AsyncMutex::State final : detail::WaitList {
  // Stays true while the lock passes from one holder to the
  // next waiter, so nobody can slip in between.
  bool locked PELLMORA_GUARDED_BY(mutex()) = false;
};

void AsyncMutex::unlock(State& state) {
  detail::Wake wake(state);
  if (!wake.first()) state.locked = false;
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto state = state_;
  // Evaluated once, when the wait starts; otherwise the unlock that wakes
  // this waiter has already made it the holder.
  auto take_if_free = [s = state.get()]() PELLMORA_REQUIRES(s->mutex()) {
    if (s->locked) return false;
    s->locked = true;
    return true;
  };
  co_await detail::wait_until(state, take_if_free);
  co_return Guard(std::move(state));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  pellmora::MutexLock lock(state_->mutex());
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

}  // namespace pellmora::async
