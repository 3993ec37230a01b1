/*
 * Checks how a Snapshot becomes the metrics JSON object and how NoDeviceCommands refuses device
 * work. The metrics tests compare compact dumps, whose keys come out sorted, against exact text,
 * and they also check JSON kinds, because an integer and a float of the same value print
 * differently. Coroutine results are taken with a helper that runs each one to completion.
 */
#include <pellmora_agent/source/source.hpp>

#include <limits>

#include <gtest/gtest.h>

#include <pellmora/json_tree.hpp>
#include <pellmora/testing/run.hpp>

namespace pellmora_agent::source {
namespace {

using pellmora::json::dump_compact;
using pellmora::json::Tree;
using pellmora::testing::run;

// Absent optional readings add no key at all, while status_flags is always written, here as 0.
TEST(SnapshotMetrics, EmptySnapshotHasOnlyTheStatusWord) {
  EXPECT_EQ(dump_compact(Snapshot{}.to_metrics()), R"({"status_flags":0})");
}

TEST(SnapshotMetrics, EveryReadingInItsJsonKindWithSortedKeys) {
  Snapshot s;
  s.status_flags = status_flags::ON_BATTERY | status_flags::LOW_BATTERY;
  s.status_raw = "OB LB";
  s.load_pct = 38;
  s.battery_charge = 12.5;
  s.battery_runtime_s = 720;
  s.battery_voltage = 26.1;
  s.input_voltage = 0;
  s.output_voltage = 229.5;
  s.input_frequency = 50;
  s.output_frequency = 49.9;
  s.temperature = 31;
  // input_voltage of 0 still appears, as 0.0: a present reading is written even when zero, and
  // whole numbers stay floats.
  EXPECT_EQ(dump_compact(s.to_metrics()),
            R"({"battery_charge":12.5,"battery_runtime_s":720,"battery_voltage":26.1,"input_frequency":50.0,)"
            R"("input_voltage":0.0,"load_pct":38.0,"output_frequency":49.9,"output_voltage":229.5,)"
            R"("status_flags":6,"status_raw":"OB LB","temperature":31.0})");
  // Kinds, not just text: runtime an integer, whole-number readings still floats.
  const Tree m = s.to_metrics();
  EXPECT_TRUE(m["battery_runtime_s"].is_number_integer());
  EXPECT_TRUE(m["load_pct"].is_number_float());
  EXPECT_TRUE(m["status_flags"].is_number_integer());
}

TEST(SnapshotMetrics, NonFiniteReadingsKeepTheirKeyAsNull) {
  Snapshot s;
  // NaN and both infinities become null but keep their keys; readings left unset still add none.
  s.load_pct = std::numeric_limits<double>::quiet_NaN();
  s.battery_charge = std::numeric_limits<double>::infinity();
  s.temperature = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(dump_compact(s.to_metrics()),
            R"({"battery_charge":null,"load_pct":null,"status_flags":0,"temperature":null})");
}

TEST(SnapshotMetrics, ExtrasAreCopiedAndWinOverTypedKeysOfTheSameName) {
  Snapshot s;
  s.status_flags = status_flags::ON_MAINS;
  s.load_pct = 38;
  // to_metrics writes extras after the typed keys, so these two replace the typed load_pct of 38.0
  // and the status word.
  s.extra["load_pct"] = "high";
  s.extra["status_flags"] = 99;
  s.extra["battery.protection"] = "yes";
  s.extra["ups.beeper.status"] = true;
  s.extra["ups.limits"] = Tree{{"max", 100}, {"min", 0}};
  EXPECT_EQ(dump_compact(s.to_metrics()), R"({"battery.protection":"yes","load_pct":"high","status_flags":99,)"
                                          R"("ups.beeper.status":true,"ups.limits":{"max":100,"min":0}})");
}

TEST(SnapshotMetrics, MetricsLeaveTheSnapshotUnchanged) {
  Snapshot s;
  s.load_pct = 1;
  s.extra["x"] = 2;
  // The defaulted equality compares every member, extras included, so any change to the snapshot
  // would fail this check.
  const Snapshot before = s;
  (void)s.to_metrics();
  EXPECT_EQ(s, before);
}

TEST(NoDeviceCommands, RefusesEveryCommandNamingIt) {
  NoDeviceCommands ex;
  EXPECT_TRUE(run(ex.supported_instcmds()).empty());

  const auto executed = run(ex.execute("beeper.mute"));
  ASSERT_FALSE(executed);
  EXPECT_EQ(executed.error().render(), "this source does not execute 'beeper.mute'");

  const auto written = run(ex.set_var("battery.charge.low", "20"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().render(), "this source cannot write 'battery.charge.low'");
}

}  // namespace
}  // namespace pellmora_agent::source
