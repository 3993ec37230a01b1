#include "local_loop.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>

#include <buffer/buffer.hpp>
#include <pellmora/async/oneshot.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora/log.hpp>
#include <pellmora/testing/fake_clock.hpp>
#include "test_support.hpp"
#include <shutdown/testing.hpp>

namespace pellmora_agent::shipper {
namespace {

using namespace std::chrono_literals;
using pellmora_ipc::shutdown::ShutdownCause;
using pellmora_ipc::shutdown::ShutdownPhase;
using shutdown::decide::ShutdownSettings;
using testing::FakeSource;
using testing::next_notice_in;
using testing::next_push;
using testing::next_sample_of;
using testing::notice_within;
using testing::until;
namespace async = pellmora::async;

TEST(StatusEvents, EachFlagChangeGivesItsEventsInOrder) {
  struct Case {
    std::uint32_t from, to;
    std::vector<StatusEvent> events;
  };
  const Case cases[] = {
      {0x2, 0x1, {{2, 1}}},                    // back on mains
      {0x1, 0x206, {{1, 2}, {3, 3}, {4, 3}}},  // on battery, low, fault at once
      {0x1, 0x48, {{5, 2}, {9, 2}}},           // replace battery, overload
      {0x40, 0x0, {{10, 1}}},                  // overload cleared
      {0x20C, 0x0, {}},                        // low, replace and fault going away are silent
      {0x1, 0x1 | 0x10 | 0x80 | 0x100, {}},    // flags without events
      {0x2, 0x2, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_status_events(c.from, c.to), c.events) << std::hex << c.from << " -> " << c.to;
  }
}

TEST(Telemetry, IntervalIsBoundedAndSnapshotsAreDueOncePerPeriod) {
  auto [interval_tx, interval_rx] = async::watch::channel<Duration>(1s);
  auto [disabled_tx, disabled_rx] = async::watch::channel<std::set<std::string>>({});
  LocalState state;
  EXPECT_EQ(state.sample_interval(), 30s);  // not enrolled: whatever the cloud says

  state.telemetry = Telemetry{nullptr, interval_rx, disabled_rx, {}, {}};
  const std::pair<Duration, Duration> bounds[] = {{1s, 2s}, {2s, 2s}, {17s, 17s}, {30s, 30s}, {45s, 30s}};
  for (const auto& [cloud, pass] : bounds) {
    interval_tx.send_replace(cloud);
    EXPECT_EQ(state.sample_interval(), pass);
  }

  Telemetry& t = *state.telemetry;
  const pellmora::Clock::SteadyTime start{std::chrono::hours(24)};
  EXPECT_TRUE(t.snapshot_due("a", start, 45s));
  EXPECT_FALSE(t.snapshot_due("a", start + 44s, 45s));
  EXPECT_TRUE(t.snapshot_due("b", start + 44s, 45s));  // per device
  EXPECT_TRUE(t.snapshot_due("a", start + 45s, 45s));
  EXPECT_FALSE(t.snapshot_due("a", start + 89s, 45s));
}

TEST(DeviceViews, CopyTheDeclarationWithoutState) {
  model::DeviceDecl d;
  d.device_uid = "usb:serial:X1";
  d.source = 1;
  d.vendor = "APC";
  d.model = "Back-UPS";
  d.serial_raw = "X1 ";
  model::DeviceDecl bare;
  bare.device_uid = "snmp:host:10.0.0.2:161";
  bare.source = 2;
  bare.capabilities = std::vector<std::string>{"beeper_enable"};
  const auto views = device_views({d, bare});
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0], (DeviceView{"usb:serial:X1", "APC", "Back-UPS", "X1 ", 1, {}, std::nullopt}));
  EXPECT_EQ(
      views[1],
      (DeviceView{
          "snmp:host:10.0.0.2:161", std::nullopt, std::nullopt, std::nullopt, 2, {"beeper_enable"}, std::nullopt}));
}

// One local loop on a private io_context, with a controllable clock and source.
struct LoopRig {
  explicit LoopRig(ShutdownSettings settings = {true, "ups", 10, 60}) {
    shared->set_shutdown_settings(std::move(settings));
    timing.unenrolled_interval = 1h;
    timing.reread_period = 1h;
    timing.read_limit = 200ms;
    timing.clock = time.clock();
    protector.emplace(
        Supervisor{{}, shared->shutdown_settings_rx(), halt, std::make_shared<shutdown::halt::DiscardingRecorder>()},
        shared, nullptr, timing.clock);
    auto [tx, rx] = async::queue::channel<ShutdownAnswer>();
    answer_tx.emplace(std::move(tx));
    answers.emplace(std::move(rx));
  }

