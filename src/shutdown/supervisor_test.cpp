#include "supervisor.hpp"

#include <gtest/gtest.h>

#include <pellmora/log.hpp>
#include "testing.hpp"

namespace pellmora_agent::shutdown::supervisor {
namespace {

using decide::Cause;
using decide::ShutdownSettings;
using pellmora_ipc::shutdown::ShutdownCause;
using pellmora_ipc::shutdown::ShutdownPhase;
using testing::FakeHalt;
using testing::RecordingRecorder;

constexpr std::uint32_t MAINS = 0x1;
constexpr std::uint32_t BATTERY = 0x2;
constexpr std::uint32_t BATTERY_LOW = 0x6;

struct Rig {
  explicit Rig(ShutdownSettings s = {true, "ups", 10, 60}) : channel(pellmora::async::watch::channel(std::move(s))) {}
  std::pair<pellmora::async::watch::Sender<ShutdownSettings>, pellmora::async::watch::Receiver<ShutdownSettings>>
      channel;
  std::shared_ptr<FakeHalt> halt = std::make_shared<FakeHalt>();
  std::shared_ptr<RecordingRecorder> recorder = std::make_shared<RecordingRecorder>();
  Supervisor sup{{}, channel.second, halt, recorder};
  void settings(ShutdownSettings s) { channel.first.send_replace(std::move(s)); }
};

TEST(Supervisor, ReasonTexts) {
  struct Case {
    Cause cause;
    std::uint32_t cap;
    const char* text;
  };
  const Case cases[] = {
      {Cause::TimeCap, 1, "UPS u: 1 minute on battery, automatic shutdown (pellmora-agent)"},
      {Cause::TimeCap, 0, "UPS u: 0 minutes on battery, automatic shutdown (pellmora-agent)"},
      {Cause::TimeCap, 10, "UPS u: 10 minutes on battery, automatic shutdown (pellmora-agent)"},
      {Cause::LowBattery, 1, "UPS u: low battery, automatic shutdown (pellmora-agent)"},
  };
  for (const auto& c : cases) EXPECT_EQ(power_off_reason(c.cause, c.cap, "u"), c.text);
}

TEST(Supervisor, CountdownNoticesThroughPostponeAndIgnore) {
  Rig r;
  EXPECT_EQ(r.sup.notice_now(), std::nullopt);
  EXPECT_EQ(r.sup.observe("ups", BATTERY, 100), std::nullopt);  // on battery, no countdown yet
  EXPECT_EQ(r.sup.notice_now(), std::nullopt);

  auto started = r.sup.observe("ups", BATTERY_LOW, 110);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->notice, (ShutdownNotice{1, ShutdownPhase::Counting, ShutdownCause::LowBattery, "ups", 170, true}));
  EXPECT_EQ(started->event, std::nullopt);

  auto deferred = r.sup.defer(1, 150);
  ASSERT_TRUE(deferred);
  EXPECT_EQ(deferred->notice,
            (ShutdownNotice{1, ShutdownPhase::Deferred, ShutdownCause::LowBattery, "ups", 210, false}));
  EXPECT_EQ(deferred->event, (ShutdownEvent{"ups", 1, Cause::LowBattery, ShutdownOutcome::Deferred, std::nullopt}));
  // Re-broadcasts say Counting; can_defer false tells the postponed countdown apart.
  EXPECT_EQ(r.sup.current_notice(),
            (ShutdownNotice{1, ShutdownPhase::Counting, ShutdownCause::LowBattery, "ups", 210, false}));
  EXPECT_EQ(r.sup.notice_now()->phase, ShutdownPhase::Deferred);

  // A second postpone is refused with no report at all, and the answer path says why.
  EXPECT_EQ(r.sup.defer(1, 160), std::nullopt);
  EXPECT_EQ(r.sup.answer(1, true, 160).error(),
            "This shutdown has already been postponed once and cannot be postponed again.");
  EXPECT_EQ(r.sup.answer(7, false, 160).error(),
            "That shutdown countdown is over; answer the one that is running now.");

  auto ignored = r.sup.answer(1, false, 170);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->notice, (ShutdownNotice{1, ShutdownPhase::Ignored, ShutdownCause::LowBattery, "ups", 0, true}));
  EXPECT_EQ(ignored->event->outcome, ShutdownOutcome::Ignored);
  EXPECT_EQ(r.sup.notice_now(), ignored->notice);
  EXPECT_EQ(r.sup.current_notice(), std::nullopt);
  EXPECT_EQ(r.sup.answer(1, true, 171).error(), "No shutdown is running that could be postponed.");

