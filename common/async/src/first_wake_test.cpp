#include <pellmora/async/first_wake.hpp>

#include <pellmora/async/oneshot.hpp>
#include <pellmora/async/queue.hpp>
#include <pellmora/testing/run.hpp>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <system_error>
#include <vector>

namespace pellmora::async {
namespace {

struct Report {
  bool cancelled = false;
  std::vector<int> from_a;
  std::vector<int> from_b;

  void merge(Report&& other) {
    cancelled |= other.cancelled;
    from_a.insert(from_a.end(), other.from_a.begin(), other.from_a.end());
    from_b.insert(from_b.end(), other.from_b.begin(), other.from_b.end());
  }
};

asio::awaitable<Report> next_of(queue::Receiver<int>* rx, std::vector<int> Report::* into) {
  auto receiving = rx->recv();
  auto got = co_await std::move(receiving);
  Report report;
  if (got) (report.*into).push_back(*got);
  co_return report;
}

asio::awaitable<Report> never(oneshot::Receiver<int>* rx) {
  auto receiving = rx->recv();
  co_await std::move(receiving);
  co_return Report{};
}

// Both queues are full, so inputs finish together; the wait must report each
// of them, and what a cancelled receive did not take stays in its queue:
// every value arrives exactly once and in its queue's order.
TEST(FirstWake, InputsThatFinishTogetherAreAllReportedAndNothingIsLost) {
  asio::io_context ctx;
  auto [tx_a, rx_a] = queue::channel<int>();
  auto [tx_b, rx_b] = queue::channel<int>();
  std::vector<int> sent_a;
  std::vector<int> sent_b;
  for (int i = 0; i < 50; ++i) {
    sent_a.push_back(i);
    sent_b.push_back(100 + i);
    ASSERT_TRUE(tx_a.send(i));
    ASSERT_TRUE(tx_b.send(100 + i));
  }
  {
    auto drop_a = std::move(tx_a);
    auto drop_b = std::move(tx_b);
  }  // a queue that runs dry now ends its receive at once, so a lost value shows as missing
  CancellationToken token;
  Report all;
  int both = 0;
  for (int round = 0; round < 100 && all.from_a.size() + all.from_b.size() < 100; ++round) {
    auto waking = first_wake(token, next_of(&rx_a, &Report::from_a), next_of(&rx_b, &Report::from_b));
    Report woke = testing::run(ctx, std::move(waking));
    ASSERT_FALSE(woke.cancelled);
    if (!woke.from_a.empty() && !woke.from_b.empty()) ++both;
    all.merge(std::move(woke));
  }
  EXPECT_EQ(all.from_a, sent_a);
  EXPECT_EQ(all.from_b, sent_b);
  EXPECT_GT(both, 0) << "the queues never finished together: the test shows nothing";
}

TEST(FirstWake, TheTokenFiringIsReportedAsCancelled) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot::channel<int>();
  CancellationToken token;
  token.cancel();
  auto waking = first_wake(token, never(&rx));
  EXPECT_TRUE(testing::run(ctx, std::move(waking)).cancelled);
}

// The caller itself cancelled: no input finished, and the wait says so
// rather than answering an empty report.
TEST(FirstWake, AWaitCancelledFromOutsideEndsWithOperationAborted) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot::channel<int>();
  CancellationToken token;
  asio::cancellation_signal stop;
  auto waking = first_wake(token, never(&rx));
  auto done = asio::co_spawn(ctx, std::move(waking), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  ctx.poll();
  stop.emit(asio::cancellation_type::terminal);
  ctx.run();
  try {
    done.get();
    ADD_FAILURE() << "the cancelled wait answered";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(token.is_cancelled());
}

}  // namespace
}  // namespace pellmora::async