  // Starts the loop beside `driver`, runs both to their end and returns how the loop ended.
  Awaited run(asio::awaitable<void> driver, LoopInputs inputs = {}, std::optional<Telemetry> telemetry = std::nullopt) {
    asio::io_context io;
    auto loop = [&]() -> asio::awaitable<Awaited> {
      auto running = local_loop(std::move(telemetry), source, inputs, shared, token, *protector, answers, timing);
      Awaited ended = co_await std::move(running);
      token.cancel();  // a driver still waiting for something ends with the loop
      co_return ended;
    };
    auto ended = pellmora::testing::start(io, loop());
    pellmora::testing::start(io, std::move(driver));
    testing::run_all(io);
    return ended->result().value_or(Awaited{Awaited::Reconfigured{}});
  }

  // Sends an answer the way a pipe connection does and waits for the reply.
  asio::awaitable<ipc_server::backend::Outcome> answer(std::uint64_t episode, bool defer) {
    auto [tx, rx] = async::oneshot::channel<ipc_server::backend::Outcome>();
    ShutdownAnswer a{episode, defer, std::move(tx)};
    (void)answer_tx->send(std::move(a));
    auto got = co_await rx.recv();
    if (!got) co_return std::unexpected(std::string("no reply"));
    co_return *got;
  }

  pellmora::testing::FakeClock time{1000};
  std::shared_ptr<SharedState> shared = SharedState::create();
  async::broadcast::Receiver<pellmora_ipc::payload::Push> pushes = shared->subscribe_pushes();
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<shutdown::testing::FakeHalt> halt = std::make_shared<shutdown::testing::FakeHalt>();
  async::CancellationToken token;
  LoopTiming timing;
  std::optional<Protector> protector;
  std::optional<async::queue::Sender<ShutdownAnswer>> answer_tx;
  std::optional<AnswerRx> answers;
};

using Push = pellmora_ipc::payload::Push;

TEST(LocalLoop, PassesShowReadingsAndTurnFlagChangesIntoEvents) {
  LoopRig r;
  r.timing.unenrolled_interval = 5ms;
  r.source->order = {"ups", "other"};
  r.source->flags = {{"ups", 0x1}, {"other", 0x1}};

  const auto ended = r.run([](LoopRig& r) -> asio::awaitable<void> {
    auto first = co_await next_sample_of(r.pushes, "ups");
    EXPECT_EQ(first.state.ts, 1000);
    EXPECT_EQ(first.state.status_flags, 0x1u);
    EXPECT_EQ(first.state.battery_charge, 80.0);
    EXPECT_EQ(r.shared->devices().size(), 2u);

    // A first reading never gives an event; a change does, with the pass time.
    r.time.set(1010);
    r.source->flags["ups"] = 0x206;
    std::vector<StatusEvent> events;
    while (events.size() < 3) {
      auto e = co_await next_push<Push::Event>(r.pushes);
      EXPECT_EQ(e.device_uid, "ups");
      EXPECT_EQ(e.ts, 1010);
      events.push_back({e.event_type, e.severity});
    }
    EXPECT_EQ(events, (std::vector<StatusEvent>{{1, 2}, {3, 3}, {4, 3}}));

    // A device that leaves the list drops out of the view; back, it is compared with its old flags.
    r.source->order = {"ups"};
    co_await next_sample_of(r.pushes, "ups");
    co_await next_sample_of(r.pushes, "ups");
    EXPECT_EQ(r.shared->devices().size(), 1u);
    EXPECT_TRUE(co_await until([&r] { return r.source->under_way["other"] == 0; }));
    r.source->flags["other"] = 0x2;
    r.source->order = {"ups", "other"};
    auto back = co_await next_push<Push::Event>(r.pushes);
    EXPECT_EQ(back.device_uid, "other");
    EXPECT_EQ(back.event_type, 1);

    // A device that does not answer keeps the state clients saw last.
    r.source->silent = {"other"};
    co_await next_sample_of(r.pushes, "ups");
    co_await next_sample_of(r.pushes, "ups");
    const auto& views = r.shared->devices();
    EXPECT_EQ(views.size(), 2u);
    if (views.size() == 2) {
      EXPECT_TRUE(views[1].state);
      EXPECT_EQ(views[1].state.value_or(DeviceState{}).status_flags, 0x2u);
    }
    r.token.cancel();
  }(r));
  EXPECT_EQ(ended, Awaited{Awaited::Cancelled{}});
}

