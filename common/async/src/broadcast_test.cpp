#include <pellmora/async/broadcast.hpp>

#include <pellmora/async/time.hpp>
#include <pellmora/testing/run.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace pellmora::async {
namespace {

using Result = broadcast::RecvResult<int>;

asio::awaitable<std::vector<Result>> drain(broadcast::Receiver<int>& rx) {
  std::vector<Result> got;
  for (;;) {
    got.push_back(co_await rx.recv());
    if (!got.back() && std::holds_alternative<Closed>(got.back().error())) co_return got;
  }
}

TEST(Broadcast, SlowReceiverIsToldExactlyHowManyItLostThenReadsTheRetainedOnes) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t skipped;  // 0: no lag
  };
  const Case cases[] = {{4, 3, 0}, {4, 4, 0}, {4, 5, 1}, {4, 10, 6}, {1, 3, 2}, {256, 300, 44}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " sent " << c.sent);
    asio::io_context ctx;
    auto [tx, rx] = broadcast::channel<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1u);
    {
      auto drop = std::move(tx);
    }
    auto got = testing::run(ctx, drain(rx));
    std::size_t at = 0;
    if (c.skipped > 0) {
      ASSERT_FALSE(got[at]);
      EXPECT_EQ(std::get<broadcast::Lagged>(got[at].error()).skipped, c.skipped);
      ++at;
    }
    for (int expected = static_cast<int>(c.skipped); expected < c.sent; ++expected, ++at) {
      ASSERT_TRUE(got[at]) << "value " << expected;
      EXPECT_EQ(*got[at], expected);
    }
    EXPECT_EQ(at + 1, got.size()) << "only Closed follows the values";
  }
}

TEST(Broadcast, SendCountsReceiversAndSubscribersSeeOnlyLaterValues) {
  auto [tx, first] = broadcast::channel<int>(8);
  {
    auto drop = std::move(first);
  }
  EXPECT_EQ(tx.send(1), 0u) << "nobody listens: dropped";
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto b = tx.subscribe();
  auto clone = tx;
  EXPECT_EQ(clone.send(3), 2u);
  EXPECT_EQ(*a.try_recv(), 2);
  EXPECT_EQ(*a.try_recv(), 3);
  EXPECT_EQ(*b.try_recv(), 3);
  EXPECT_EQ(b.try_recv().error(), broadcast::TryRecvFailure{TryRecvError::empty});
  {
    auto drop = std::move(tx);
  }
  EXPECT_EQ(b.try_recv().error(), broadcast::TryRecvFailure{TryRecvError::empty}) << "a clone still sends";
  {
    auto drop = std::move(clone);
  }
  EXPECT_EQ(b.try_recv().error(), broadcast::TryRecvFailure{TryRecvError::closed});
}

TEST(Broadcast, WaitingReceiverWakesOnSendAndOnTheLastSenderLeaving) {
  asio::io_context ctx;
  auto [tx, rx] = broadcast::channel<int>(4);
  auto first = asio::co_spawn(ctx, rx.recv(), asio::use_future);
  ctx.poll();
  std::jthread([&tx] { tx.send(42); }).join();
  ctx.run();
  EXPECT_EQ(*first.get(), 42);
  auto second = asio::co_spawn(ctx, rx.recv(), asio::use_future);
  ctx.restart();
  ctx.poll();
  std::jthread([tx = std::move(tx)]() mutable { auto gone = std::move(tx); }).join();
  ctx.run();
  auto closed = second.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(std::holds_alternative<Closed>(closed.error()));
}

TEST(Broadcast, ReceiveThatLosesARaceLeavesItsValueForTheNextReceive) {
  for (int round = 0; round < 50; ++round) {
    asio::io_context ctx;
    auto [tx, rx] = broadcast::channel<int>(4);
    CancellationToken token;
    token.cancel();
    tx.send(round);
    auto raced = testing::run(ctx, until_cancelled(token, rx.recv()));
    if (raced) {
      EXPECT_EQ(**raced, round);
    } else {
      EXPECT_EQ(*rx.try_recv(), round) << "the value stayed in the channel";
    }
  }
}

TEST(Broadcast, ManyReceiversOnManyThreadsAccountForEveryValue) {
  asio::io_context ctx;
  auto [tx, rx] = broadcast::channel<int>(256);
  constexpr int SENT = 5000;
  struct Tally {
    std::uint64_t values = 0, skipped = 0;
    bool ordered = true;
  };
  auto count = [](broadcast::Receiver<int> rx) -> asio::awaitable<Tally> {
    Tally tally;
    int previous = -1;
    for (;;) {
      auto got = co_await rx.recv();
      if (got) {
        if (*got <= previous) tally.ordered = false;
        previous = *got;
        ++tally.values;
      } else if (auto* lag = std::get_if<broadcast::Lagged>(&got.error())) {
        tally.skipped += lag->skipped;
      } else {
        co_return tally;
      }
    }
  };
  std::vector<std::future<Tally>> tallies;
  for (int i = 0; i < 3; ++i) tallies.push_back(asio::co_spawn(ctx, count(tx.subscribe()), asio::use_future));
  {
    auto drop = std::move(rx);
  }
  std::jthread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < SENT; ++i) tx.send(i);
    auto gone = std::move(tx);
  });
  testing::run_threads(ctx, 4);
  for (auto& f : tallies) {
    auto tally = f.get();
    EXPECT_TRUE(tally.ordered);
    EXPECT_EQ(tally.values + tally.skipped, static_cast<std::uint64_t>(SENT));
  }
}

}  // namespace
}  // namespace pellmora::async
