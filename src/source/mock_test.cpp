#include <pellmora_agent/source/mock.hpp>

#include <pellmora/log_fold.hpp>

#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <pellmora/json_tree.hpp>
#include <pellmora/log.hpp>
#include <pellmora/testing/run.hpp>

namespace pellmora_agent::source {
namespace {

using pellmora::json::dump_compact;
using pellmora::testing::run;

TEST(MockSource, DeclaresTheTwoSimulatedUpsesInOrder) {
  MockSource source;
  const auto devices = run(source.devices());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(model::to_json(devices[0]),
            R"({"device_uid":"mock-online","source":1,"identity_method":1,"vendor":"MockCorp",)"
            R"("model":"Mock Online UPS","capabilities":["beeper_enable"],)"
            R"("metric_caps":{"battery.charge.low":{"rw":true,"type":"number","min":0.0,"max":100.0},)"
            R"("battery.protection":{"rw":true,"type":"string","enum":["yes","no"]},)"
            R"("output.realpower":{"rw":false,"type":"number"}}})");
  EXPECT_EQ(model::to_json(devices[1]),
            R"({"device_uid":"mock-onbattery","source":1,"identity_method":1,"vendor":"MockCorp",)"
            R"("model":"Mock OnBattery UPS","capabilities":["beeper_enable"]})");
}

TEST(MockSource, DeclarationsAreFreshCopiesOnEveryCall) {
  MockSource source;
  auto first = run(source.devices());
  first[0].vendor = "changed by a caller";
  first[0].metric_caps->clear();
  EXPECT_EQ(run(source.devices()), mock_devices());
  EXPECT_EQ(mock_devices()[0].vendor, "MockCorp");
}

TEST(MockSource, OnlineUpsReadsOnMainsWithItsVariables) {
  MockSource source;
  const auto s = run(source.snapshot("mock-online"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status_flags, status_flags::ON_MAINS);
  EXPECT_EQ(s->load_pct, 38.0);
  EXPECT_EQ(s->battery_charge, 100.0);
  EXPECT_EQ(s->input_voltage, 230.0);
  EXPECT_EQ(s->battery_runtime_s, std::nullopt);
  EXPECT_EQ(s->status_raw, std::nullopt);
  EXPECT_EQ(dump_compact(s->to_metrics()),
            R"({"battery.charge.low":20.0,"battery.protection":"yes","battery_charge":100.0,)"
            R"("input_voltage":230.0,"load_pct":38.0,"output.realpower":42.0,"status_flags":1})");
}

TEST(MockSource, OnBatteryUpsReadsOnBatteryWithRuntime) {
  MockSource source;
  const auto s = run(source.snapshot("mock-onbattery"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->extra.empty());
  EXPECT_EQ(dump_compact(s->to_metrics()),
            R"({"battery_charge":44.0,"battery_runtime_s":720,"input_voltage":0.0,"load_pct":61.0,)"
            R"("status_flags":2})");
}

TEST(MockSource, OnBatteryUpsNeverRunsDown) {
  // The automatic shutdown on this UPS must come from the on-battery time cap,
  // never from a low-battery flag the simulation would invent.
  MockSource source;
  for (int i = 0; i < 50; ++i) {
    const auto s = run(source.snapshot("mock-onbattery"));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->status_flags, status_flags::ON_BATTERY);
    ASSERT_EQ(s->battery_charge, 44.0);
  }
}

TEST(MockSource, OtherUidsHaveNoReading) {
  MockSource source;
  for (const char* uid : {"MOCK-ONLINE", "Mock-online", "mock-online ", " mock-online", "", "mock", "mock-onbatteryx",
                          "usb:serial:mock-online"}) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(run(source.snapshot(uid)), std::nullopt);
  }
}

TEST(MockExecutor, AcceptsEveryCommandAndEchoesWrites) {
  MockExecutor ex;
  EXPECT_EQ(run(ex.supported_instcmds()), std::vector<std::string>{"beeper.enable"});
  // Not in the supported list, yet accepted: refusing is the caller's job.
  EXPECT_TRUE(run(ex.execute("test.battery.start.quick")));
  const auto written = run(ex.set_var("battery.charge.low", "25"));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, std::optional<std::string>("25"));
}

TEST(MockExecutor, CommandsReachTheSourcesLogAndTheLogFile) {
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink scoped(sink);
  MockSource source;
  // Two executors, as the cloud loop and the command processor each take one.
  auto first = source.command_executor();
  auto second = source.command_executor();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first, second);

  EXPECT_TRUE(run(first->execute("beeper.mute")));
  EXPECT_TRUE(run(second->set_var("battery.protection", "no")));

  EXPECT_EQ(source.command_log()->commands(),
            (std::vector<MockCommand>{{"beeper.mute", std::nullopt}, {"battery.protection", "no"}}));
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "pellmora_agent::source::mock");
  EXPECT_EQ(records[0].message, "mock command executed");
  EXPECT_EQ(records[0].field("name"), "beeper.mute");
  EXPECT_EQ(records[1].message, "mock variable written");
  EXPECT_EQ(records[1].field("name"), "battery.protection");
  EXPECT_EQ(records[1].field("value"), "no");

  // The names and values come from whoever sent the command: what the log
  // keeps of them is bounded, while the device gets them whole.
  const std::string huge(70000, 'v');
  EXPECT_TRUE(run(second->set_var(huge, huge)));
  EXPECT_EQ(source.command_log()->commands().back(), (MockCommand{huge, huge}));
  const auto last = sink->records().back();
  EXPECT_EQ(last.field("name").size(), pellmora::log::OUTSIDE_VALUE_BYTES);
  EXPECT_EQ(last.field("value").size(), pellmora::log::OUTSIDE_VALUE_BYTES);
}

TEST(MockSource, ServesConcurrentCallersFromSeveralThreads) {
  auto source = std::make_shared<MockSource>();
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 100;
  std::vector<std::thread> threads;
  std::atomic<int> readings{0};
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto ex = source->command_executor();
            for (int i = 0; i < ROUNDS; ++i) {
              if (co_await source->snapshot("mock-online")) ++readings;
              (void)co_await source->devices();
              (void)co_await ex->execute("beeper.enable");
            }
          },
          asio::detached);
      io.run();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(readings.load(), THREADS * ROUNDS);
  EXPECT_EQ(source->command_log()->commands().size(), std::size_t{THREADS * ROUNDS});
}

}  // namespace
}  // namespace pellmora_agent::source