TEST(LocalLoop, ReadsAllDevicesAtOnceAndDropsThoseOutOfTime) {
  LoopRig r;
  r.source->order = {"a", "b", "c"};
  r.source->flags = {{"a", 0x1}, {"b", 0x2}, {"c", 0x1}};
  r.source->silent = {"c"};
  // "a" answers only once "b" is being read: read one after the other, "a" would run out of time.
  r.source->gates["a"] = [reads = &r.source->reads]() -> asio::awaitable<void> {
    while (std::find(reads->begin(), reads->end(), "b") == reads->end()) {
      asio::steady_timer tick(co_await asio::this_coro::executor, 1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  };
  r.timing.read_limit = 300ms;

  const auto ended = r.run([](LoopRig& r) -> asio::awaitable<void> {
    const auto shown = [&r] {
      const auto& views = r.shared->devices();
      return views.size() == 3 && views[0].state && views[1].state;
    };
    EXPECT_TRUE(co_await until(shown));
    // "c" runs out of time: it gives no reading, and the others were not held back for it.
    EXPECT_TRUE(co_await until([&r] { return r.source->under_way["c"] == 0; }));
    const auto& views = r.shared->devices();
    EXPECT_EQ(views.size(), 3u);
    if (views.size() == 3) {
      EXPECT_EQ(views[0].device_uid, "a");
      EXPECT_EQ(views[1].device_uid, "b");
      EXPECT_EQ(views[2].device_uid, "c");
      EXPECT_TRUE(views[0].state);
      EXPECT_EQ(views[1].state.value_or(DeviceState{}).status_flags, 0x2u);
      EXPECT_FALSE(views[2].state);
    }
    r.token.cancel();
  }(r));
  EXPECT_EQ(ended, Awaited{Awaited::Cancelled{}});
}

TEST(LocalLoop, AnswersApplyAtOnceBetweenPasses) {
  LoopRig r;
  r.source->order = {"ups"};
  r.source->flags = {{"ups", 0x6}};  // on battery and low: the countdown starts at the first reading
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);

  const auto ended = r.run([](LoopRig& r) -> asio::awaitable<void> {
    auto counting = co_await next_notice_in(r.pushes, ShutdownPhase::Counting);
    EXPECT_EQ(counting, (ShutdownNotice{1, ShutdownPhase::Counting, ShutdownCause::LowBattery, "ups", 1060, true}));
    EXPECT_EQ(r.shared->shutdown_notice_source()->borrow(), counting);

    r.time.set(1030);
    auto first = co_await r.answer(1, true);
    EXPECT_EQ(first, ipc_server::backend::Outcome{});
    auto deferred = co_await next_notice_in(r.pushes, ShutdownPhase::Deferred);
    EXPECT_EQ(deferred.deadline_ts, 1090);
    EXPECT_FALSE(deferred.can_defer);
    auto second = co_await r.answer(1, true);
    EXPECT_EQ(second ? std::string() : second.error(),
              "This shutdown has already been postponed once and cannot be postponed again.");
    auto ignored = co_await r.answer(1, false);
    EXPECT_EQ(ignored, ipc_server::backend::Outcome{});
    co_await next_notice_in(r.pushes, ShutdownPhase::Ignored);

    EXPECT_EQ(r.source->reads, std::vector<std::string>{"ups"});  // no reading was needed for any of it
    r.token.cancel();
  }(r));
  EXPECT_EQ(ended, Awaited{Awaited::Cancelled{}});
  EXPECT_EQ(sink->count("shutdown requested; stopping the local loop"), 1u);
  EXPECT_TRUE(r.halt->reasons.empty());
}

TEST(LocalLoop, OpenEpisodeRereadsTheArmedUpsAndExpiresOnTime) {
  LoopRig r;
  r.timing.reread_period = 5ms;  // passes stay an hour apart
  r.source->order = {"ups", "other"};
  r.source->flags = {{"ups", 0x6}, {"other", 0x1}};

  r.run([](LoopRig& r) -> asio::awaitable<void> {
    co_await next_notice_in(r.pushes, ShutdownPhase::Counting);
    r.time.set(1060);
    co_await next_notice_in(r.pushes, ShutdownPhase::Expired);
    r.token.cancel();
  }(r));
  EXPECT_EQ(r.halt->reasons, std::vector<std::string>{"UPS ups: low battery, automatic shutdown (pellmora-agent)"});
  // Only the armed UPS is re-read, and re-reads do not count as passes.
  EXPECT_GT(std::count(r.source->reads.begin(), r.source->reads.end(), "ups"), 1);
  EXPECT_EQ(std::count(r.source->reads.begin(), r.source->reads.end(), "other"), 1);
}

// Enrolled, the cloud's interval paces the passes. Whether it is shorter
// than the re-read period, equal to it (every wake is then a pass) or longer,
// the supervisor is ticked on every wake, so a countdown opened by a low
// battery or by the time on battery ends in the power-off. One second of the
// agent's is 5 ms here.
TEST(LocalLoop, CountdownsEndWhateverTheSamplingInterval) {
  constexpr Duration SECOND = 5ms;
  struct Case {
    std::uint32_t flags;
    std::int64_t counting_from;  // the wall time at which the countdown opens
    std::string reason;
  };
  const Case causes[] = {
      {0x6, 1000, "UPS ups: low battery, automatic shutdown (pellmora-agent)"},
      {0x2, 1060, "UPS ups: 1 minute on battery, automatic shutdown (pellmora-agent)"},
  };
  for (const int interval_s : {2, 3, 5, 15, 60}) {
    for (const Case& c : causes) {
      SCOPED_TRACE("interval " + std::to_string(interval_s) + " s, flags " + std::to_string(c.flags));
      LoopRig r({true, "ups", 1, 10});
      r.timing.min_interval = 2 * SECOND;
      r.timing.max_interval = 30 * SECOND;
      r.timing.reread_period = 2 * SECOND;
      r.source->order = {"ups"};
      r.source->flags = {{"ups", c.flags}};
      auto [interval_tx, interval_rx] = async::watch::channel<Duration>(interval_s * SECOND);
      auto [disabled_tx, disabled_rx] = async::watch::channel<std::set<std::string>>({});
      r.run(
          [](LoopRig& r, const Case& c) -> asio::awaitable<void> {
            co_await next_sample_of(r.pushes, "ups");
            r.time.set(c.counting_from);
            auto counting = co_await notice_within(r.pushes, ShutdownPhase::Counting);
            EXPECT_TRUE(counting) << "no countdown opened";
            if (counting) {
              EXPECT_EQ(counting->deadline_ts, c.counting_from + 10);
              r.time.set(counting->deadline_ts);
              EXPECT_TRUE(co_await notice_within(r.pushes, ShutdownPhase::Expired)) << "the countdown never ended";
            }
            r.token.cancel();
          }(r, c),
          {}, Telemetry{std::make_shared<buffer::MemoryBuffer>(), interval_rx, disabled_rx, {}, {}});
      EXPECT_EQ(r.halt->reasons, std::vector<std::string>{c.reason});
    }
  }
}

// A client that answers the countdown (a wrong episode, a refused ignore)
// faster than the re-read period wakes the loop each time; the re-read keeps
// the time it was set for, so the power-off comes within about one re-read
// period of the deadline, never at the next pass. One second of the agent's
// is 100 ms here; the answers come every 0.3 s.
TEST(LocalLoop, AnswersFasterThanTheRereadNeverHoldTheExpiryBack) {
  // An agent's second is a quarter of a real one: the bounds below leave a
  // busy machine half a real second beyond the re-read period.
  static constexpr Duration SECOND = 250ms;
  for (const int interval_s : {30, 7, 2}) {
    SCOPED_TRACE("interval " + std::to_string(interval_s) + " s");
    LoopRig r({true, "ups", 1, 10});
    r.timing.min_interval = 2 * SECOND;
    r.timing.max_interval = 30 * SECOND;
    r.timing.reread_period = 2 * SECOND;
    r.source->order = {"ups"};
    r.source->flags = {{"ups", 0x6}};
    auto [interval_tx, interval_rx] = async::watch::channel<Duration>(interval_s * SECOND);
    auto [disabled_tx, disabled_rx] = async::watch::channel<std::set<std::string>>({});
    std::optional<double> late_s;  // from the deadline to the power-off, in the agent's seconds
    r.run(
        [](LoopRig& r, std::optional<double>& late_s) -> asio::awaitable<void> {
          // The countdown opens at a pass: the next one is a whole interval away.
          auto counting = co_await notice_within(r.pushes, ShutdownPhase::Counting);
          EXPECT_TRUE(counting) << "no countdown opened";
          if (!counting) {
            r.token.cancel();
            co_return;
          }
          r.time.set(counting->deadline_ts);
          const auto deadline = std::chrono::steady_clock::now();
          asio::steady_timer pause(co_await asio::this_coro::executor);
          for (int i = 0; r.halt->reasons.empty() && std::chrono::steady_clock::now() - deadline < 60 * SECOND; ++i) {
            auto answering = r.answer(counting->episode + 1, i % 2 == 0);
            auto answered = co_await std::move(answering);
            EXPECT_FALSE(answered) << "an answer for another episode is refused";
            pause.expires_after(3 * SECOND / 10);
            co_await pause.async_wait(asio::use_awaitable);
          }
          if (!r.halt->reasons.empty()) {
            late_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - deadline) /
                     std::chrono::duration<double>(SECOND);
          }
          r.token.cancel();
        }(r, late_s),
        {}, Telemetry{std::make_shared<buffer::MemoryBuffer>(), interval_rx, disabled_rx, {}, {}});
    ASSERT_TRUE(late_s) << "the countdown never ended";
    // The re-read period and one answer's pause, with room for a busy machine.
    EXPECT_LT(*late_s, 4.5);
    EXPECT_EQ(r.halt->reasons, std::vector<std::string>{"UPS ups: low battery, automatic shutdown (pellmora-agent)"});
  }
}

