/*
 * Tests drive a Protector through Rig. Rig combines a FakeClock starting at 1000 s, a FakeHalt and
 * a SharedState with fixed shutdown settings. The tests read what reached the push broadcast, the
 * notice watch, the in-memory outbox, the halt and the log. With these settings a countdown notice
 * carries a deadline 60 s after its start (1000 + 60 = 1060), and a deferral answered at 1030
 * moves it to 1090. The last test sets the wall clock by two hours either way and checks that the
 * power-off and the time-cap countdown still come after the same steady time.
 */
#include "protector.hpp"

#include <thread>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <pellmora/log.hpp>
#include <pellmora/testing/fake_clock.hpp>
#include <shutdown/testing.hpp>

namespace pellmora_agent::shipper {
namespace {

using pellmora_ipc::payload::Push;
using pellmora_ipc::shutdown::ShutdownCause;
using pellmora_ipc::shutdown::ShutdownPhase;
using shutdown::decide::ShutdownSettings;
using namespace std::chrono_literals;

constexpr std::uint32_t BATTERY = 0x2;
constexpr std::uint32_t BATTERY_LOW = 0x6;

// Expected payloads are compared as text, so key order is the order the writer produced.
std::string text(const pellmora::json::Value& v) {
  std::string out;
  pellmora::json::Writer w(out);
  pellmora::json::write_value(w, v);
  return out;
}

struct Rig {
  // When enrolled, Rig has an outbox and a BufferShutdownRecorder over it. Otherwise it has no
  // outbox and a DiscardingRecorder, so published outcomes only reach the log.
  explicit Rig(bool enrolled, ShutdownSettings s = {true, "ups", 10, 60}) {
    shared->set_shutdown_settings(std::move(s));
    if (enrolled) outbox = std::make_shared<buffer::MemoryBuffer>();
    std::shared_ptr<shutdown::halt::ShutdownRecorder> recorder = std::make_shared<shutdown::halt::DiscardingRecorder>();
    if (outbox) recorder = std::make_shared<BufferShutdownRecorder>(outbox, time.clock());
    protector.emplace(Supervisor{{}, shared->shutdown_settings_rx(), halt, recorder}, shared, outbox, time.clock());
  }

  std::vector<buffer::BufferedItem> items() {
    // The peek is dereferenced unchecked; without an outbox the result is an empty list.
    return outbox ? *outbox->peek_batch(100) : std::vector<buffer::BufferedItem>{};
  }
  std::vector<ShutdownNotice> pushed() {
    std::vector<ShutdownNotice> out;
    while (auto p = pushes.try_recv()) out.push_back(std::get<ShutdownNotice>(p->kind));
    return out;
  }
  // Each tick runs on a fresh io_context, and get rethrows anything the coroutine threw.
  void run_tick() {
    asio::io_context ctx;
    auto done = asio::co_spawn(ctx, protector->tick(), asio::use_future);
    ctx.run();
    done.get();
  }

  pellmora::testing::FakeClock time{1000};
  std::shared_ptr<SharedState> shared = SharedState::create();
  // Subscribed at construction, so pushes from the first feed on are caught. shared must be
  // declared before this member for that to work.
  pellmora::async::broadcast::Receiver<Push> pushes = shared->subscribe_pushes();
  std::shared_ptr<shutdown::testing::FakeHalt> halt = std::make_shared<shutdown::testing::FakeHalt>();
  std::shared_ptr<buffer::MemoryBuffer> outbox;
  std::optional<Protector> protector;
};

// Postpones through the pipe's answer path and returns what the client is told.
ipc_server::backend::Outcome answer(Protector& p, std::uint64_t episode, bool defer) {
  // The protector sends the reply inside answer, so recv completes on the first run.
  auto [tx, rx] = pellmora::async::oneshot::channel<ipc_server::backend::Outcome>();
  p.answer(ShutdownAnswer{episode, defer, std::move(tx)});
  asio::io_context ctx;
  auto got = asio::co_spawn(ctx, rx.recv(), asio::use_future);
  ctx.run();
  return *got.get();
}

TEST(Protector, NoticeWatchFollowsEveryStep) {
  Rig r(false);
  auto rx = r.protector->notice_rx();
  EXPECT_EQ(rx.borrow(), std::nullopt);
  // This reading gives no report, yet the watch is still woken.
  r.protector->feed("ups", 0x1);  // no report, but the channel is refreshed
  EXPECT_TRUE(*rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), std::nullopt);
  EXPECT_TRUE(r.pushed().empty());

