#include "episode.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace pellmora_agent::shutdown::episode {
namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t MAINS = 0x1;
constexpr std::uint32_t BATTERY = 0x2;
constexpr std::uint32_t BATTERY_LOW = 0x6;

ShutdownSettings armed(std::uint32_t cap_min = 10, std::uint32_t countdown_s = 60, std::string uid = "ups") {
  return {true, std::move(uid), cap_min, countdown_s};
}

// The events an episode reacts to.
struct Observe {
  std::string uid;
  std::uint32_t flags;
};
struct Tick {};
struct Defer {
  std::uint64_t episode;
};
struct Ignore {
  std::uint64_t episode;
};
using Event = std::variant<Observe, Tick, Defer, Ignore>;

EpisodeAction run(Episode& e, const ShutdownSettings& s, const Event& ev, std::int64_t now) {
  if (const auto* o = std::get_if<Observe>(&ev)) return e.observe(s, {o->uid, o->flags}, now);
  if (std::holds_alternative<Tick>(ev)) return e.tick(s, now);
  if (const auto* d = std::get_if<Defer>(&ev)) return e.defer(d->episode, s.countdown_s, now);
  return e.ignore(std::get<Ignore>(ev).episode);
}

Episode idle(std::uint64_t counter = 0) { return Episode{std::nullopt, state::Idle{}, counter, 0, std::nullopt}; }
Episode on_battery(std::int64_t since, std::int64_t last_seen, std::uint64_t counter = 1, std::string uid = "ups") {
  return Episode{uid, state::OnBattery{since}, counter, last_seen, std::nullopt};
}
Episode countdown(std::int64_t deadline, Cause cause, bool deferred, std::int64_t last_seen, std::uint64_t counter = 1,
                  std::string uid = "ups") {
  return Episode{uid, state::Countdown{deadline, cause, deferred}, counter, last_seen, cause};
}
Episode ignored(std::int64_t last_seen, Cause cause = Cause::TimeCap, std::uint64_t counter = 1) {
  return Episode{"ups", state::Ignored{}, counter, last_seen, cause};
}
Episode expired(std::int64_t last_seen, Cause cause = Cause::TimeCap, std::uint64_t counter = 1) {
  return Episode{"ups", state::Expired{}, counter, last_seen, cause};
}

EpisodeAction nothing() { return {}; }
EpisodeAction started(std::uint64_t n, std::int64_t deadline, Cause c) { return {ActionKind::Started, n, deadline, c}; }
EpisodeAction deferred(std::uint64_t n, std::int64_t deadline, Cause c) {
  return {ActionKind::Deferred, n, deadline, c};
}
EpisodeAction ignored_action(std::uint64_t n, Cause c) { return {ActionKind::Ignored, n, 0, c}; }
EpisodeAction cancelled(std::uint64_t n, Cause c) { return {ActionKind::Cancelled, n, 0, c}; }
EpisodeAction expired_action(std::uint64_t n, Cause c) { return {ActionKind::Expired, n, 0, c}; }

struct Case {
  const char* name;
  ShutdownSettings settings;
  Episode before;
  Event event;
  std::int64_t now;
  Episode after;
  EpisodeAction action;
};

const ShutdownSettings DISABLED{false, "ups", 10, 60};
const ShutdownSettings BLANK_ID{true, " \t", 10, 60};