// The deadline of a countdown passes while the loop has a UPS read or a
// listing under way that takes long or never ends: the power-off comes on
// the re-read's schedule all the same, and the armed UPS is never read twice
// at once. A card whose every answer takes 1.2 s needs about 12 s for the
// ten requests of one reading. One second of the agent's is 100 ms here.
TEST(LocalLoop, TheExpiryNeverWaitsForAUpsRead) {
  // An agent's second is a quarter of a real one: the bounds below leave a
  // busy machine half a real second beyond the re-read period.
  static constexpr Duration SECOND = 250ms;
  struct Case {
    std::string what;
    int interval_s;
    std::function<void(FakeSource&)> change;
    std::string starts;  // the read whose start (a uid) or the listing ("") that the deadline follows
  };
  const Case cases[] = {
      {"the armed UPS falls silent", 30, [](FakeSource& s) { s.silent.insert("ups"); }, "ups"},
      {"the armed UPS takes 12 s to answer", 30,
       [](FakeSource& s) {
         s.gates["ups"] = []() -> asio::awaitable<void> {
           asio::steady_timer slow(co_await asio::this_coro::executor, 12 * SECOND);
           co_await slow.async_wait(asio::use_awaitable);
         };
       },
       "ups"},
      {"another UPS falls silent", 7, [](FakeSource& s) { s.silent.insert("other"); }, "other"},
      // The shortest interval a cloud may send: every wake is a pass.
      {"another UPS falls silent at 2-s passes", 2, [](FakeSource& s) { s.silent.insert("other"); }, "other"},
      {"the listing hangs", 7,
       [](FakeSource& s) {
         s.listing_gate = []() -> asio::awaitable<void> {
           asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
           co_await never.async_wait(asio::use_awaitable);
         };
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopRig r;
    r.timing.unenrolled_interval = c.interval_s * SECOND;
    r.timing.reread_period = 2 * SECOND;
    r.timing.read_limit = 15 * SECOND;
    r.source->order = {"ups", "other"};
    r.source->flags = {{"ups", 0x6}, {"other", 0x1}};
    std::optional<double> late_s;  // from the deadline to the power-off, in the agent's seconds
    r.run([](LoopRig& r, const Case& c, std::optional<double>& late_s) -> asio::awaitable<void> {
      auto counting = co_await notice_within(r.pushes, ShutdownPhase::Counting);
      EXPECT_TRUE(counting) << "no countdown opened";
      if (counting) {
        FakeSource& s = *r.source;
        const auto started = [&s, &c] {
          return c.starts.empty() ? s.listings : static_cast<int>(std::count(s.reads.begin(), s.reads.end(), c.starts));
        };
        const int before = started();
        c.change(s);
        EXPECT_TRUE(co_await until([&] { return started() > before; }));
        r.time.set(counting->deadline_ts);
        const auto deadline = std::chrono::steady_clock::now();
        if (co_await notice_within(r.pushes, ShutdownPhase::Expired)) {
          late_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - deadline) /
                   std::chrono::duration<double>(SECOND);
        }
      }
      r.token.cancel();
    }(r, c, late_s));
    ASSERT_TRUE(late_s) << "the countdown never ended";
    // The re-read period, with room for a busy machine.
    EXPECT_LT(*late_s, 4.0);
    EXPECT_EQ(r.halt->reasons, std::vector<std::string>{"UPS ups: low battery, automatic shutdown (pellmora-agent)"});
    EXPECT_LE(r.source->most_under_way["ups"], 1);
  }
}

// A UPS that never answers holds back neither the pipe's list nor the other
// UPS's readings: the armed one opens its countdown at the first pass and is
// read again on the passes that follow, while the silent one's first read is
// still under way and is not asked for again.
TEST(LocalLoop, ASilentUpsHoldsBackNoOtherReading) {
  LoopRig r;
  r.timing.unenrolled_interval = 10ms;
  r.timing.read_limit = 1h;
  r.source->order = {"other", "ups"};
  r.source->flags = {{"other", 0x1}, {"ups", 0x6}};
  r.source->silent = {"other"};
  r.run([](LoopRig& r) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await notice_within(r.pushes, ShutdownPhase::Counting)) << "the countdown waited for the silent UPS";
    EXPECT_EQ(r.shared->devices().size(), 2u);
    for (int pass = 0; pass < 2; ++pass) {
      auto sample = async::with_timeout(next_sample_of(r.pushes, "ups"), 30s);
      EXPECT_TRUE(co_await std::move(sample)) << "pass " << pass;
    }
    r.token.cancel();
  }(r));
  EXPECT_EQ(std::count(r.source->reads.begin(), r.source->reads.end(), "other"), 1);
  EXPECT_GE(std::count(r.source->reads.begin(), r.source->reads.end(), "ups"), 3);
}