  r.protector->feed("ups", BATTERY_LOW);
  // The countdown's deadline is 1060, which is 1000 + 60.
  const ShutdownNotice counting{1, ShutdownPhase::Counting, ShutdownCause::LowBattery, "ups", 1060, true};
  EXPECT_EQ(rx.borrow_and_update(), counting);
  EXPECT_EQ(r.pushed(), std::vector<ShutdownNotice>{counting});
}

// After one accepted postpone, a second postpone and an answer for episode 9 are refused and
// publish nothing. The outbox therefore holds exactly one item.
TEST(Protector, EnrolledPostponeIsRecordedOnceAndRefusalsAreAnswered) {
  Rig r(true);
  r.protector->feed("ups", BATTERY_LOW);
  r.time.set(1030);
  EXPECT_EQ(answer(*r.protector, 1, true), ipc_server::backend::Outcome{});
  EXPECT_EQ(answer(*r.protector, 1, true).error(),
            "This shutdown has already been postponed once and cannot be postponed again.");
  EXPECT_EQ(answer(*r.protector, 9, false).error(),
            "That shutdown countdown is over; answer the one that is running now.");

  const auto items = r.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, 2);
  EXPECT_EQ(items[0].device_uid, "ups");
  EXPECT_EQ(items[0].ts_device, "1970-01-01T00:17:10Z");
  EXPECT_EQ(items[0].idempotency_key.size(), 26u);
  // Deferred maps to WARNING, which serializes as severity 2.
  EXPECT_EQ(text(items[0].payload),
            R"({"kind":2,"idempotency_key":")" + items[0].idempotency_key +
                R"(","device_uid":"ups","ts_device":"1970-01-01T00:17:10Z","type":11,"severity":2,)"
                R"("payload":{"outcome":"deferred","cause":"low_battery","episode":1,"ok":true,"error":null}})");
  const auto notices = r.pushed();
  ASSERT_EQ(notices.size(), 2u);
  // The first notice is the Counting one from the feed. This one is the deferral answered at 1030,
  // with deadline 1030 + 60 = 1090.
  EXPECT_EQ(notices[1], (ShutdownNotice{1, ShutdownPhase::Deferred, ShutdownCause::LowBattery, "ups", 1090, false}));
  EXPECT_EQ(r.protector->notice_rx().borrow(), notices[1]);
}

// With a pool for blocking work, the power-off request (a system program) is
// made there; its refusal is still logged and recorded once it comes back.
TEST(Protector, PowerOffRequestIsMadeOnTheBlockingPool) {
  Rig r(true);
  asio::thread_pool pool(1);
  auto recorder = std::make_shared<BufferShutdownRecorder>(r.outbox, r.time.clock());
  // The protector is rebuilt with a one-thread pool, so advance makes the request off the test
  // thread.
  r.protector.emplace(Supervisor{{}, r.shared->shutdown_settings_rx(), r.halt, recorder}, r.shared, r.outbox,
                      r.time.clock(), pool.get_executor());
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  std::thread::id asked_on;
  r.halt->on_power_off = [&asked_on] { asked_on = std::this_thread::get_id(); };
  // Makes the fake halt refuse, so the outcome that comes back carries an error.
  r.halt->refuse_with = "shutdown not armed: this process is not the pellmora-agent service";
  r.protector->feed("ups", BATTERY_LOW);
  r.time.set(1060);
  r.run_tick();
  ASSERT_EQ(r.halt->reasons, std::vector<std::string>{"UPS ups: low battery, automatic shutdown (pellmora-agent)"});
  EXPECT_NE(asked_on, std::thread::id{});
  EXPECT_NE(asked_on, std::this_thread::get_id());
  // The expiry record and the refused-request record.
  EXPECT_EQ(r.items().size(), 2u);
  EXPECT_EQ(sink->count("the operating system refused the shutdown request"), 1u);
  const auto notices = r.pushed();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().phase, ShutdownPhase::Expired);
}

// Without a pool the supervisor makes the request within its step. The test expects the expiry
// item with ok true, then an item with severity 3, ok false and the refusal text.
TEST(Protector, RefusedPowerOffLeavesTwoRecords) {
  Rig r(true);
  r.halt->refuse_with = "shutdown not armed: this process is not the pellmora-agent service";
  r.protector->feed("ups", BATTERY_LOW);
  r.time.set(1060);
  r.run_tick();
  ASSERT_EQ(r.halt->reasons.size(), 1u);
  const auto items = r.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_NE(text(items[0].payload)
                .find(R"("payload":{"outcome":"expired","cause":"low_battery","episode":1,"ok":true,"error":null})"),
            std::string::npos);
  EXPECT_NE(text(items[1].payload)
                .find(R"("severity":3,"payload":{"outcome":"expired","cause":"low_battery","episode":1,"ok":false,)"
                      R"("error":"shutdown not armed: this process is not the pellmora-agent service"})"),
            std::string::npos);
}

