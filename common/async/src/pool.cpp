#include <pellmora/async/pool.hpp>

#include <pthread.h>

namespace pellmora::async {

asio::thread_pool& blocking_pool() {
  // Four threads: the outbox, one cloud call and a lookup never wait on each other.
  static auto* pool = [] {
    const StopSignalsBlocked quiet;
    return new asio::thread_pool(4);
  }();
  return *pool;
}

StopSignalsBlocked::StopSignalsBlocked() {
  sigset_t stop;
  sigemptyset(&stop);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&stop, signo);
  pthread_sigmask(SIG_BLOCK, &stop, &previous_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace pellmora::async
