// What every end of the kit's channels and locks does when it is copied,
// moved or assigned over: the end it replaces lets go of its channel exactly
// as if it had been dropped.
#include <pellmora/async/broadcast.hpp>
#include <pellmora/async/mutex.hpp>
#include <pellmora/async/oneshot.hpp>
#include <pellmora/async/queue.hpp>
#include <pellmora/async/semaphore.hpp>
#include <pellmora/async/watch.hpp>
#include <pellmora/testing/run.hpp>

#include <gtest/gtest.h>

#include <type_traits>

namespace pellmora::async {
namespace {

template <class End, bool Copyable>
constexpr bool MOVES_AND_COPIES_AS =
    std::is_nothrow_move_constructible_v<End> && std::is_nothrow_move_assignable_v<End> &&
    std::is_copy_constructible_v<End> == Copyable && std::is_copy_assignable_v<End> == Copyable;

// Senders that fan in clone; a receiver that keeps a position does not.
static_assert(MOVES_AND_COPIES_AS<queue::Sender<int>, true>);
static_assert(MOVES_AND_COPIES_AS<queue::Receiver<int>, false>);
static_assert(MOVES_AND_COPIES_AS<broadcast::Sender<int>, true>);
static_assert(MOVES_AND_COPIES_AS<broadcast::Receiver<int>, false>);
static_assert(MOVES_AND_COPIES_AS<oneshot::Sender<int>, false>);
static_assert(MOVES_AND_COPIES_AS<oneshot::Receiver<int>, false>);
static_assert(MOVES_AND_COPIES_AS<watch::Sender<int>, false>);
static_assert(MOVES_AND_COPIES_AS<watch::Receiver<int>, true>);
static_assert(MOVES_AND_COPIES_AS<AsyncMutex::Guard, false>);
static_assert(MOVES_AND_COPIES_AS<Semaphore::Permit, false>);

TEST(ChannelEnds, SenderAssignedOverEndsTheWaitOnTheChannelItLeft) {
  asio::io_context ctx;
  {
    auto [left, rx] = queue::channel<int>();
    auto [other, other_rx] = queue::channel<int>();
    auto waiting = testing::start(ctx, rx.recv());
    ctx.poll();
    auto clone = other;
    left = clone;  // a copy over the last sender of the first channel
    testing::run_all(ctx);
    EXPECT_EQ(waiting->get(), std::nullopt);
    ASSERT_TRUE(left.send(5));
    EXPECT_EQ(*other_rx.try_recv(), 5) << "the assigned sender sends on the other channel";
  }
  {
    auto [left, rx] = broadcast::channel<int>(4);
    auto [other, other_rx] = broadcast::channel<int>(4);
    auto waiting = testing::start(ctx, rx.recv());
    ctx.poll();
    left = std::move(other);
    testing::run_all(ctx);
    EXPECT_EQ(waiting->get(), std::unexpected(broadcast::RecvError{Closed{}}));
    EXPECT_EQ(left.send(6), 1u);
    EXPECT_EQ(*other_rx.try_recv(), 6);
  }
  {
    auto [left, rx] = oneshot::channel<int>();
    auto [other, other_rx] = oneshot::channel<int>();
    auto waiting = testing::start(ctx, rx.recv());
    ctx.poll();
    left = std::move(other);
    testing::run_all(ctx);
    EXPECT_EQ(waiting->get(), std::unexpected(Closed{}));
    ASSERT_TRUE(left.send(7));
    EXPECT_EQ(*other_rx.try_recv(), 7);
  }
  {
    auto [left, rx] = watch::channel<int>(0);
    auto [other, other_rx] = watch::channel<int>(0);
    auto waiting = testing::start(ctx, rx.changed());
    ctx.poll();
    left = std::move(other);
    testing::run_all(ctx);
    EXPECT_EQ(waiting->get(), std::unexpected(Closed{}));
    ASSERT_TRUE(left.send(8));
    EXPECT_EQ(other_rx.borrow(), 8);
  }
}

TEST(ChannelEnds, AssigningAnEndToItselfKeepsItsClaim) {
  auto [tx, rx] = queue::channel<int>();
  auto& same = tx;
  tx = same;
  tx = std::move(same);
  EXPECT_FALSE(rx.is_closed());
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(*rx.try_recv(), 1);

  auto [wtx, wrx] = watch::channel<int>(0);
  auto& same_rx = wrx;
  wrx = same_rx;
  wrx = std::move(same_rx);
  EXPECT_EQ(wtx.receiver_count(), 1u);
}

TEST(ChannelEnds, ReceiverAssignedOverStopsCountingAndItsQueueRefusesSends) {
  auto [btx, first] = broadcast::channel<int>(4);
  auto second = btx.subscribe();
  EXPECT_EQ(btx.receiver_count(), 2u);
  first = std::move(second);
  EXPECT_EQ(btx.receiver_count(), 1u);

  auto [wtx, wrx] = watch::channel<int>(0);
  auto [other_tx, other_rx] = watch::channel<int>(0);
  ASSERT_TRUE(wtx.send(1));
  wrx.mark_seen();
  auto copy = other_rx;
  EXPECT_EQ(other_tx.receiver_count(), 2u);
  copy = wrx;
  EXPECT_EQ(other_tx.receiver_count(), 1u);
  EXPECT_EQ(wtx.receiver_count(), 2u);
  EXPECT_EQ(copy.has_changed(), false) << "a copy has seen what its original has seen";

  auto [qtx, qrx] = queue::channel<int>();
  auto [unused_tx, unused_rx] = queue::channel<int>();
  ASSERT_TRUE(qtx.send(1));
  qrx = std::move(unused_rx);
  EXPECT_TRUE(qtx.is_closed());
  EXPECT_FALSE(qtx.send(2));
}

TEST(ChannelEnds, GuardOrPermitAssignedOverGivesBackWhatItHeld) {
  AsyncMutex first, second;
  auto guard = first.try_lock();
  ASSERT_TRUE(guard);
  *guard = *second.try_lock();
  EXPECT_TRUE(first.try_lock()) << "the replaced guard unlocked";
  EXPECT_FALSE(second.try_lock());

  Semaphore permits(1), others(1);
  auto permit = permits.try_acquire();
  ASSERT_TRUE(permit);
  *permit = *others.try_acquire();
  EXPECT_EQ(permits.available_permits(), 1u);
  EXPECT_EQ(others.available_permits(), 0u);
}

}  // namespace
}  // namespace pellmora::async