TEST(Protector, UnenrolledOutcomesAreOnlyLogged) {
  Rig r(false);
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  r.protector->feed("ups", BATTERY_LOW);
  EXPECT_EQ(answer(*r.protector, 1, true), ipc_server::backend::Outcome{});
  const auto records = sink->records();
  ASSERT_EQ(sink->count("shutdown episode on an agent that is not enrolled; nothing will reach a cloud"), 1u);
  // The log carries outcome_name's form, "Deferred", not the payload's "deferred".
  EXPECT_EQ(records.back().field("outcome"), "Deferred");
  EXPECT_EQ(records.back().field("device"), "ups");
}

TEST(Protector, TickDoesNothingWhileDisabled) {
  // Disabled settings leave nothing armed, so the tick returns before pushing.
  Rig r(true, {false, "ups", 10, 60});
  r.run_tick();
  EXPECT_TRUE(r.pushed().empty());
}

// A tick needs no reading: it sends the countdown's notice and ends the
// countdown at its deadline whatever the UPS does meanwhile.
TEST(Protector, TickExpiresACountdownWithoutAReading) {
  Rig r(false);
  r.protector->feed("ups", BATTERY_LOW);
  (void)r.pushed();
  r.time.set(1060);
  r.run_tick();
  EXPECT_EQ(r.pushed(),
            (std::vector<ShutdownNotice>{{1, ShutdownPhase::Counting, ShutdownCause::LowBattery, "ups", 1060, true},
                                         {1, ShutdownPhase::Expired, ShutdownCause::LowBattery, "ups", 0, true}}));
  EXPECT_EQ(r.halt->reasons.size(), 1u);
}

TEST(Protector, AMainsReadingEndsAnEpisodeWithoutCountdownSilently) {
  Rig r(false);
  // This reading starts an episode without a countdown; the mains reading then ends it with no
  // push.
  r.protector->feed("ups", BATTERY);
  r.time.set(1010);
  r.protector->feed("ups", 0x1);
  EXPECT_TRUE(r.protector->supervisor().episode.idle());
  EXPECT_TRUE(r.pushed().empty());
}

// The episode's periods are measured on the steady clock: a wall clock set
// back by hours must not hold off the power-off of a running countdown, one
// set forward must not bring it (or a time-cap countdown) early, and the
// notices go on showing the deadline in the time of day clients read.
TEST(Protector, EpisodePeriodsHoldWhenTheWallClockIsSet) {
  constexpr std::int64_t T0 = 1'700'000'000;
  struct Case {
    std::uint32_t flags;
    std::chrono::seconds step;
    std::chrono::seconds period;  // to the power-off, or to the time-cap countdown
  };
  // Each case sets the wall clock by ±2 h after the first reading. BATTERY_LOW's period is its 60
  // s countdown; BATTERY's is the 600 s before a time-cap countdown starts.
  const Case cases[] = {
      {BATTERY_LOW, -2h, 60s},
      {BATTERY_LOW, 2h, 60s},
      {BATTERY, 2h, 600s},
      {BATTERY, -2h, 600s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << c.flags << ", step " << c.step.count() << " s");
    Rig r(false);
    r.time.set(T0);
    r.protector->feed("ups", c.flags);
    (void)r.pushed();
    // The deadlines in notices move with the wall clock. For example, -2h makes the first case's
    // deadline T0 - 7200 + 60.
    const std::int64_t shifted = T0 + c.step.count();

    r.time.step_wall(c.step);
    r.time.advance(c.period - 1s);
    r.run_tick();
    // One second before the period ends, nothing is asked of the halt whichever way the clock was
    // set.
    EXPECT_TRUE(r.halt->reasons.empty());
    if (c.flags == BATTERY_LOW) {
      EXPECT_EQ(r.pushed(), (std::vector<ShutdownNotice>{
                                {1, ShutdownPhase::Counting, ShutdownCause::LowBattery, "ups", shifted + 60, true}}));
    } else {
      EXPECT_TRUE(r.pushed().empty());
    }

    r.time.advance(1s);
    r.run_tick();
    const auto notices = r.pushed();
    ASSERT_FALSE(notices.empty());
    if (c.flags == BATTERY_LOW) {
      EXPECT_EQ(notices.back().phase, ShutdownPhase::Expired);
      EXPECT_EQ(r.halt->reasons.size(), 1u);
    } else {
      EXPECT_EQ(notices.back(),
                (ShutdownNotice{1, ShutdownPhase::Counting, ShutdownCause::TimeCap, "ups", shifted + 660, true}));
      EXPECT_TRUE(r.halt->reasons.empty());
    }
  }
}

}  // namespace
}  // namespace pellmora_agent::shipper
