// Lock promises the compiler checks: Clang's thread-safety analysis
// (-Wthread-safety, an error in the clang build that also makes the fuzzers)
// reports a guarded member touched without its mutex, a function that needs
// a mutex called without it, and a lock not released on every path.
// Other compilers see empty annotations and the same code.
//
// libstdc++'s std::mutex and std::lock_guard carry no annotations, so state
// under a lock uses pellmora::Mutex and pellmora::MutexLock:
//
//   mutable pellmora::Mutex mu_;
//   std::deque<Item> items_ PELLMORA_GUARDED_BY(mu_);
//   void drop_front() PELLMORA_REQUIRES(mu_);
//   ...
//   pellmora::MutexLock lock(mu_);
//
// The analysis follows one function at a time. Where a lock is held by
// construction in a way it cannot see (a lambda run under the lock by the
// function it is handed to), the lambda says so with PELLMORA_REQUIRES, and
// the one place that calls it under the lock opts out with
// PELLMORA_NO_THREAD_SAFETY_ANALYSIS and a comment why.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define PELLMORA_THREAD_ANNOTATION(...) __attribute__((__VA_ARGS__))
#else
#define PELLMORA_THREAD_ANNOTATION(...)
#endif

#define PELLMORA_CAPABILITY(name) PELLMORA_THREAD_ANNOTATION(capability(name))
#define PELLMORA_SCOPED_CAPABILITY PELLMORA_THREAD_ANNOTATION(scoped_lockable)
#define PELLMORA_GUARDED_BY(mu) PELLMORA_THREAD_ANNOTATION(guarded_by(mu))
#define PELLMORA_PT_GUARDED_BY(mu) PELLMORA_THREAD_ANNOTATION(pt_guarded_by(mu))
#define PELLMORA_REQUIRES(...) PELLMORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PELLMORA_EXCLUDES(...) PELLMORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PELLMORA_ACQUIRE(...) PELLMORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PELLMORA_RELEASE(...) PELLMORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PELLMORA_RETURN_CAPABILITY(mu) PELLMORA_THREAD_ANNOTATION(lock_returned(mu))
#define PELLMORA_ASSERT_CAPABILITY(mu) PELLMORA_THREAD_ANNOTATION(assert_capability(mu))
#define PELLMORA_NO_THREAD_SAFETY_ANALYSIS PELLMORA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace pellmora {

// std::mutex as a capability the analysis knows.
class PELLMORA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() PELLMORA_ACQUIRE() { mu_.lock(); }
  void unlock() PELLMORA_RELEASE() { mu_.unlock(); }

  // Tells the analysis that the caller holds this mutex where it cannot see
  // the lock being taken (an object that holds the lock while it lives).
  // Checks nothing at run time.
  void assert_held() const PELLMORA_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope, like std::unique_lock: it can be released
// early, and a condition variable can wait on it.
class PELLMORA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) PELLMORA_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() PELLMORA_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() PELLMORA_ACQUIRE() { lock_.lock(); }
  void unlock() PELLMORA_RELEASE() { lock_.unlock(); }

  // std::condition_variable::wait: the mutex is released while waiting and
  // held again on return.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  // std::condition_variable::wait with a predicate: `ready` runs with the
  // mutex held (give the lambda PELLMORA_REQUIRES(mu)); the mutex is held
  // again on return.
  template <class Ready>
  void wait(std::condition_variable& cv, Ready ready) PELLMORA_NO_THREAD_SAFETY_ANALYSIS {
    cv.wait(lock_, std::move(ready));
  }
  template <class Rep, class Period, class Ready>
  bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout,
                Ready ready) PELLMORA_NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_for(lock_, timeout, std::move(ready));
  }
  template <class Clock, class Duration, class Ready>
  bool wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline,
                  Ready ready) PELLMORA_NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_until(lock_, deadline, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace pellmora
