#include <pellmora/async/semaphore.hpp>

#include <pellmora/async/detail/wait.hpp>

namespace pellmora::async {

struct Semaphore::State final : detail::WaitList {
  explicit State(std::size_t n) : available(n) {}

  // Zero while anyone waits: a released permit passes to the
  // first waiter directly.
  std::size_t available PELLMORA_GUARDED_BY(mutex());
};

void Semaphore::release(State& state) {
  detail::Wake wake(state);
  if (!wake.first()) ++state.available;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  auto state = state_;
  auto take_if_available = [s = state.get()]() PELLMORA_REQUIRES(s->mutex()) {
    if (s->available == 0) return false;
    --s->available;
    return true;
  };
  co_await detail::wait_until(state, take_if_available);
  co_return Permit(std::move(state));
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  pellmora::MutexLock lock(state_->mutex());
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

std::size_t Semaphore::available_permits() const {
  pellmora::MutexLock lock(state_->mutex());
  return state_->available;
}

}  // namespace pellmora::async
