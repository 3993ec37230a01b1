#include <pellmora/async/cancellation.hpp>

#include <pellmora/testing/run.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pellmora::async {
namespace {

TEST(CancellationToken, CancelReachesDescendantsButNeverAncestors) {
  struct Case {
    const char* name;
    int cancelled;  // 0 root, 1 child, 2 grandchild
    bool root, child, grandchild;
  };
  const Case cases[] = {
      {"root", 0, true, true, true},
      {"child", 1, false, true, true},
      {"grandchild", 2, false, false, true},
  };
  for (const auto& c : cases) {
    CancellationToken root;
    auto child = root.child();
    auto grandchild = child.child();
    const CancellationToken* tokens[] = {&root, &child, &grandchild};
    tokens[c.cancelled]->cancel();
    EXPECT_EQ(root.is_cancelled(), c.root) << c.name;
    EXPECT_EQ(child.is_cancelled(), c.child) << c.name;
    EXPECT_EQ(grandchild.is_cancelled(), c.grandchild) << c.name;
  }
}

TEST(CancellationToken, ChildOfACancelledTokenStartsCancelledAndCopiesShareState) {
  CancellationToken root;
  auto copy = root;
  copy.cancel();
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());
  EXPECT_EQ(root, copy);
  EXPECT_FALSE(root == CancellationToken{});
}

TEST(CancellationToken, ADroppedChildNoLongerHearsItsParent) {
  CancellationToken root;
  for (int i = 0; i < 1000; ++i) root.child();
  root.cancel();  // the dropped children unregistered; nothing to touch
  EXPECT_TRUE(root.is_cancelled());
}

TEST(CancellationToken, CancelledCompletesAtOnceWhenAlreadyCancelled) {
  asio::io_context ctx;
  CancellationToken token;
  token.cancel();
  testing::run(ctx, token.cancelled());
  SUCCEED();
}

TEST(CancellationToken, ParentCancelledFromAnotherThreadWakesEveryWaitingChild) {
  asio::io_context ctx;
  CancellationToken root;
  std::atomic<int> woken = 0;
  constexpr int WAITERS = 16;
  for (int i = 0; i < WAITERS; ++i) {
    auto wait = [](CancellationToken token, std::atomic<int>& count) -> asio::awaitable<void> {
      co_await token.cancelled();
      ++count;
    };
    asio::co_spawn(ctx, wait(root.child().child(), woken), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  ctx.poll();  // every waiter parks
  EXPECT_EQ(woken, 0);
  std::jthread canceller([root] { root.cancel(); });
  testing::run_threads(ctx, 3);
  EXPECT_EQ(woken, WAITERS);
}

TEST(CancellationToken, CancelRacingWithWaitersOnManyThreadsWakesThemAll) {
  for (int round = 0; round < 20; ++round) {
    asio::io_context ctx;
    CancellationToken token;
    std::atomic<int> woken = 0;
    for (int i = 0; i < 8; ++i) {
      auto wait = [](CancellationToken t, std::atomic<int>& count) -> asio::awaitable<void> {
        co_await t.cancelled();
        ++count;
      };
      asio::co_spawn(ctx, wait(token, woken), [](std::exception_ptr) {});
    }
    std::jthread canceller([token] { token.cancel(); });
    testing::run_threads(ctx, 4);
    EXPECT_EQ(woken, 8);
  }
}

TEST(CancellationToken, StopCallbackRunsOnCancelAndNotAfterItsRemoval) {
  CancellationToken token;
  int calls = 0;
  {
    std::stop_callback removed(token.stop_token(), [&] { calls += 100; });
  }
  std::stop_callback counted(token.stop_token(), [&] { ++calls; });
  token.cancel();
  token.cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace pellmora::async
