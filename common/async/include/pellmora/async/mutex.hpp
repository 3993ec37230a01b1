// AsyncMutex: a lock that coroutines hold across co_awaits (the outbox
// connection, the turn-taking of configuration edits and pipe enrollments).
//
// Fair: waiters get the lock in the order they asked for it, and an unlock
// hands it straight to the first waiter, so try_lock never overtakes them.
// A waiter cancelled before it got the lock leaves the queue; one that got
// it as it was being cancelled resumes with the guard, which releases the
// lock when dropped.
#pragma once

#include <pellmora/async/detail/end.hpp>

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace pellmora::async {

class AsyncMutex {
  struct State;
  static void unlock(State& state);

 public:
  // Holds the lock until it is dropped or unlock() is called; moves only.
  class Guard {
   public:
    Guard() = default;  // holds nothing

    void unlock() { state_.release(); }
    bool owns_lock() const { return static_cast<bool>(state_); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    detail::End<State, &AsyncMutex::unlock> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The mutex must outlive the wait (a guard may outlive the mutex).
  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellmora::async
