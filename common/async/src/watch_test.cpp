#include <pellmora/async/watch.hpp>

#include <pellmora/async/time.hpp>
#include <pellmora/testing/run.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace pellmora::async {
namespace {

TEST(Watch, SendWithoutReceiversStoresNothingButSendReplaceAlwaysStores) {
  auto [tx, rx] = watch::channel<std::string>("first");
  {
    auto drop = std::move(rx);
  }
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.send("second");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value, "second");
  EXPECT_EQ(tx.borrow(), "first");

  EXPECT_EQ(tx.send_replace("third"), "first");
  EXPECT_EQ(tx.borrow(), "third");
  // A receiver made now counts the current value as seen.
  auto late = tx.subscribe();
  EXPECT_EQ(late.has_changed(), false);
  EXPECT_EQ(late.borrow(), "third");
}

TEST(Watch, ChangedSeesOnlyTheLatestValueAndMarksItSeen) {
  asio::io_context ctx;
  auto [tx, rx] = watch::channel<int>(0);
  EXPECT_EQ(rx.has_changed(), false);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_EQ(rx.has_changed(), true) << "borrow() does not mark seen";
  EXPECT_TRUE(testing::run(ctx, rx.changed()));
  EXPECT_EQ(rx.has_changed(), false);
  // Unchanged values still count as news: send_replace wakes every receiver.
  tx.send_replace(2);
  EXPECT_TRUE(testing::run(ctx, rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), 2);
}

TEST(Watch, ClonesShareWhatWasSeenAndCountAsReceivers) {
  auto [tx, rx] = watch::channel<int>(0);
  ASSERT_TRUE(tx.send(1));
  auto clone = rx;
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(clone.has_changed(), true);
  clone.mark_seen();
  EXPECT_EQ(clone.has_changed(), false);
  EXPECT_EQ(rx.has_changed(), true);
}

TEST(Watch, DroppedSenderClosesAfterTheLastUnseenValue) {
  asio::io_context ctx;
  auto [tx, rx] = watch::channel<int>(0);
  ASSERT_TRUE(tx.send(7));
  {
    auto drop = std::move(tx);
  }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(testing::run(ctx, rx.changed()));
  EXPECT_EQ(rx.borrow(), 7);
  EXPECT_EQ(testing::run(ctx, rx.changed()), std::unexpected(Closed{}));
  EXPECT_EQ(rx.has_changed(), std::unexpected(Closed{}));
}

TEST(Watch, SenderDroppedWhileWaitingEndsTheWaitWithClosed) {
  asio::io_context ctx;
  auto [tx, rx] = watch::channel<int>(0);
  auto result = asio::co_spawn(ctx, rx.changed(), asio::use_future);
  ctx.poll();
  std::jthread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  dropper.join();
  ctx.run();
  EXPECT_EQ(result.get(), std::unexpected(Closed{}));
}

TEST(Watch, CancelledWaitLosesNoLaterChange) {
  asio::io_context ctx;
  auto [tx, rx] = watch::channel<int>(0);
  CancellationToken token;
  auto waited = asio::co_spawn(ctx, until_cancelled(token, rx.changed()), asio::use_future);
  ctx.poll();
  token.cancel();
  ctx.run();
  EXPECT_EQ(waited.get(), std::unexpected(Cancelled{}));
  ASSERT_TRUE(tx.send(3));
  EXPECT_TRUE(testing::run(ctx, rx.changed()));
  EXPECT_EQ(rx.borrow(), 3);
}

TEST(Watch, ObserverOnOtherThreadsSeesIncreasingValuesUpToTheLast) {
  asio::io_context ctx;
  auto [tx, rx] = watch::channel<int>(0);
  constexpr int LAST = 2000;
  auto observe = [](watch::Receiver<int> rx) -> asio::awaitable<int> {
    int previous = 0;
    while (co_await rx.changed()) {
      int now = rx.borrow_and_update();
      if (now < previous) co_return -1;
      previous = now;
    }
    co_return previous;
  };
  auto seen = asio::co_spawn(ctx, observe(rx), asio::use_future);
  {
    auto drop = std::move(rx);
  }
  std::jthread writer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= LAST; ++i) tx.send_replace(i);
    auto gone = std::move(tx);
  });
  testing::run_threads(ctx, 3);
  EXPECT_EQ(seen.get(), LAST);
}

}  // namespace
}  // namespace pellmora::async