  EXPECT_EQ(r.sup.tick(100000), std::nullopt);  // the ignored episode is forgotten silently
  EXPECT_TRUE(r.halt->reasons.empty());
  EXPECT_TRUE(r.recorder->events.empty());
}

TEST(Supervisor, CancelledEpisodeStillNamesItsUps) {
  Rig r;
  r.sup.observe("ups", BATTERY_LOW, 100);
  r.settings({false, "ups", 10, 60});  // switched off during the countdown
  auto cancelled = r.sup.tick(101);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->notice,
            (ShutdownNotice{1, ShutdownPhase::Cancelled, ShutdownCause::LowBattery, "ups", 0, true}));
  EXPECT_EQ(cancelled->event, (ShutdownEvent{"ups", 1, Cause::LowBattery, ShutdownOutcome::Cancelled, std::nullopt}));
  EXPECT_EQ(r.sup.notice_now(), std::nullopt);
}

TEST(Supervisor, ExpiryRecordsThenPowersOff) {
  Rig r({true, "ups", 10, 60});
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  r.sup.observe("ups", BATTERY, 0);
  ASSERT_TRUE(r.sup.tick(600));      // time cap reached: countdown to 660
  r.settings({true, "ups", 1, 60});  // the figure in the text is the one at expiry
  r.halt->on_power_off = [&] { EXPECT_EQ(r.recorder->events.size(), 1u) << "recorded before the power-off"; };
  auto expired = r.sup.tick(660);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->notice, (ShutdownNotice{1, ShutdownPhase::Expired, ShutdownCause::TimeCap, "ups", 0, true}));
  EXPECT_EQ(expired->event, std::nullopt);
  EXPECT_EQ(r.halt->reasons,
            std::vector<std::string>{"UPS ups: 1 minute on battery, automatic shutdown (pellmora-agent)"});
  EXPECT_EQ(r.recorder->events,
            (std::vector<ShutdownEvent>{{"ups", 1, Cause::TimeCap, ShutdownOutcome::Expired, std::nullopt}}));
  EXPECT_EQ(sink->count("shutdown requested from the operating system"), 1u);
  EXPECT_EQ(r.sup.notice_now(), expired->notice);
  // Requested once per episode, never retried.
  EXPECT_EQ(r.sup.tick(661), std::nullopt);
  EXPECT_EQ(r.halt->reasons.size(), 1u);
}

TEST(Supervisor, RefusedPowerOffIsRecordedWithItsError) {
  Rig r;
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  r.halt->refuse_with = "shutdown not armed: this process is not the pellmora-agent service";
  r.sup.observe("ups", BATTERY_LOW, 0);
  auto expired = r.sup.tick(60);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->notice.phase, ShutdownPhase::Expired);
  EXPECT_EQ(r.recorder->events,
            (std::vector<ShutdownEvent>{{"ups", 1, Cause::LowBattery, ShutdownOutcome::Expired, std::nullopt},
                                        {"ups", 1, Cause::LowBattery, ShutdownOutcome::Expired, r.halt->refuse_with}}));
  const auto records = sink->records();
  ASSERT_EQ(sink->count("the operating system refused the shutdown request"), 1u);
  EXPECT_EQ(records.back().field("error"), r.halt->refuse_with);
  EXPECT_EQ(records.back().level, pellmora::log::Level::Error);
}

TEST(Supervisor, ArmedDeviceFollowsTheSettings) {
  Rig r({true, " ups ", 10, 60});
  EXPECT_EQ(r.sup.armed_device(), " ups ");  // exactly as stored
  r.settings({true, "  ", 10, 60});
  EXPECT_EQ(r.sup.armed_device(), std::nullopt);
  r.settings({false, "ups", 10, 60});
  EXPECT_EQ(r.sup.armed_device(), std::nullopt);
  EXPECT_EQ(r.sup.observe("ups", BATTERY_LOW, 0), std::nullopt);
  EXPECT_EQ(r.sup.observe("ups", MAINS, 0), std::nullopt);
}

}  // namespace
}  // namespace pellmora_agent::shutdown::supervisor
