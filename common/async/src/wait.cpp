#include <pellmora/async/detail/wait.hpp>

namespace pellmora::async::detail {

asio::execution_context::id WaitRegistry::id;

WaitRegistry::WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

bool WaitRegistry::add(const std::shared_ptr<Waiter>& waiter) {
  pellmora::MutexLock lock(mu_);
  if (shut_down_) return false;
  live_.emplace(waiter.get(), waiter);
  return true;
}

void WaitRegistry::remove(const Waiter* waiter) noexcept {
  pellmora::MutexLock lock(mu_);
  live_.erase(waiter);
}

void WaitRegistry::shutdown() {
  std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> live;
  {
    pellmora::MutexLock lock(mu_);
    shut_down_ = true;
    live.swap(live_);
  }
  // Abandoning a wait destroys its coroutine, which may drop other waits.
  for (auto& [key, weak] : live) {
    if (auto waiter = weak.lock()) waiter->abandon();
  }
}

}  // namespace pellmora::async::detail
