// The shared waiting machinery, seen through the queue: cancellation through
// a bound slot, and parked coroutines dropped with their context.
#include "pellmora/async/queue.hpp"
#include "pellmora/testing/run.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include <memory>

namespace pellmora::async {
namespace {

TEST(Wait, EmittedCancellationEndsAParkedWaitWithOperationAborted) {
  asio::io_context ctx;
  auto [tx, rx] = queue::channel<int>();
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(ctx, rx.recv(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<int>) {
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

}  // namespace
}  // namespace pellmora::async