const std::vector<Case> CASES = {
    // Idle
    {"idle: on battery begins episode 1", armed(), idle(), Observe{"ups", BATTERY}, 100, on_battery(100, 100),
     nothing()},
    {"idle: numbering goes on from the counter", armed(), idle(4), Observe{"ups", BATTERY}, 100,
     on_battery(100, 100, 5), nothing()},
    {"idle: low battery starts a low-battery countdown", armed(), idle(), Observe{"ups", BATTERY_LOW}, 100,
     countdown(160, Cause::LowBattery, false, 100), started(1, 160, Cause::LowBattery)},
    {"idle: mains only records last_seen", armed(), idle(), Observe{"ups", MAINS}, 100,
     Episode{std::nullopt, state::Idle{}, 0, 100, std::nullopt}, nothing()},
    {"idle: other UPS untouched", armed(), idle(), Observe{"other", BATTERY_LOW}, 100, idle(), nothing()},
    {"idle: disabled settings change nothing", DISABLED, idle(), Observe{"ups", BATTERY_LOW}, 100, idle(), nothing()},
    {"idle: blank mains id is not armed", BLANK_ID, idle(), Observe{" \t", BATTERY}, 100, idle(), nothing()},
    {"idle: leading blank is armed but matches nobody", armed(10, 60, " mock-online"), idle(),
     Observe{"mock-online", BATTERY}, 100, idle(), nothing()},
    {"idle: tick does nothing", armed(), idle(), Tick{}, 100, idle(), nothing()},

    // OnBattery
    {"on battery: reading before the cap", armed(), on_battery(100, 100), Observe{"ups", BATTERY}, 699,
     on_battery(100, 699), nothing()},
    {"on battery: reading at the cap starts a time-cap countdown", armed(), on_battery(100, 100),
     Observe{"ups", BATTERY}, 700, countdown(760, Cause::TimeCap, false, 700), started(1, 760, Cause::TimeCap)},
    {"on battery: tick at the cap starts a time-cap countdown", armed(), on_battery(100, 650), Tick{}, 700,
     countdown(760, Cause::TimeCap, false, 650), started(1, 760, Cause::TimeCap)},
    {"on battery: tick before the cap", armed(), on_battery(100, 650), Tick{}, 699, on_battery(100, 650), nothing()},
    {"on battery: cap 0 counts down at the next tick", armed(0), on_battery(100, 100), Tick{}, 100,
     countdown(160, Cause::TimeCap, false, 100), started(1, 160, Cause::TimeCap)},
    {"on battery: cap 0 counts down at the next reading", armed(0), on_battery(100, 100), Observe{"ups", BATTERY}, 101,
     countdown(161, Cause::TimeCap, false, 101), started(1, 161, Cause::TimeCap)},
    {"on battery: low battery starts low-battery countdown", armed(), on_battery(100, 100), Observe{"ups", BATTERY_LOW},
     200, countdown(260, Cause::LowBattery, false, 200), started(1, 260, Cause::LowBattery)},
    {"on battery: mains ends silently", armed(), on_battery(100, 100), Observe{"ups", MAINS}, 200, idle(1), nothing()},
    {"on battery: settings disabled ends silently", DISABLED, on_battery(100, 100), Tick{}, 200, idle(1), nothing()},

    // Countdown
    {"countdown: mains cancels", armed(), countdown(160, Cause::TimeCap, false, 100), Observe{"ups", MAINS}, 120,
     idle(1), cancelled(1, Cause::TimeCap)},
    {"countdown: low flag without on-battery counts as mains", armed(), countdown(160, Cause::LowBattery, false, 100),
     Observe{"ups", LOW_BATTERY}, 120, idle(1), cancelled(1, Cause::LowBattery)},
    {"countdown: low battery keeps a time-cap countdown", armed(), countdown(160, Cause::TimeCap, false, 100),
     Observe{"ups", BATTERY_LOW}, 120, countdown(160, Cause::TimeCap, false, 120), nothing()},
    {"countdown: other UPS on mains is ignored", armed(), countdown(160, Cause::TimeCap, false, 100),
     Observe{"other", MAINS}, 120, countdown(160, Cause::TimeCap, false, 100), nothing()},
    {"countdown: tick before deadline", armed(), countdown(160, Cause::TimeCap, false, 100), Tick{}, 159,
     countdown(160, Cause::TimeCap, false, 100), nothing()},
    {"countdown: tick at deadline expires", armed(), countdown(160, Cause::LowBattery, false, 100), Tick{}, 160,
     expired(100, Cause::LowBattery), expired_action(1, Cause::LowBattery)},
    {"countdown: disabled cancels at the next tick", DISABLED, countdown(160, Cause::TimeCap, false, 100), Tick{}, 120,
     idle(1), cancelled(1, Cause::TimeCap)},
    {"countdown: disabled cancels at the next reading of any UPS", DISABLED, countdown(160, Cause::TimeCap, false, 100),
     Observe{"other", BATTERY}, 120, idle(1), cancelled(1, Cause::TimeCap)},
    {"countdown: cleared mains id cancels", ShutdownSettings{true, std::nullopt, 10, 60},
     countdown(160, Cause::TimeCap, false, 100), Tick{}, 120, idle(1), cancelled(1, Cause::TimeCap)},
    {"countdown: mains id changed cancels at the tick", armed(10, 60, "ups2"),
     countdown(160, Cause::TimeCap, false, 100), Tick{}, 120, idle(1), cancelled(1, Cause::TimeCap)},
    {"countdown: newly named UPS on mains cancels", armed(10, 60, "ups2"), countdown(160, Cause::TimeCap, false, 100),
     Observe{"ups2", MAINS}, 120, idle(1), cancelled(1, Cause::TimeCap)},
    {"countdown: defer moves the deadline from now", armed(), countdown(160, Cause::TimeCap, false, 100), Defer{1}, 150,
     countdown(210, Cause::TimeCap, true, 100), deferred(1, 210, Cause::TimeCap)},
    {"countdown: second defer refused", armed(), countdown(210, Cause::TimeCap, true, 100), Defer{1}, 200,
     countdown(210, Cause::TimeCap, true, 100), nothing()},
    {"countdown: defer of an older episode refused", armed(), countdown(160, Cause::TimeCap, false, 100, 2), Defer{1},
     150, countdown(160, Cause::TimeCap, false, 100, 2), nothing()},
    {"countdown: ignore after a postponement", armed(), countdown(210, Cause::TimeCap, true, 100), Ignore{1}, 200,
     ignored(100, Cause::TimeCap), ignored_action(1, Cause::TimeCap)},
    {"countdown: ignore", armed(), countdown(160, Cause::LowBattery, false, 100), Ignore{1}, 150,
     ignored(100, Cause::LowBattery), ignored_action(1, Cause::LowBattery)},
    {"countdown: ignore of an older episode refused", armed(), countdown(160, Cause::TimeCap, false, 100, 3), Ignore{2},
     150, countdown(160, Cause::TimeCap, false, 100, 3), nothing()},
    {"countdown: countdown 0 expires at the next tick", armed(10, 0), countdown(100, Cause::TimeCap, false, 100),
     Tick{}, 100, expired(100), expired_action(1, Cause::TimeCap)},
    {"countdown: deadline saturates", armed(10, 60), idle(), Observe{"ups", BATTERY_LOW}, I64_MAX - 10,
     Episode{"ups", state::Countdown{I64_MAX, Cause::LowBattery, false}, 1, I64_MAX - 10, Cause::LowBattery},
     started(1, I64_MAX, Cause::LowBattery)},
    {"countdown: deferred deadline saturates", armed(10, 60), countdown(I64_MAX - 5, Cause::TimeCap, false, 1),
     Defer{1}, I64_MAX - 1, countdown(I64_MAX, Cause::TimeCap, true, 1), deferred(1, I64_MAX, Cause::TimeCap)},

    // Answers without a countdown
    {"idle: defer refused", armed(), idle(1), Defer{1}, 100, idle(1), nothing()},
    {"on battery: ignore refused", armed(), on_battery(100, 100), Ignore{1}, 150, on_battery(100, 100), nothing()},
    {"ignored: defer refused", armed(), ignored(100), Defer{1}, 150, ignored(100), nothing()},

    // Ignored and Expired
    {"ignored: on-battery reading keeps it and refreshes last_seen", armed(), ignored(100), Observe{"ups", BATTERY_LOW},
     500, ignored(500), nothing()},
    {"ignored: mains ends silently", armed(), ignored(100), Observe{"ups", MAINS}, 500, idle(1), nothing()},
    {"ignored: forgotten a cap after the last reading", armed(), ignored(100), Tick{}, 700, idle(1), nothing()},
    {"ignored: kept before the cap", armed(), ignored(100), Tick{}, 699, ignored(100), nothing()},
    {"ignored: cap 0 forgets at the next tick", armed(0), ignored(100), Tick{}, 100, idle(1), nothing()},
    {"ignored: disabled returns to idle silently", DISABLED, ignored(100), Tick{}, 150, idle(1), nothing()},
    {"expired: on-battery reading keeps it", armed(), expired(100), Observe{"ups", BATTERY}, 500, expired(500),
     nothing()},
    {"expired: mains ends silently", armed(), expired(100), Observe{"ups", MAINS}, 500, idle(1), nothing()},
    {"expired: forgotten a cap after the last reading", armed(), expired(100), Tick{}, 700, idle(1), nothing()},
    {"expired: mains id changed returns to idle silently", armed(10, 60, "ups2"), expired(100), Tick{}, 150, idle(1),
     nothing()},
};