TEST(LocalLoop, EndsOnEnrollmentOrReconfigurationMidWait) {
  struct Case {
    std::function<void(SharedState&)> signal;
    Awaited expected;
  };
  const Case cases[] = {
      {[](SharedState& s) { s.publish_enrolled("https://cloud.example"); },
       Awaited{Awaited::Enrolled{"https://cloud.example"}}},
      {[](SharedState& s) { s.bump_reconfig(); }, Awaited{Awaited::Reconfigured{}}},
  };
  for (const auto& c : cases) {
    LoopRig r;
    r.source->order = {"ups"};
    r.source->flags = {{"ups", 0x1}};
    auto enrollment = r.shared->enrolled_rx();
    auto reconfig = r.shared->reconfig_rx();
    const auto ended = r.run(
        [](LoopRig& r, const Case& c) -> asio::awaitable<void> {
          co_await next_sample_of(r.pushes, "ups");
          c.signal(*r.shared);
        }(r, c),
        LoopInputs{&enrollment, &reconfig});
    EXPECT_EQ(ended, c.expected);
  }
}

// The first settings of an enrolled start come while the loop waits out the
// default interval: the readings follow the cloud's interval from then on,
// not after the old wait (a 5 s cloud saw no reading for 30 s).
TEST(LocalLoop, ANewIntervalShortensTheWaitUnderWay) {
  LoopRig r;
  r.timing.min_interval = 1ms;
  r.timing.max_interval = 1h;
  r.source->order = {"ups"};
  r.source->flags = {{"ups", 0x1}};
  auto [interval_tx, interval_rx] = async::watch::channel<Duration>(1h);
  auto [disabled_tx, disabled_rx] = async::watch::channel<std::set<std::string>>({});
  bool second = false;
  r.run(
      [](LoopRig& r, async::watch::Sender<Duration>& interval, bool& second) -> asio::awaitable<void> {
        co_await next_sample_of(r.pushes, "ups");
        interval.send_replace(5ms);
        co_await next_sample_of(r.pushes, "ups");
        second = true;
        r.token.cancel();
      }(r, interval_tx, second),
      {}, Telemetry{std::make_shared<buffer::MemoryBuffer>(), interval_rx, disabled_rx, {}, {}});
  EXPECT_TRUE(second);
}

