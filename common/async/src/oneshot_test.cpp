#include <pellmora/async/oneshot.hpp>

#include <pellmora/async/time.hpp>
#include <pellmora/testing/run.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace pellmora::async {
namespace {

TEST(Oneshot, ValueSentFromAnotherThreadResumesTheWaiterOnItsOwnThread) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot::channel<std::string>();
  std::thread::id resumed_on;
  auto await_reply = [](oneshot::Receiver<std::string> rx, std::thread::id& where) -> asio::awaitable<std::string> {
    auto reply = co_await rx.recv();
    where = std::this_thread::get_id();
    co_return reply.value_or("<closed>");
  };
  auto reply = asio::co_spawn(ctx, await_reply(std::move(rx), resumed_on), asio::use_future);
  ctx.poll();
  std::jthread reader([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("reading")); });
  ctx.run();  // this thread runs the context
  EXPECT_EQ(reply.get(), "reading");
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(Oneshot, SenderDroppedWithoutSendingClosesTheReceiver) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot::channel<int>();
  auto reply = asio::co_spawn(ctx, rx.recv(), asio::use_future);
  ctx.poll();
  std::jthread([tx = std::move(tx)]() mutable { auto gone = std::move(tx); }).join();
  ctx.run();
  EXPECT_EQ(reply.get(), std::unexpected(Closed{}));
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

TEST(Oneshot, ReceiverGoneOrClosedTellsTheProducerToSkipTheWork) {
  for (bool drop : {true, false}) {
    auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
    EXPECT_FALSE(tx.is_closed());
    if (drop) {
      auto gone = std::move(rx);
    } else {
      rx.close();
    }
    EXPECT_TRUE(tx.is_closed());
    auto refused = tx.send(std::make_unique<int>(3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(*refused.error().value, 3);
  }
}

TEST(Oneshot, ValueSentBeforeTheWaitIsThereAndTakenOnce) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  ASSERT_TRUE(tx.send(8));
  EXPECT_TRUE(tx.is_closed()) << "a used sender is spent";
  EXPECT_EQ(testing::run(ctx, rx.recv()), 8);
  EXPECT_EQ(testing::run(ctx, rx.recv()), std::unexpected(Closed{}));
}

TEST(Oneshot, AbandonedWaitLetsTheReplyArriveLater) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot::channel<int>();
  auto timed = testing::run(ctx, with_timeout(rx.recv(), std::chrono::milliseconds(2)));
  EXPECT_EQ(timed, std::unexpected(TimedOut{}));
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(testing::run(ctx, rx.recv()), 5);
}

TEST(Oneshot, SendRacingTheWaitFromAnotherThreadAlwaysDelivers) {
  for (int round = 0; round < 200; ++round) {
    asio::io_context ctx;
    auto [tx, rx] = oneshot::channel<int>();
    auto reply = asio::co_spawn(ctx, rx.recv(), asio::use_future);
    std::jthread sender([round, tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(round)); });
    ctx.run();
    EXPECT_EQ(reply.get(), round);
  }
}

}  // namespace
}  // namespace pellmora::async
