// The process's pool for blocking work (SQLite, HTTPS, name lookups): a few
// threads made on first use, so a program that never blocks starts none.
#pragma once

#include <signal.h>

#include <asio/thread_pool.hpp>

namespace pellmora::async {

// Never destroyed: work still running at exit must not find it gone.
asio::thread_pool& blocking_pool();

// While one lives, threads started by this thread take no stop signals
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT) nor SIGCHLD. Worker pools are made under
// one, so those signals always reach a thread that waits for them instead of
// a worker parked on a condition (where a sanitizer runtime, for one, holds
// them back until the worker wakes).
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace pellmora::async
