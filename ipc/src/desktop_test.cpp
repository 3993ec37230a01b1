// The desktop programs' shared runtime: the single-instance lock, and the
// session client on its runtime thread against a scripted agent, drained
// from this thread the way a GUI loop does.
#include <pellmora_ipc/desktop.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora_ipc/testing/fake_agent.hpp>
#include <pellmora_ipc/transport.hpp>

namespace pellmora_ipc::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

TEST(SingleInstance, RunsUnguardedWithoutAUsableLockFolder) {
  for (const char* folder : {"", "/nonexistent/pellmora-run"}) {
    const auto instance = SingleInstance::acquire_in(folder, "desktop-test");
    EXPECT_EQ(instance.outcome(), SingleInstance::Outcome::Unguarded) << folder;
    EXPECT_EQ(instance.log_rotation(), logging::Rotation::Allowed) << folder;
  }
}

// Without XDG_RUNTIME_DIR (sudo drops it) the guard still holds: the user's own
// runtime folder when it really is the user's, else a private folder made for
// the user; a folder of that name that is not the user's is never used.
TEST(SingleInstance, WithoutARuntimeFolderTheLockFallsBackToAFolderOfTheUsersOwn) {
  constexpr uid_t USER = 65534;  // tests run as root, so any owner can be set up
  struct Case {
    const char* name;
    const char* xdg;
    std::function<void(const fs::path& run_user, const fs::path& tmp)> arrange;
    const char* expected;  // "run", "tmp" or "" (none usable)
  };
  const auto folder = [](const fs::path& p, uid_t owner, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  const Case cases[] = {
      {"runtime folder named", nullptr, [](const fs::path&, const fs::path&) {}, "xdg"},
      {"the user's runtime folder", "", [&](const fs::path& r, const fs::path&) { folder(r / "65534", USER, 0700); },
       "run"},
      {"relative XDG_RUNTIME_DIR", "run", [&](const fs::path& r, const fs::path&) { folder(r / "65534", USER, 0700); },
       "run"},
      {"no runtime folder", "", [](const fs::path&, const fs::path&) {}, "tmp"},
      {"runtime folder of another owner", "", [&](const fs::path& r, const fs::path&) { folder(r / "65534", 0, 0700); },
       "tmp"},
      {"runtime folder others may enter", "",
       [&](const fs::path& r, const fs::path&) { folder(r / "65534", USER, 0755); }, "tmp"},
      {"runtime folder is a link", "",
       [&](const fs::path& r, const fs::path& t) {
         folder(t / "elsewhere", USER, 0700);
         fs::create_directories(r);
         fs::create_directory_symlink(t / "elsewhere", r / "65534");
       },
       "tmp"},
      {"private folder already the user's", "",
       [&](const fs::path&, const fs::path& t) { folder(t / "pellmora-65534", USER, 0700); }, "tmp"},
      {"private folder taken by another user", "",
       [&](const fs::path&, const fs::path& t) { folder(t / "pellmora-65534", 1234, 0700); }, ""},
      {"private folder open to others", "",
       [&](const fs::path&, const fs::path& t) { folder(t / "pellmora-65534", USER, 0777); }, ""},
      {"private folder name is a link", "",
       [&](const fs::path&, const fs::path& t) {
         folder(t / "target", USER, 0700);
         fs::create_directory_symlink(t / "target", t / "pellmora-65534");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellmora::testing::TempDir dir("desktop-places");
    const LockPlaces places{dir.path() / "run-user", dir.path() / "tmp"};
    fs::create_directories(places.tmp);
    c.arrange(places.run_user, places.tmp);
    const std::string xdg = (dir.path() / "xdg").string();
    const std::string got = lock_folder(c.xdg == nullptr ? xdg.c_str() : c.xdg, USER, places);
    const std::string want = std::string(c.expected) == "xdg"   ? xdg
                             : std::string(c.expected) == "run" ? (places.run_user / "65534").string()
                             : std::string(c.expected) == "tmp" ? (places.tmp / "pellmora-65534").string()
                                                                : std::string();
    EXPECT_EQ(got, want);
    if (std::string(c.expected) == "tmp") {
      struct stat st{};
      ASSERT_EQ(::lstat(got.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, USER);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
  }
}

TEST(SingleInstance, AFallbackFolderGuardsASecondStartLikeTheRuntimeFolder) {
  pellmora::testing::TempDir dir("desktop-fallback");
  const LockPlaces places{dir.path() / "run-user", dir.path() / "tmp"};
  fs::create_directories(places.tmp);
  const std::string folder = lock_folder(nullptr, ::geteuid(), places);
  ASSERT_FALSE(folder.empty());
  const auto first = SingleInstance::acquire_in(folder, "desktop-test");
  EXPECT_EQ(first.outcome(), SingleInstance::Outcome::First);
  // A second start finds the same folder and gives way.
  EXPECT_EQ(SingleInstance::acquire_in(lock_folder("", ::geteuid(), places), "desktop-test").outcome(),
            SingleInstance::Outcome::Second);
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
  // The session queues an event, then wakes: the wake may come just after the take.
  EXPECT_TRUE(pellmora::testing::eventually([&] { return wakes.load() >= 1; }, 10s));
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
