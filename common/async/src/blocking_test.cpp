#include <pellmora/async/blocking.hpp>

#include <pellmora/async/time.hpp>
#include <pellmora/testing/run.hpp>

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>

namespace pellmora::async {
namespace {

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersThread) {
  asio::io_context ctx;
  asio::thread_pool pool(2);
  struct Threads {
    std::thread::id worker, resumed;
  };
  auto call = [](asio::thread_pool& p) -> asio::awaitable<Threads> {
    Threads seen;
    auto which = [] { return std::this_thread::get_id(); };
    seen.worker = co_await run_blocking(p, which);
    seen.resumed = std::this_thread::get_id();
    co_return seen;
  };
  auto seen = testing::run(ctx, call(pool));
  EXPECT_NE(seen.worker, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed, std::this_thread::get_id());
}

TEST(RunBlocking, ExceptionComesBackToTheCallerAndVoidWorks) {
  asio::io_context ctx;
  asio::thread_pool pool(1);
  auto throws = []() -> int { throw std::runtime_error("locked database"); };
  EXPECT_THROW(testing::run(ctx, run_blocking(pool, throws)), std::runtime_error);
  int touched = 0;
  auto touch = [&touched] { touched = 1; };
  testing::run(ctx, run_blocking(pool, touch));
  EXPECT_EQ(touched, 1);
}

TEST(RunBlocking, CancelledCallerStopsWaitingWhileTheWorkFinishesAlone) {
  asio::io_context ctx;
  asio::thread_pool pool(1);
  CancellationToken token;
  std::latch release(1);
  std::latch finished(1);
  auto stuck = [&] {
    release.wait();
    finished.count_down();
    return 1;
  };
  auto waited = asio::co_spawn(ctx, until_cancelled(token, run_blocking(pool, stuck)), asio::use_future);
  ctx.poll();
  token.cancel();
  ctx.run();
  EXPECT_EQ(waited.get(), std::unexpected(Cancelled{}));
  release.count_down();
  finished.wait();
  pool.join();
}

}  // namespace
}  // namespace pellmora::async