TEST(LocalLoop, EnrolledItemsReachTheOutboxExceptForDisabledDevices) {
  LoopRig r;
  r.timing.min_interval = 5ms;
  r.source->order = {"ups", "off"};
  r.source->flags = {{"ups", 0x1}, {"off", 0x1}};
  auto outbox = std::make_shared<buffer::MemoryBuffer>();
  auto [interval_tx, interval_rx] = async::watch::channel<Duration>(5ms);
  auto [disabled_tx, disabled_rx] = async::watch::channel<std::set<std::string>>({"off"});

  r.run(
      [](LoopRig& r) -> asio::awaitable<void> {
        co_await next_sample_of(r.pushes, "off");
        r.source->flags = {{"ups", 0x2}, {"off", 0x2}};
        std::set<std::string> seen;
        while (seen.size() < 2) {
          auto e = co_await next_push<Push::Event>(r.pushes);
          seen.insert(e.device_uid);
        }
        r.token.cancel();
      }(r),
      {}, Telemetry{outbox, interval_rx, disabled_rx, {}, {}});

  const auto items = *outbox->peek_batch(100);
  std::multiset<std::pair<int, std::string>> kinds;
  for (const auto& item : items) kinds.emplace(item.kind, item.device_uid);
  EXPECT_EQ(kinds, (std::multiset<std::pair<int, std::string>>{{1, "ups"}, {2, "ups"}}));
  const auto event_item = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.kind == 2; });
  ASSERT_NE(event_item, items.end());
  std::string event;
  pellmora::json::Writer w(event);
  pellmora::json::write_value(w, event_item->payload);
  EXPECT_NE(event.find(R"("type":1,"severity":2,"payload":{"from":1,"to":2})"), std::string::npos) << event;
}

