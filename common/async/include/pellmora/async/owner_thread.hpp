// A debug-build guard for state that must only ever be used from one thread
// (the agent's own): the first thread to use it becomes its owner, and any
// other thread that touches it later stops the process with a message naming
// the state, instead of racing with the owner. Release builds check nothing.
#pragma once

#include <atomic>
#include <thread>

namespace pellmora::async {

class OwnerThread {
 public:
  // `what` names the guarded state in the failure message.
  explicit OwnerThread(const char* what) : what_(what) {}

#ifdef NDEBUG
  void check() const {}
#else
  void check() const {
    const auto me = std::this_thread::get_id();
    auto owner = owner_.load(std::memory_order_relaxed);
    if (owner == me) return;
    if (owner == std::thread::id{} && owner_.compare_exchange_strong(owner, me)) return;
    if (owner != me) fail();
  }
#endif

 private:
  [[noreturn]] void fail() const;

  const char* what_;
  mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace pellmora::async
