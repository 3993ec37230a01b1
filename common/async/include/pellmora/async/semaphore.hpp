// Semaphore: N permits, for bounding live work (the pipe server admits at
// most 32 connections).
//
// Fair like AsyncMutex: a released permit goes straight to the first waiter.
#pragma once

#include <pellmora/async/detail/end.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace pellmora::async {

class Semaphore {
  struct State;
  static void release(State& state);

 public:
  // One permit; gives it back when dropped or on release(); moves only.
  class Permit {
   public:
    Permit() = default;  // holds nothing

    void release() { state_.release(); }
    bool holds() const { return static_cast<bool>(state_); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    detail::End<State, &Semaphore::release> state_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // The semaphore must outlive the wait (a permit may outlive the semaphore).
  asio::awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  std::size_t available_permits() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellmora::async
