// CancellationToken: the one stop signal that every task of a run watches.
//
// Copies share one state. A child token is cancelled with its parent (and
// with the parent's parent), while cancelling a child leaves the parent
// alone; the agent run hands each mode a child so that ending a mode stops
// only that mode's tasks. cancel() may come from any thread (the service
// control path, the thread that waits for SIGTERM), but not from inside a
// signal handler function: it takes a mutex.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <stop_token>

namespace pellmora::async {

class CancellationToken {
 public:
  // A fresh root token, not cancelled.
  CancellationToken();

  // A new token that is cancelled whenever this one is (at once when this one
  // already is), and whose own cancellation does not reach this one.
  CancellationToken child() const;

  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled, immediately when it already is.
  // Made to be raced against other work: see until_cancelled() and sleep_for()
  // in time.hpp. The awaitable holds the state, so the token may go away.
  asio::awaitable<void> cancelled() const;

  // For code that needs a callback on cancellation: std::stop_callback on
  // this token runs on the cancelling thread, and its destructor waits for a
  // callback that is running on another thread.
  std::stop_token stop_token() const;

  // True when both name the same token.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace pellmora::async
