#include <pellmora_chrome/event_loop.hpp>

#include <gtest/gtest.h>

#include <chrono>

#include <pellmora/log.hpp>

namespace pellmora_chrome::event_loop {
namespace {

double ready_descriptors(double) { return 3.0; }
double one_event(double) { return 1.0; }

TEST(EventLoop, AnOddWaitResultIsLoggedOnceAndPausesEachTime) {
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  settle_with(0.25, one_event);
  EXPECT_TRUE(sink->records().empty());
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    settle_with(0.25, ready_descriptors);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
  }
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, pellmora::log::Level::Debug);
  EXPECT_EQ(records[0].target, "pellmora_chrome::event_loop");
  EXPECT_EQ(records[0].message.rfind("fltk's wait reported a value outside 0..=1", 0), 0U);
}

TEST(EventLoop, TheFlagIsTakenEvenWhenDebugLoggingIsOff) {
  auto quiet = std::make_shared<pellmora::log::MemorySink>(pellmora::log::Level::Info);
  {
    pellmora::log::ScopedSink guard(quiet);
    settle_with(0.5, ready_descriptors);
  }
  auto loud = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(loud);
  settle_with(0.5, ready_descriptors);
  EXPECT_EQ(quiet->records().size(), 0U);
  EXPECT_EQ(loud->records().size(), 0U);
}

}  // namespace
}  // namespace pellmora_chrome::event_loop
