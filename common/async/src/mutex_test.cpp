#include <pellmora/async/mutex.hpp>

#include <pellmora/async/time.hpp>
#include <pellmora/testing/run.hpp>

#include <gtest/gtest.h>

#include <asio/post.hpp>

namespace pellmora::async {
namespace {

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderAndTryLockNeverOvertakes) {
  asio::io_context ctx;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;
  auto take_turn = [](AsyncMutex& m, std::vector<int>& log, int who) -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    log.push_back(who);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // held across an await
    log.push_back(who);
  };
  for (int who = 0; who < 5; ++who) {
    asio::co_spawn(ctx, take_turn(mutex, order, who), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ctx.poll();  // this one parks before the next arrives
  }
  held->unlock();
  EXPECT_FALSE(mutex.try_lock()) << "the lock went straight to the first waiter";
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTheLockStaysUsable) {
  asio::io_context ctx;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  CancellationToken token;
  auto waited = asio::co_spawn(ctx, until_cancelled(token, mutex.lock()), asio::use_future);
  ctx.poll();
  token.cancel();
  ctx.run();
  EXPECT_FALSE(waited.get().has_value());
  held->unlock();
  EXPECT_TRUE(mutex.try_lock()) << "nobody is left waiting";
}

TEST(AsyncMutex, ExcludesCoroutinesOnManyThreadsAcrossAwaits) {
  asio::io_context ctx;
  AsyncMutex mutex;
  int counter = 0;  // guarded by the mutex alone; ThreadSanitizer checks it
  int inside = 0;
  bool overlapped = false;
  auto worker = [](AsyncMutex& m, int& count, int& in, bool& overlap) -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await m.lock();
      if (++in != 1) overlap = true;
      int seen = count;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      count = seen + 1;
      --in;
    }
  };
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(ctx, worker(mutex, counter, inside, overlapped), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  testing::run_threads(ctx, 4);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, 8 * 200);
}

TEST(AsyncMutex, GuardMovesAndUnlocksOnce) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  AsyncMutex::Guard moved = std::move(*first);
  EXPECT_FALSE(first->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  first.reset();
  EXPECT_FALSE(mutex.try_lock()) << "the moved-from guard released nothing";
  moved.unlock();
  moved.unlock();
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace pellmora::async
