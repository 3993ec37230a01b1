// The desktop programs' shared runtime: the single-instance lock, and the
// session client on its runtime thread against a scripted agent, drained
// from this thread the way a GUI loop does.
#include "pellmora_ipc/desktop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pellmora/testing/files.hpp"
#include "pellmora/testing/scoped_env.hpp"
#include "pellmora_ipc/testing/fake_agent.hpp"
#include "pellmora_ipc/transport.hpp"

namespace pellmora_ipc::desktop {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, TheFirstHoldsTheLockAndASecondGivesWay) {
  pellmora::testing::TempDir dir("desktop-lock");
  pellmora::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  const auto first = SingleInstance::acquire("desktop-test");
  EXPECT_EQ(first.outcome(), SingleInstance::Outcome::First);
  EXPECT_EQ(first.log_rotation(), logging::Rotation::Allowed);
  // flock conflicts between two opens of the file, also within one process.
  const auto second = SingleInstance::acquire("desktop-test");
  EXPECT_EQ(second.outcome(), SingleInstance::Outcome::Second);
  EXPECT_EQ(second.log_rotation(), logging::Rotation::Forbidden);
  EXPECT_EQ(SingleInstance::acquire("desktop-other").outcome(), SingleInstance::Outcome::First);
}

TEST(SingleInstance, RunsUnguardedWithoutAUsableRuntimeFolder) {
  pellmora::testing::TempDir dir("desktop-nolock");
  for (const char* value : {"", "relative/run", "/nonexistent/pellmora-run"}) {
    pellmora::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", value);
    const auto instance = SingleInstance::acquire("desktop-test");
    EXPECT_EQ(instance.outcome(), SingleInstance::Outcome::Unguarded) << value;
    EXPECT_EQ(instance.log_rotation(), logging::Rotation::Allowed) << value;
  }
}

TEST(DesktopSession, WakesForEachEventAndStopsWithinItsBoundWhileTheAgentNeverAnswers) {
  auto script = testing::steps::greet();
  script.push_back(testing::steps::hold());  // answers no request
  testing::FakeAgent agent({script});
  const std::string path = agent.path();
  std::atomic<int> wakes{0};
  Session session([&wakes] { ++wakes; },
                  [path](const asio::any_io_executor& ex) { return transport::open_channel_at(ex, path); });

  std::deque<client::ClientEvent> events;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (events.empty() && std::chrono::steady_clock::now() < deadline) {
    events = session.take_events();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(events.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<client::ClientEvent::Connected>(events.front().kind));
  EXPECT_GE(wakes.load(), 1);
  // hello, then the opening requests the agent leaves unanswered.
  ASSERT_TRUE(agent.wait_for_lines(0, 3));

  const auto before = std::chrono::steady_clock::now();
  session.stop();
  // The runtime gets STOP_LIMIT; a generous bound catches a hang, not a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  session.stop();  // a second stop, and a send after the end: no harm
  session.send({client::ClientRequest::Refresh{}});
}

}  // namespace
}  // namespace pellmora_ipc::desktop
