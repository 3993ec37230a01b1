#include <pellmora/async/time.hpp>

#include <pellmora/async/oneshot.hpp>
#include <pellmora/testing/run.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace pellmora::async {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> value_now(int v) { co_return v; }
asio::awaitable<void> nothing_now() { co_return; }
asio::awaitable<int> fails_now() {
  throw std::runtime_error("device gone");
  co_return 0;
}
// Waits for a reply that never comes while `tx` is kept by the test.
asio::awaitable<int> never(oneshot::Receiver<int> rx) {
  auto got = co_await rx.recv();
  co_return got.value_or(-1);
}

TEST(WithTimeout, ResultOrTimedOut) {
  asio::io_context ctx;
  EXPECT_EQ(testing::run(ctx, with_timeout(value_now(4), 1h)), 4);
  EXPECT_TRUE(testing::run(ctx, with_timeout(nothing_now(), 1h)).has_value());
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_EQ(testing::run(ctx, with_timeout(never(std::move(rx)), 2ms)), std::unexpected(TimedOut{}));
  EXPECT_TRUE(tx.is_closed()) << "the timed-out wait was torn down with its receiver";
}

// The limit is an hour: the test ends at once only if the failure is not
// mistaken for a time-out (as `||`, which waits for the first success, would).
TEST(WithTimeout, FailureOfTheOperationPropagatesAtOnce) {
  asio::io_context ctx;
  EXPECT_THROW(testing::run(ctx, with_timeout(fails_now(), 1h)), std::runtime_error);
}

TEST(UntilCancelled, TokenFiredFromAnotherThreadEndsTheWait) {
  asio::io_context ctx;
  CancellationToken token;
  auto [tx, rx] = oneshot::channel<int>();
  auto waited = asio::co_spawn(ctx, until_cancelled(token, never(std::move(rx))), asio::use_future);
  ctx.poll();
  std::jthread([token] { token.cancel(); }).join();
  ctx.run();
  EXPECT_EQ(waited.get(), std::unexpected(Cancelled{}));
}

TEST(UntilCancelled, ResultWinsOverALiveTokenAndFailurePropagates) {
  asio::io_context ctx;
  CancellationToken token;
  EXPECT_EQ(testing::run(ctx, until_cancelled(token, value_now(6))), 6);
  EXPECT_THROW(testing::run(ctx, until_cancelled(token, fails_now())), std::runtime_error);
  EXPECT_FALSE(token.is_cancelled());
}

TEST(UntilCancelled, CancelledChildTokenStopsTheWorkButNotTheParent) {
  asio::io_context ctx;
  CancellationToken run;
  auto mode = run.child();
  auto [tx, rx] = oneshot::channel<int>();
  auto waited = asio::co_spawn(ctx, until_cancelled(mode, never(std::move(rx))), asio::use_future);
  ctx.poll();
  mode.cancel();
  ctx.run();
  EXPECT_EQ(waited.get(), std::unexpected(Cancelled{}));
  EXPECT_FALSE(run.is_cancelled());
}

TEST(SleepFor, SleepsOrStopsEarlyOnCancel) {
  asio::io_context ctx;
  CancellationToken token;
  EXPECT_TRUE(testing::run(ctx, sleep_for(1ms, token)));
  auto sleeping = asio::co_spawn(ctx, sleep_for(1h, token), asio::use_future);
  ctx.restart();
  ctx.poll();
  std::jthread([token] { token.cancel(); }).join();
  ctx.run();
  EXPECT_FALSE(sleeping.get());
  EXPECT_FALSE(testing::run(ctx, sleep_for(1h, token))) << "an already cancelled token does not sleep";
}

}  // namespace
}  // namespace pellmora::async
