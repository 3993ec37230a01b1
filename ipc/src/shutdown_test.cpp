#include <pellmora_ipc/shutdown.hpp>

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace pellmora_ipc::shutdown {
namespace {

using testing::read_text;
using testing::ReadCase;
using testing::write_text;

ShutdownNotice notice(std::uint64_t episode, ShutdownPhase phase, std::int64_t deadline = 1000) {
  return ShutdownNotice{episode, phase, ShutdownCause::LowBattery, "usb:serial:AB12", deadline, true};
}

TEST(ShutdownNoticeJson, WritesSixKeysInDeclaredOrder) {
  const ShutdownNotice n{42, ShutdownPhase::Deferred, ShutdownCause::TimeCap, "snmp:host:ups1:161", -5, false};
  EXPECT_EQ(
      write_text(n),
      R"({"episode":42,"phase":2,"cause":2,"device_uid":"snmp:host:ups1:161","deadline_ts":-5,"can_defer":false})");
  testing::expect_round_trip(n);
}

TEST(ShutdownNoticeJson, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
  auto r = read_text<ShutdownNotice>(
      R"({"can_defer":true,"future":{"x":[1,2]},"deadline_ts":-5,"device_uid":"u","cause":1,"phase":3,"episode":18446744073709551615})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (ShutdownNotice{std::numeric_limits<std::uint64_t>::max(), ShutdownPhase::Ignored,
                                ShutdownCause::LowBattery, "u", -5, true}));
}

TEST(ShutdownNoticeJson, RefusesBadInput) {
  const std::string rest = R"("cause":1,"device_uid":"u","deadline_ts":1,"can_defer":true)";
  auto with = [&](std::string episode_and_phase) { return "{" + episode_and_phase + "," + rest + "}"; };
  testing::expect_reads<ShutdownNotice>({
      {"all keys", with(R"("episode":1,"phase":1)"), ""},
      {"missing can_defer", R"({"episode":1,"phase":1,"cause":1,"device_uid":"u","deadline_ts":1})",
       "missing key `can_defer`"},
      {"null phase", with(R"("episode":1,"phase":null)"), "null"},
      {"phase 0", with(R"("episode":1,"phase":0)"), "unknown ShutdownPhase: 0"},
      {"phase 6", with(R"("episode":1,"phase":6)"), "unknown ShutdownPhase: 6"},
      {"phase 256", with(R"("episode":1,"phase":256)"), "out of range"},
      {"phase 1.0", with(R"("episode":1,"phase":1.0)"), "fraction"},
      {"phase as string", with(R"("episode":1,"phase":"1")"), "invalid type: string"},
      {"cause 3", R"({"episode":1,"phase":1,"cause":3,"device_uid":"u","deadline_ts":1,"can_defer":true})",
       "unknown ShutdownCause: 3"},
      {"episode -1", with(R"("episode":-1,"phase":1)"), "negative"},
      {"episode 2^64", with(R"("episode":18446744073709551616,"phase":1)"), "out of range"},
      {"episode twice", with(R"("episode":1,"episode":2,"phase":1)"), "duplicate key `episode`"},
      {"deadline beyond 64 bits",
       R"({"episode":1,"phase":1,"cause":1,"device_uid":"u","deadline_ts":-9223372036854775809,"can_defer":true})",
       "out of range"},
      {"an array", "[1,1,1,\"u\",1,true]", "invalid type: array"},
  });
}

TEST(ShutdownStatusJson, OptionalMainsDeviceAndRequiredEnabled) {
  testing::expect_reads<ShutdownStatus>({
      {"only enabled", R"({"enabled":true})", ""},
      {"null device", R"({"enabled":false,"mains_device_id":null})", ""},
      {"only device", R"({"mains_device_id":"x"})", "missing key `enabled`"},
      {"enabled null", R"({"enabled":null})", "null"},
      {"device as number", R"({"enabled":true,"mains_device_id":3})", "invalid type: number"},
  });
  EXPECT_EQ(read_text<ShutdownStatus>(R"({"enabled":true})").value(), (ShutdownStatus{true, std::nullopt}));
  EXPECT_EQ(write_text(ShutdownStatus{}), R"({"enabled":false,"mains_device_id":null})");
  testing::expect_round_trip(ShutdownStatus{true, "usb:serial:1"});
}