// Snapshots are paced by the steady clock: a wall clock set back by hours
// (NTP, a resumed machine) does not stop them, and one set forward does not
// send the next one early.
TEST(LocalLoop, SnapshotsKeepTheirPeriodWhenTheWallClockIsSet) {
  LoopRig r;
  r.timing.min_interval = 1ms;
  r.timing.max_interval = 5ms;  // passes come quickly; the snapshots' period is the cloud's 30 s
  r.source->order = {"ups"};
  r.source->flags = {{"ups", 0x1}};
  r.time.set(1'700'000'000);  // 2023-11-14T22:13:20Z
  auto outbox = std::make_shared<buffer::MemoryBuffer>();
  auto [interval_tx, interval_rx] = async::watch::channel<Duration>(30s);
  auto [disabled_tx, disabled_rx] = async::watch::channel<std::set<std::string>>({});

  // The outbox keeps a device's latest snapshot only: its stamp tells whether another was taken.
  struct Step {
    std::function<void(pellmora::testing::FakeClock&)> move;
    std::string latest;  // ts_device of the snapshot in the outbox afterwards
  };
  const std::vector<Step> steps = {
      {[](auto&) {}, "2023-11-14T22:13:20Z"},
      {[](auto& t) { t.step_wall(-2h); }, "2023-11-14T22:13:20Z"},
      {[](auto& t) { t.advance(30s); }, "2023-11-14T20:13:50Z"},
      {[](auto& t) { t.step_wall(5h); }, "2023-11-14T20:13:50Z"},
      {[](auto& t) { t.advance(29s); }, "2023-11-14T20:13:50Z"},
      {[](auto& t) { t.advance(1s); }, "2023-11-15T01:14:20Z"},
  };
  std::vector<std::string> seen;
  r.run(
      [](LoopRig& r, const std::vector<Step>& steps, buffer::MemoryBuffer& outbox,
         std::vector<std::string>& seen) -> asio::awaitable<void> {
        for (const auto& step : steps) {
          step.move(r.time);
          // A pass that began before the move may still report; the third
          // sample from now comes after a whole pass that saw the move.
          auto pushes = r.shared->subscribe_pushes();
          for (int i = 0; i < 3; ++i) co_await next_sample_of(pushes, "ups");
          std::string latest;
          const auto items = outbox.peek_batch(100);
          for (const auto& item : *items) {
            if (item.kind == 1) latest = item.ts_device;
          }
          seen.push_back(latest);
        }
        r.token.cancel();
      }(r, steps, *outbox, seen),
      {}, Telemetry{outbox, interval_rx, disabled_rx, {}, {}});

  ASSERT_EQ(seen.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(seen[i], steps[i].latest) << "after step " << i;
}

// The agent's clocks running a hundred times as fast as the machine's, so
// that whatever takes real time (a read, a timer's lateness) takes time on
// the agent's clock too: one second of the agent's is 10 ms.
class FastClock final : public pellmora::Clock::Source {
 public:
  static constexpr int PACE = 100;
  pellmora::Clock::WallTime wall() const override {
    return pellmora::Clock::WallTime(std::chrono::seconds(1'700'000'000)) +
           std::chrono::duration_cast<pellmora::Clock::WallTime::duration>(elapsed());
  }
  pellmora::Clock::SteadyTime steady() const override {
    return pellmora::Clock::SteadyTime(std::chrono::hours(24)) + elapsed();
  }

 private:
  std::chrono::steady_clock::duration elapsed() const { return (std::chrono::steady_clock::now() - start_) * PACE; }
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// An outbox that counts the snapshots stored in it.
class CountingOutbox final : public buffer::Buffer {
 public:
  pellmora::Status enqueue(buffer::BufferedItem item) override {
    if (item.kind == model::item_kind::SNAPSHOT) ++snapshots;
    return inner.enqueue(std::move(item));
  }
  pellmora::Result<std::vector<buffer::BufferedItem>> peek_batch(std::size_t limit) override {
    return inner.peek_batch(limit);
  }
  pellmora::Status remove(const std::vector<std::string>& keys) override { return inner.remove(keys); }
  pellmora::Result<std::vector<std::pair<std::string, std::uint32_t>>> record_rejects(
      const std::vector<std::string>& keys) override {
    return inner.record_rejects(keys);
  }
  pellmora::Result<std::uint64_t> depth() override { return inner.depth(); }

  std::atomic<int> snapshots{0};
  buffer::MemoryBuffer inner;
};

// Every pass of an enrolled agent stores one snapshot of each UPS when the
// cloud's interval is no longer than the pass interval, however long each
// read takes: a read a little faster than the one before must not lose its
// pass's snapshot. The UPS answers in 1.9, 0.3, 1.2 or 0.6 s of the agent's,
// in turn; the cloud asks for 30 s (passes every 30 s) or the shortest it
// may send, 1 s (passes every 2 s, the shortest the agent takes).
TEST(LocalLoop, EveryPassStoresItsSnapshotHoweverLongTheReadsTake) {
  static constexpr Duration SECOND = std::chrono::milliseconds(1000 / FastClock::PACE);
  for (const int cloud_s : {30, 1}) {
    SCOPED_TRACE("cloud interval " + std::to_string(cloud_s) + " s");
    LoopRig r;
    r.timing.clock = pellmora::Clock(std::make_shared<FastClock>());
    // The timers run on the machine's clock: the pass interval, in the agent's seconds.
    r.timing.min_interval = r.timing.max_interval = std::clamp(cloud_s, 2, 30) * SECOND;
    r.source->order = {"ups"};
    r.source->flags = {{"ups", 0x1}};
    r.source->gates["ups"] = [reads = std::make_shared<int>(0)]() -> asio::awaitable<void> {
      static constexpr int TENTHS[] = {19, 3, 12, 6};
      asio::steady_timer answer(co_await asio::this_coro::executor, TENTHS[(*reads)++ % 4] * SECOND / 10);
      co_await answer.async_wait(asio::use_awaitable);
    };
    auto outbox = std::make_shared<CountingOutbox>();
    // The snapshots' period: the cloud's interval in the agent's seconds.
    auto [interval_tx, interval_rx] = async::watch::channel<Duration>(std::chrono::seconds(cloud_s));
    auto [disabled_tx, disabled_rx] = async::watch::channel<std::set<std::string>>({});
    int readings = 0;
    r.run(
        [](LoopRig& r, int& readings) -> asio::awaitable<void> {
          for (; readings < 10; ++readings) co_await next_sample_of(r.pushes, "ups");
          r.token.cancel();
        }(r, readings),
        {}, Telemetry{outbox, interval_rx, disabled_rx, {}, {}});
    EXPECT_EQ(outbox->snapshots.load(), readings);
  }
}

}  // namespace
}  // namespace pellmora_agent::shipper
