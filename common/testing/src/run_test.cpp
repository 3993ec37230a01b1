#include <pellmora/testing/run.hpp>

#include <gtest/gtest-spi.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace pellmora::testing {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> after(std::chrono::milliseconds wait, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<int> throws() {
  co_await after(1ms, 0);
  throw std::runtime_error("inside");
}

TEST(Run, ReturnsTheResultOrRethrows) {
  EXPECT_EQ(run(after(1ms, 42)), 42);
  EXPECT_THROW(run(throws()), std::runtime_error);
}

TEST(Run, WaitsForEveryTaskOnTheContext) {
  asio::io_context io;
  auto slower = start(io, after(30ms, 2));
  EXPECT_EQ(run(io, after(1ms, 1)), 1);
  ASSERT_TRUE(slower->done());
  EXPECT_EQ(slower->get(), 2);
}

TEST(Run, WatchdogFailsInsteadOfHanging) {
  EXPECT_NONFATAL_FAILURE(EXPECT_THROW(run(after(10s, 0), 50ms), WatchdogExpired), "watchdog");
  asio::io_context io;
  auto forever = start(io, after(10s, 0));
  std::optional<int> got;
  EXPECT_NONFATAL_FAILURE(got = run_op(io, after(10s, 0), 50ms), "timed out");
  EXPECT_FALSE(got);
  EXPECT_FALSE(forever->done());
}

TEST(Run, OneStepEndsWhileOtherTasksGoOn) {
  asio::io_context io;
  auto server = start(io, after(10s, 0));
  EXPECT_EQ(run_op(io, after(1ms, 3)), 3);
  EXPECT_FALSE(server->done());
}

}  // namespace
}  // namespace pellmora::testing