TEST(Episode, TransitionTable) {
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    Episode e = c.before;
    EXPECT_EQ(run(e, c.settings, c.event, c.now), c.action);
    EXPECT_EQ(e, c.after) << "state " << state_name(e.state) << " counter " << e.counter << " last_seen "
                          << e.last_seen;
  }
}

TEST(Episode, NumbersGoOnAcrossPowerFailures) {
  const auto s = armed(10, 60);
  Episode e;
  // First failure: counted down and ignored.
  EXPECT_EQ(e.observe(s, {"ups", BATTERY_LOW}, 10), started(1, 70, Cause::LowBattery));
  EXPECT_EQ(e.ignore(1), ignored_action(1, Cause::LowBattery));
  e.observe(s, {"ups", MAINS}, 20);
  // Second failure: expires.
  EXPECT_EQ(e.observe(s, {"ups", BATTERY_LOW}, 30), started(2, 90, Cause::LowBattery));
  EXPECT_EQ(e.tick(s, 90), expired_action(2, Cause::LowBattery));
  e.observe(s, {"ups", MAINS}, 100);
  EXPECT_EQ(e.observe(s, {"ups", BATTERY_LOW}, 110).episode, 3u);
}

TEST(Episode, RefusalsTellWhy) {
  struct RefusalCase {
    Episode e;
    std::uint64_t episode;
    bool defer;
    std::optional<Refusal> expected;
  };
  const std::vector<RefusalCase> cases = {
      {idle(1), 1, true, Refusal::NoCountdown},
      {ignored(1), 1, false, Refusal::NoCountdown},
      {countdown(100, Cause::TimeCap, false, 1, 2), 1, true, Refusal::StaleEpisode},
      {countdown(100, Cause::TimeCap, false, 1, 2), 3, false, Refusal::StaleEpisode},
      {countdown(100, Cause::TimeCap, true, 1), 1, true, Refusal::AlreadyPostponed},
      {countdown(100, Cause::TimeCap, true, 1), 1, false, std::nullopt},
      {countdown(100, Cause::TimeCap, false, 1), 1, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.refusal(c.episode, c.defer), c.expected);
  }
  EXPECT_EQ(refusal_message(Refusal::NoCountdown, true), "No shutdown is running that could be postponed.");
}

TEST(Episode, SaturatingArithmetic) {
  constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_add(I64_MAX, 1), I64_MAX);
  EXPECT_EQ(saturating_add(I64_MIN, -1), I64_MIN);
  EXPECT_EQ(saturating_sub(I64_MAX, -1), I64_MAX);
  EXPECT_EQ(saturating_sub(I64_MIN, 1), I64_MIN);
  EXPECT_EQ(saturating_sub(5, 7), -2);
}

}  // namespace
}  // namespace pellmora_agent::shutdown::episode
