#include <pellmora/async/semaphore.hpp>

#include <pellmora/async/time.hpp>
#include <pellmora/testing/run.hpp>

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>

namespace pellmora::async {
namespace {

TEST(Semaphore, TryAcquireTakesEachPermitOnceAndReleaseGivesItBack) {
  Semaphore semaphore(3);
  std::vector<Semaphore::Permit> permits;
  for (int i = 0; i < 3; ++i) {
    auto permit = semaphore.try_acquire();
    ASSERT_TRUE(permit) << i;
    permits.push_back(std::move(*permit));
  }
  EXPECT_EQ(semaphore.available_permits(), 0u);
  EXPECT_FALSE(semaphore.try_acquire());
  permits.pop_back();
  EXPECT_EQ(semaphore.available_permits(), 1u);
  auto again = semaphore.try_acquire();
  ASSERT_TRUE(again);
  again->release();
  again->release();
  EXPECT_EQ(semaphore.available_permits(), 1u) << "a permit is returned once";
}

TEST(Semaphore, ReleasedPermitGoesToTheFirstWaiter) {
  asio::io_context ctx;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  std::vector<int> order;
  auto wait_turn = [](Semaphore& s, std::vector<int>& log, int who) -> asio::awaitable<void> {
    auto permit = co_await s.acquire();
    log.push_back(who);
  };
  for (int who = 0; who < 3; ++who) {
    asio::co_spawn(ctx, wait_turn(semaphore, order, who), [](std::exception_ptr) {});
    ctx.poll();
  }
  held->release();
  EXPECT_FALSE(semaphore.try_acquire());
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

TEST(Semaphore, CancelledAcquireTakesNoPermit) {
  asio::io_context ctx;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  auto timed = testing::run(ctx, with_timeout(semaphore.acquire(), std::chrono::milliseconds(2)));
  EXPECT_FALSE(timed.has_value());
  held->release();
  EXPECT_EQ(semaphore.available_permits(), 1u);
}

TEST(Semaphore, BoundsConcurrencyOnManyThreads) {
  asio::io_context ctx;
  Semaphore semaphore(3);
  std::atomic<int> inside = 0, most = 0, done = 0;
  auto worker = [](Semaphore& s, std::atomic<int>& in, std::atomic<int>& peak,
                   std::atomic<int>& finished) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto permit = co_await s.acquire();
      int now = ++in;
      int previous = peak.load();
      while (now > previous && !peak.compare_exchange_weak(previous, now)) {
      }
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --in;
    }
    ++finished;
  };
  for (int i = 0; i < 10; ++i) asio::co_spawn(ctx, worker(semaphore, inside, most, done), [](std::exception_ptr) {});
  testing::run_threads(ctx, 4);
  EXPECT_EQ(done, 10);
  EXPECT_LE(most, 3);
  EXPECT_EQ(semaphore.available_permits(), 3u);
}

}  // namespace
}  // namespace pellmora::async
