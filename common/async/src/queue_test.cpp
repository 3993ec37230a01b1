#include <pellmora/async/queue.hpp>

#include <pellmora/async/time.hpp>
#include <pellmora/testing/run.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>

namespace pellmora::async {
namespace {

TEST(Queue, SendToAGoneReceiverGivesTheValueBack) {
  auto [tx, rx] = queue::channel<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  {
    auto drop = std::move(rx);
  }
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.send(std::make_unique<int>(9));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().value);
  EXPECT_EQ(*refused.error().value, 9);
}

TEST(Queue, ReceiverDrainsQueuedValuesBeforeItSeesTheEnd) {
  asio::io_context ctx;
  auto [tx, rx] = queue::channel<int>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  auto clone = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(clone.send(2));
  {
    auto drop = std::move(tx);
  }
  EXPECT_FALSE(rx.is_closed()) << "a clone still sends";
  {
    auto drop = std::move(clone);
  }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(testing::run(ctx, rx.recv()), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(testing::run(ctx, rx.recv()), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

TEST(Queue, ClosedReceiverRefusesSendsButKeepsWhatWasQueued) {
  auto [tx, rx] = queue::channel<int>();
  ASSERT_TRUE(tx.send(1));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(*rx.try_recv(), 1);
}

TEST(Queue, ProducersOnManyThreadsArriveCompleteAndInTheirOwnOrder) {
  asio::io_context ctx;
  auto [tx, rx] = queue::channel<std::pair<int, int>>();
  constexpr int PRODUCERS = 4, EACH = 1000;
  auto consume = [](queue::Receiver<std::pair<int, int>> rx) -> asio::awaitable<bool> {
    std::map<int, int> next;
    int total = 0;
    while (auto item = co_await rx.recv()) {
      if (item->second != next[item->first]++) co_return false;
      ++total;
    }
    co_return total == PRODUCERS* EACH;
  };
  auto ok = asio::co_spawn(ctx, consume(std::move(rx)), asio::use_future);
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
      producers.emplace_back([p, tx = tx]() mutable {
        for (int i = 0; i < EACH; ++i) EXPECT_TRUE(tx.send({p, i}));
      });
    }
    {
      auto drop = std::move(tx);
    }
    testing::run_threads(ctx, 2);
  }
  EXPECT_TRUE(ok.get());
}

TEST(Queue, ThreadWithoutRuntimeBlocksForValuesUntilTheLastSenderGoes) {
  asio::io_context ctx;
  auto [tx, rx] = queue::channel<int>();
  int sum = 0;
  std::jthread worker([&sum, rx = std::move(rx)]() mutable {
    while (auto value = rx.blocking_recv()) sum += *value;
  });
  auto produce = [](queue::Sender<int> tx) -> asio::awaitable<void> {
    for (int i = 1; i <= 100; ++i) tx.send(i);
    co_return;
  };
  testing::run(ctx, produce(std::move(tx)));
  worker.join();
  EXPECT_EQ(sum, 5050);
}

TEST(Queue, ReceiveThatLosesARaceLeavesItsValueQueued) {
  for (int round = 0; round < 50; ++round) {
    asio::io_context ctx;
    auto [tx, rx] = queue::channel<int>();
    CancellationToken token;
    token.cancel();
    ASSERT_TRUE(tx.send(round));
    auto raced = testing::run(ctx, until_cancelled(token, rx.recv()));
    if (raced) {
      EXPECT_EQ(**raced, round);
    } else {
      EXPECT_EQ(*rx.try_recv(), round) << "the value stayed queued";
    }
  }
}

TEST(Queue, CancelWhileWaitingThenReceiveLater) {
  asio::io_context ctx;
  auto [tx, rx] = queue::channel<int>();
  CancellationToken token;
  auto waited = asio::co_spawn(ctx, until_cancelled(token, rx.recv()), asio::use_future);
  ctx.poll();
  std::jthread([token] { token.cancel(); }).join();
  ctx.run();
  EXPECT_EQ(waited.get(), std::unexpected(Cancelled{}));
  ASSERT_TRUE(tx.send(4));
  EXPECT_EQ(testing::run(ctx, rx.recv()), 4);
}

}  // namespace
}  // namespace pellmora::async
