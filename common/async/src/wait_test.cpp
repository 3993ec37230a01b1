// The shared waiting machinery, seen through the queue: cancellation through
// a bound slot, and parked coroutines dropped with their context.
#include <pellmora/async/blocking.hpp>
#include <pellmora/async/queue.hpp>
#include <pellmora/testing/run.hpp>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <memory>
#include <thread>

namespace pellmora::async {
namespace {

TEST(Wait, EmittedCancellationEndsAParkedWaitWithOperationAborted) {
  asio::io_context ctx;
  auto [tx, rx] = queue::channel<int>();
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(ctx, rx.recv(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<int>) {
                   outcome = e;
                   finished = true;
                 }));
  ctx.poll();  // parks the receive
  ASSERT_FALSE(finished);
  signal.emit(asio::cancellation_type::terminal);
  ctx.run();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The cancelled wait left nothing behind: a value sent now is received.
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(testing::run(ctx, rx.recv()), 5);
}

// A coroutine that owns both ends of a queue and waits on it keeps itself
// alive through its own parked wait; only the context's shutdown frees it.
TEST(Wait, ContextShutdownFreesACoroutineParkedOnItsOwnChannel) {
  auto frame_alive = std::make_shared<bool>(true);
  {
    asio::io_context ctx;
    auto waits_forever = [](std::shared_ptr<bool> alive) -> asio::awaitable<void> {
      struct ClearOnExit {
        std::shared_ptr<bool> flag;
        ~ClearOnExit() { *flag = false; }
      } clear{std::move(alive)};
      auto [tx, rx] = queue::channel<int>();
      co_await rx.recv();
    };
    asio::co_spawn(ctx, waits_forever(frame_alive), [](std::exception_ptr) {});
    ctx.poll();
    EXPECT_TRUE(*frame_alive);
    EXPECT_FALSE(ctx.stopped()) << "a parked wait counts as outstanding work";
  }
  EXPECT_FALSE(*frame_alive);
}

// A one-shot command's runtime is destroyed as soon as its outcome is in,
// while a wait it left behind may be completed at that very moment by another
// thread: a pool thread finishing run_blocking, or a sender on the usb-reader
// thread. The completion must either reach the context before its shutdown
// (and be dropped with it) or not be posted at all; ThreadSanitizer and
// AddressSanitizer see the two threads meet on the wait and the scheduler.
// `go` is released with the context's destruction already under way, so the
// two overlap in some of the rounds.
class WaitRacingItsContext : public ::testing::Test {
 protected:
  static constexpr int ROUNDS = 400;

  template <class Park, class Wake>
  static void race(Park park, Wake wake) {
    for (int round = 0; round < ROUNDS; ++round) {
      std::atomic<bool> go{false};
      std::thread waker;
      {
        asio::io_context ctx;
        park(ctx, go, waker);
        ctx.poll();
        // Destroying the context runs the registry's shutdown first; the
        // waker is let go a moment before, so it completes during it.
        go.store(true);
        if (round % 2 == 1) std::this_thread::yield();
      }
      if (waker.joinable()) waker.join();
      wake();
    }
  }
};

TEST_F(WaitRacingItsContext, RunBlockingCompletedByThePoolAsTheContextGoes) {
  asio::thread_pool pool(1);
  race(
      [&pool](asio::io_context& ctx, std::atomic<bool>& go, std::thread&) {
        auto waits = [](asio::thread_pool& p, std::atomic<bool>& released) -> asio::awaitable<void> {
          auto spin = [&released] {
            while (!released.load()) std::this_thread::yield();
          };
          co_await run_blocking(p, spin);
        };
        asio::co_spawn(ctx, waits(pool, go), asio::detached);
      },
      [&pool] {
        // The job has returned; let it finish its wake before `go` goes away.
        auto drained = asio::post(pool, asio::use_future);
        drained.get();
      });
  pool.join();
}

TEST_F(WaitRacingItsContext, ReceiveFedFromAnotherThreadAsTheContextGoes) {
  race(
      [](asio::io_context& ctx, std::atomic<bool>& go, std::thread& waker) {
        auto [tx, rx] = queue::channel<int>();
        auto receives = [](queue::Receiver<int> r) -> asio::awaitable<void> { co_await r.recv(); };
        asio::co_spawn(ctx, receives(std::move(rx)), asio::detached);
        waker = std::thread([&go, sender = std::move(tx)]() mutable {
          while (!go.load()) std::this_thread::yield();
          (void)sender.send(1);
        });
      },
      [] {});
}

}  // namespace
}  // namespace pellmora::async
