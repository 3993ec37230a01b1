#include "notifier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora/testing/scoped_env.hpp>

namespace pellmora_tray::notify {
namespace {

using namespace std::chrono_literals;

// Without a session bus every notification fails at once; what matters here
// is that each one is either tried or dropped with a warning, never lost
// silently, whichever threads post them.
TEST(Notifier, EveryNotificationIsTriedOrDroppedWithAWarning) {
  pellmora::testing::TempDir dir("tray-notifier");
  const std::string nowhere = "unix:path=" + (dir / "no-bus").string();
  pellmora::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str());
  const auto sink = std::make_shared<pellmora::log::MemorySink>();
  const pellmora::log::ScopedSink scoped(sink);

  constexpr int THREADS = 4;
  constexpr int EACH = 25;
  {
    Notifier notifier("pellmora-tray-test", 3);
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t) {
      posters.emplace_back([&notifier, t] {
        for (int i = 0; i < EACH; ++i) notifier.post("title " + std::to_string(t), "text", i % 2 == 0);
      });
    }
    for (auto& p : posters) p.join();
    EXPECT_TRUE(notifier.stop(10s));
    notifier.post("after the stop", "is ignored", false);
  }
  const std::size_t refused = sink->count("the notification area refused a balloon");
  const std::size_t dropped =
      sink->count("the notification service is not keeping up; dropping the oldest notification");
  // The stop may leave queued ones untried: those are the only ones neither tried nor dropped.
  EXPECT_LE(refused + dropped, static_cast<std::size_t>(THREADS * EACH));
  EXPECT_GE(refused + dropped + 3, static_cast<std::size_t>(THREADS * EACH));

  // Given the time, a queued notification is tried.
  {
    Notifier notifier("pellmora-tray-test");
    notifier.post("one", "text", true);
    EXPECT_TRUE(pellmora::testing::eventually(
        [&] { return sink->count("the notification area refused a balloon") == refused + 1; }, 10s));
    EXPECT_TRUE(notifier.stop(10s));
  }
}

}  // namespace
}  // namespace pellmora_tray::notify
