// The one waiting mechanism behind every primitive of the kit.
//
// A primitive keeps its state behind one mutex (the WaitList's) together with
// the waits parked on it. A wait is parked only after its readiness test
// failed under that mutex, and is taken out of the list under the same mutex,
// either by whoever makes it ready (a send, an unlock, a cancel) or by the
// waiter's own cancellation. Whoever takes it out completes it, exactly once,
// by posting the completion handler to the waiter's own executor, so a
// coroutine always resumes where it was running even when another thread
// (the usb-reader, a signal thread) did the waking.
//
// A parked wait reports outstanding work to its executor, like any pending
// asio operation, and is dropped with the execution context when that shuts
// down; without that, a coroutine parked on a channel it itself keeps alive
// would never be freed.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/use_awaitable.hpp>

#include <pellmora/thread_safety.hpp>

#include <list>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pellmora::async::detail {

class Waiter;
class WaitRegistry;

// One parked wait, seen without its handler type.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // Resumes the waiter on its own executor. Called once, by whoever took the
  // wait out of its list, never with a primitive's mutex held.
  virtual void complete(std::error_code ec) = 0;
  // Drops the handler without calling it: its execution context shuts down.
  virtual void abandon() noexcept = 0;
};

// The parked waits of one primitive, and the mutex that guards the
// primitive's whole state (derived classes keep their fields under it).
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  virtual ~WaitList() = default;

  pellmora::Mutex& mutex() const PELLMORA_RETURN_CAPABILITY(mu_) { return mu_; }

  void park(std::shared_ptr<Waiter> waiter) PELLMORA_REQUIRES(mu_) { parked_.push_back(std::move(waiter)); }
  std::shared_ptr<Waiter> take_front() PELLMORA_REQUIRES(mu_) {
    if (parked_.empty()) return nullptr;
    auto front = std::move(parked_.front());
    parked_.pop_front();
    return front;
  }
  std::vector<std::shared_ptr<Waiter>> take_all() PELLMORA_REQUIRES(mu_) {
    std::vector<std::shared_ptr<Waiter>> all(std::make_move_iterator(parked_.begin()),
                                             std::make_move_iterator(parked_.end()));
    parked_.clear();
    return all;
  }

  // Takes the mutex itself: removes `waiter` if it is still parked and hands
  // it back, so the caller owns its completion; null when a waker took it first.
  std::shared_ptr<Waiter> forget(const Waiter* waiter) PELLMORA_EXCLUDES(mu_) {
    pellmora::MutexLock lock(mu_);
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (it->get() == waiter) {
        auto found = std::move(*it);
        parked_.erase(it);
        return found;
      }
    }
    return nullptr;
  }

 private:
  mutable pellmora::Mutex mu_;
  std::list<std::shared_ptr<Waiter>> parked_ PELLMORA_GUARDED_BY(mu_);
};

// Completes every waiter taken out of a list; call with no mutex held.
inline void complete_all(std::vector<std::shared_ptr<Waiter>>& waiters, std::error_code ec = {}) {
  for (auto& waiter : waiters) waiter->complete(ec);
}

// One change of a primitive's state: holds the list's mutex while it lives,
// and once it has released the mutex completes the waits the change took out,
// in the order taken. Values the change displaces belong in variables declared
// before it, so that they too are destroyed outside the mutex.
class PELLMORA_SCOPED_CAPABILITY Wake {
 public:
  explicit Wake(WaitList& list) PELLMORA_ACQUIRE(list.mutex()) : list_(list) { list_.mutex().lock(); }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() PELLMORA_RELEASE() {
    list_.mutex().unlock();
    if (first_) first_->complete({});
    complete_all(all_);
  }

  // Takes out the longest parked wait; false when none is parked.
  bool first() {
    list_.mutex().assert_held();  // held from construction to destruction
    auto next = list_.take_front();
    if (!next) return false;
    if (first_ || !all_.empty()) {
      all_.push_back(std::move(next));
    } else {
      first_ = std::move(next);
    }
    return true;
  }
  // Takes out every parked wait.
  void all() {
    list_.mutex().assert_held();
    if (all_.empty()) {
      all_ = list_.take_all();
    } else {
      for (auto& waiter : list_.take_all()) all_.push_back(std::move(waiter));
    }
  }

 private:
  WaitList& list_;
  // The first wait taken out by first(), without a vector to hold it; every
  // later one goes to all_, so first_ is always the earliest.
  std::shared_ptr<Waiter> first_;
  std::vector<std::shared_ptr<Waiter>> all_;
};

// Per execution context: the waits parked by handlers that run there.
class WaitRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx);
  // False when the context has already shut down.
  bool add(const std::shared_ptr<Waiter>& waiter);
  void remove(const Waiter* waiter) noexcept;

 private:
  void shutdown() override;

  pellmora::Mutex mu_;
  bool shut_down_ PELLMORA_GUARDED_BY(mu_) = false;
  std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> live_ PELLMORA_GUARDED_BY(mu_);
};