TEST(ShutdownText, NamesEveryField) {
  EXPECT_EQ(
      to_string(notice(3, ShutdownPhase::Counting)),
      R"(ShutdownNotice { episode: 3, phase: Counting, cause: LowBattery, device_uid: "usb:serial:AB12", deadline_ts: 1000, can_defer: true })");
  EXPECT_EQ(to_string(ShutdownStatus{}), "ShutdownStatus { enabled: false, mains_device_id: none }");
}

TEST(CountdownSeconds, SaturatesInsteadOfOverflowing) {
  constexpr auto MAX64 = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN64 = std::numeric_limits<std::int64_t>::min();
  constexpr auto MAX32 = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::int64_t deadline, now;
    std::uint32_t left;
  };
  const Case cases[] = {
      {100, 100, 0},     {100, 160, 0},      {160, 100, 60}, {5'000'000'000, 0, MAX32}, {MAX64, MIN64, MAX32},
      {MIN64, MAX64, 0}, {MAX64, -1, MAX32}, {MIN64, 1, 0},  {4294967295, 0, MAX32},    {4294967294, 0, 4294967294u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countdown_seconds(c.deadline, c.now), c.left) << c.deadline << " - " << c.now;
  }
}

TEST(ShutdownDialog, TracksEpisodesAndTheChangedFlag) {
  ShutdownDialog d;
  EXPECT_FALSE(d.showing.has_value());
  EXPECT_FALSE(d.changed);

  EXPECT_TRUE(d.sync(notice(3, ShutdownPhase::Counting)));
  EXPECT_EQ(d.showing->episode, 3u);
  EXPECT_TRUE(d.changed);

  d.changed = false;  // the owner brought the window to the front
  const auto deferred = notice(3, ShutdownPhase::Deferred, 2000);
  EXPECT_TRUE(d.sync(deferred));
  EXPECT_EQ(d.showing, deferred);  // same episode: the new copy is taken
  EXPECT_FALSE(d.changed);

  EXPECT_TRUE(d.apply(notice(4, ShutdownPhase::Counting)));
  EXPECT_TRUE(d.changed);
}

TEST(ShutdownDialog, EndedOrAbsentNoticesEmptyItAndClearChanged) {
  const std::optional<ShutdownNotice> ends[] = {std::nullopt, notice(3, ShutdownPhase::Ignored),
                                                notice(3, ShutdownPhase::Cancelled), notice(3, ShutdownPhase::Expired)};
  for (const auto& end : ends) {
    ShutdownDialog d;
    d.sync(notice(3, ShutdownPhase::Counting));
    ASSERT_TRUE(d.changed);
    EXPECT_FALSE(d.sync(end));
    EXPECT_FALSE(d.showing.has_value());
    EXPECT_FALSE(d.changed);
  }
  ShutdownDialog d;
  d.sync(notice(3, ShutdownPhase::Counting));
  EXPECT_FALSE(d.apply(notice(3, ShutdownPhase::Expired)));
  EXPECT_FALSE(d.showing.has_value());
}

TEST(ShutdownDialog, AnsweredForgetsTheNoticeButKeepsChanged) {
  ShutdownDialog d;
  d.sync(notice(5, ShutdownPhase::Counting));
  d.answered();
  EXPECT_FALSE(d.showing.has_value());
  EXPECT_TRUE(d.changed);

  d.changed = false;
  EXPECT_TRUE(d.apply(notice(5, ShutdownPhase::Counting)));  // same episode counts as new again
  EXPECT_TRUE(d.changed);
}

}  // namespace
}  // namespace pellmora_ipc::shutdown