// A parked wait's handler and work guard are taken out under the wait's own
// mutex, by exactly one of: deliver() on the waiter's context, or abandon()
// when that context shuts down. complete() posts under the same mutex, so the
// context's shutdown either finds the completion already queued on its
// scheduler (which is alive until after every service has shut down, and
// drops it) or makes the waker post nothing. No lock is held while a handler
// runs or is destroyed.
template <class Handler>
class PendingOp final : public Waiter {
 public:
  PendingOp(Handler handler, std::weak_ptr<WaitList> list)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(*handler_), asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(*handler_)),
        list_(std::move(list)) {}

  // The last owner runs this; the owners before it are ordered by the count.
  ~PendingOp() override {
    if (registry_) registry_->remove(this);
  }

  // Runs in the waiter's context, before the wait can be seen by any waker,
  // so that the cancellation slot is only ever touched from that context.
  // False when the context has already shut down: the wait must not be
  // parked, and its completion goes to the dead context's queue, where it is
  // dropped with the context on the context's own thread.
  // The wait is not shared yet, so registry_ is written without the mutex.
  bool arm() PELLMORA_NO_THREAD_SAFETY_ANALYSIS {
    auto& registry = asio::use_service<WaitRegistry>(asio::query(*work_, asio::execution::context));
    if (!registry.add(shared_from_this())) return false;
    registry_ = &registry;
    if (slot_.is_connected()) {
      slot_.assign([weak = weak_from_this()](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto self = weak.lock()) static_cast<PendingOp*>(self.get())->cancel();
      });
    }
    return true;
  }

  void complete(std::error_code ec) override {
    auto self = std::static_pointer_cast<PendingOp>(shared_from_this());
    // Posting only queues (never runs) the delivery; holding the mutex across
    // it keeps the context's shutdown from passing while a post is in flight.
    pellmora::MutexLock lock(mu_);
    if (abandoned_) return;
    ec_ = ec;
    asio::post(*work_, [self] { self->deliver(); });
  }

  void abandon() noexcept override {
    std::shared_ptr<Waiter> keep_alive = shared_from_this();
    if (auto list = list_.lock()) list->forget(this);
    // The handler owns the coroutine frame; it is destroyed here, outside every lock.
    std::optional<Handler> doomed;
    std::optional<WorkExecutor> work;
    {
      pellmora::MutexLock lock(mu_);
      abandoned_ = true;
      registry_ = nullptr;
      move_out(handler_, doomed);
      move_out(work_, work);
    }
    work.reset();
    doomed.reset();
  }

 private:
  void cancel() {
    auto list = list_.lock();
    if (!list) return;
    if (list->forget(this)) complete(asio::error::operation_aborted);
  }

  void deliver() {
    std::optional<WorkExecutor> work;  // released after the handler returns
    std::optional<Handler> handler;
    WaitRegistry* registry = nullptr;
    {
      pellmora::MutexLock lock(mu_);
      if (!handler_) return;
      move_out(handler_, handler);
      move_out(work_, work);
      std::swap(registry, registry_);
    }
    if (slot_.is_connected()) slot_.clear();
    if (registry) registry->remove(this);
    std::move (*handler)(ec_);
  }

  // A handler can be moved but not always assigned, so optional::swap is out.
  template <class T>
  static void move_out(std::optional<T>& from, std::optional<T>& to) {
    if (!from) return;
    to.emplace(std::move(*from));
    from.reset();
  }

  using WorkExecutor = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                          asio::execution::outstanding_work.tracked))>;

  pellmora::Mutex mu_;  // guards the four below once the wait is armed
  std::optional<Handler> handler_ PELLMORA_GUARDED_BY(mu_);
  std::optional<WorkExecutor> work_ PELLMORA_GUARDED_BY(mu_);
  WaitRegistry* registry_ PELLMORA_GUARDED_BY(mu_) = nullptr;
  bool abandoned_ PELLMORA_GUARDED_BY(mu_) = false;
  asio::associated_cancellation_slot_t<Handler> slot_;
  std::weak_ptr<WaitList> list_;
  std::error_code ec_;  // written before the post, read by the delivery it posts
};

struct WaitUntil {
  template <class Handler, class Ready>
  void operator()(Handler&& handler, std::shared_ptr<WaitList> list, Ready ready) const {
    using Op = PendingOp<std::decay_t<Handler>>;
    auto op = std::make_shared<Op>(std::forward<Handler>(handler), list);
    if (!op->arm()) {
      op->complete(asio::error::operation_aborted);
      return;
    }
    bool now = false;
    {
      pellmora::MutexLock lock(list->mutex());
      now = call_ready(ready);
      if (!now) list->park(op);
    }
    if (now) op->complete({});
  }

 private:
  // `ready` requires its primitive's mutex, held here as list->mutex(): the
  // same mutex under a name the analysis cannot match.
  template <class Ready>
  static bool call_ready(Ready& ready) PELLMORA_NO_THREAD_SAFETY_ANALYSIS {
    return ready();
  }
};

// Completes once `ready()`, evaluated with the list's mutex held, is true
// (declare the lambda PELLMORA_REQUIRES(state->mutex()), so that what it reads
// is checked as read under the lock):
// at once when it already is, else when a waker takes this wait out of the
// list. The waker may already have acted on the waiter's behalf (handed it a
// lock, for instance); `ready` is evaluated only once. Cancellation through
// the handler's slot ends the wait with operation_aborted.
//
// Name `ready` before the co_await: a capturing lambda built inside it is the
// g++ 12 coroutine trap (doc/architecture.md).
template <class Ready, class Token = const asio::use_awaitable_t<>&>
auto wait_until(std::shared_ptr<WaitList> list, Ready ready, Token&& token = asio::use_awaitable) {
  return asio::async_initiate<Token, void(std::error_code)>(WaitUntil{}, token, std::move(list), std::move(ready));
}

// A receive that is raced against other work (`||`) keeps running after it
// lost the race, and its result is thrown away. Receives call this right
// before they take a value, so that a coroutine asked to stop leaves the value
// in the channel instead of losing it:
//   detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
inline void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace pellmora::async::detail
