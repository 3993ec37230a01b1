#include "lock_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora/testing/small_disk.hpp>

namespace pellmora_agent::platform::lock_file {
namespace {

namespace fs = std::filesystem;
using pellmora::testing::NOBODY;
using pellmora::testing::Process;

// A process that opens `file` for reading, locks it (flock, exclusive) and
// holds it until it is stopped; `become` runs first, in the child, to take
// on the identity under test.
struct Hold {
  Hold(const fs::path& file, const std::function<bool()>& become, std::optional<uid_t> user) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    process = Process::fork(
        [&file, &become, ends] {
          ::close(ends[0]);
          if (!become()) return 2;
          const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 3;
          const char held = 'L';
          if (::write(ends[1], &held, 1) != 1) return 4;
          for (;;) ::pause();
        },
        user);
    ::close(ends[1]);
    pollfd ready{ends[0], POLLIN, 0};
    char got = 0;
    holds = ::poll(&ready, 1, 60'000) == 1 && ::read(ends[0], &got, 1) == 1 && got == 'L';
    ::close(ends[0]);
  }
  Process process;
  bool holds = false;
};

struct stat stat_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A lock file an administrator opened to everyone (`chmod a+r`) and that a
// process then locked: held by root's process (or the agent's own account's)
// it is an agent's and is left to it, naming its pid; held by any other
// account's, set-user-ID root or not, it is no agent's, and the agent takes
// a fresh file in its place that the other account cannot open, with a
// warning that names that account.
TEST(LockFile, OnlyAnAgentOfRootsKeepsALockFromTheAgent) {
  struct Case {
    const char* name;
    std::function<bool()> become;
    std::optional<uid_t> user;
    bool agent;  // the holder is taken for an agent
  };
  const std::vector<Case> cases = {
      {"a process of root's", [] { return true; }, std::nullopt, true},
      {"a process of nobody's", [] { return true; }, NOBODY, false},
      // As nobody running a set-user-ID root program with the descriptor
      // it opened: only the effective uid is root's.
      {"nobody's process in a set-user-ID root program", [] { return ::setresuid(NOBODY, 0, 0) == 0; }, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pellmora::testing::TempDir dir("pellmora-lock-file");
    dir.let_others_enter();
    const fs::path path = dir.path() / "agent.lock";
    std::ofstream(path) << "4711";
    fs::permissions(path, fs::perms(0644));
    const struct stat before = stat_of(path);
    Hold holder(path, c.become, c.user);
    ASSERT_TRUE(holder.holds);

    EXPECT_EQ(held_by_agent(path.string()), c.agent);

    const auto sink = std::make_shared<pellmora::log::MemorySink>();
    const pellmora::log::ScopedSink scoped(sink);
    const pellmora::UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto claim = take(folder.get(), "agent.lock", path.string(), {});
    ASSERT_TRUE(claim) << claim.error().render();
    const struct stat after = stat_of(path);
    if (c.agent) {
      EXPECT_FALSE(claim->held());
      EXPECT_EQ(claim->holder, std::optional<pid_t>(holder.process.pid()));
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_TRUE(sink->records().empty());
      continue;
    }
    ASSERT_TRUE(claim->held());
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(pellmora::testing::read_file(path), std::to_string(::getpid()));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"agent.lock"});
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, pellmora::log::Level::Warn);
    EXPECT_EQ(records[0].field("path"), path.string());
    EXPECT_EQ(records[0].field("uid"), "65534");
    EXPECT_EQ(records[0].field("pid"), std::to_string(holder.process.pid()));
    // The other account's descriptor points at a file nobody looks at any
    // more: a second claim finds the lock held by this agent.
    EXPECT_TRUE(held_by_agent(path.string()));
    auto again = take(folder.get(), "agent.lock", path.string(), {});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->held());
    EXPECT_EQ(again->holder, std::optional<pid_t>(::getpid()));
  }
}

// Another account locks the file, hands its descriptor to a child and ends:
// the kernel still names the locker, which is gone. No agent leaves its lock
// that way, so the file is taken over as from any other account.
TEST(LockFile, ALockHeldOnByTheChildOfALockerThatEndedIsTakenOver) {
  const pellmora::testing::TempDir dir("pellmora-lock-file");
  dir.let_others_enter();
  const fs::path path = dir.path() / "agent.lock";
  std::ofstream(path) << "";
  fs::permissions(path, fs::perms(0644));
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  Process locker = Process::fork(
      [&path, ready, hold] {
        // The child's read ends when the test closes the only writing end.
        ::close(ready[0]);
        ::close(hold[1]);
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 2;
        if (::fork() == 0) {
          // Holds the lock on until the test lets it go.
          char held = 'L';
          if (::write(ready[1], &held, 1) == 1) (void)::read(hold[0], &held, 1);
          ::_exit(0);
        }
        return 0;
      },
      NOBODY);
  ::close(ready[1]);
  ::close(hold[0]);
  const pid_t locker_pid = locker.pid();
  EXPECT_EQ(locker.wait(), 0);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);

  const auto sink = std::make_shared<pellmora::log::MemorySink>();
  const pellmora::log::ScopedSink scoped(sink);
  const pellmora::UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(held_by_agent(path.string()));
  auto claim = take(folder.get(), "agent.lock", path.string(), {});
  ::close(hold[1]);
  ASSERT_TRUE(claim) << claim.error().render();
  EXPECT_TRUE(claim->held());
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "lock was held on after the process that took it had ended, which no agent does; replaced by a fresh "
            "lock file");
  EXPECT_EQ(records[0].field("pid"), std::to_string(locker_pid));
}

// Others could read the lock file, and nobody holds it now: one of them may
// have it open already and lock it the moment the agent lets go. The agent
// holds a fresh file of mode 0600 instead, and the old descriptor locks
// nothing that counts.
TEST(LockFile, AFileOthersCouldReadIsReplacedWhileHeld) {
  const pellmora::testing::TempDir dir("pellmora-lock-file");
  const fs::path path = dir.path() / "agent.sock.lock";
  std::ofstream(path) << "";
  fs::permissions(path, fs::perms(0604));
  const pellmora::UniqueFd opened_before(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened_before.valid());

  const auto sink = std::make_shared<pellmora::log::MemorySink>();
  const pellmora::log::ScopedSink scoped(sink);
  const pellmora::UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto claim = take(folder.get(), "agent.sock.lock", path.string(), {});
  ASSERT_TRUE(claim) << claim.error().render();
  ASSERT_TRUE(claim->held());
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);
  ASSERT_EQ(sink->count("lock file was open to other accounts; replaced by a fresh one of mode 0600"), 1u);
  EXPECT_EQ(sink->records()[0].field("mode"), "0604");

  // The descriptor opened before takes its flock on the old file...
  EXPECT_EQ(::flock(opened_before.get(), LOCK_EX | LOCK_NB), 0);
  claim->fd.reset();
  // ...and still keeps nobody from the lock once the agent has let go.
  auto next = take(folder.get(), "agent.sock.lock", path.string(), {});
  ASSERT_TRUE(next) << next.error().render();
  EXPECT_TRUE(next->held());
}

// Asking whether an agent holds a lock (an enrollment does, beside a service
// that does not answer) takes a shared hold for a moment. An agent starting
// in that moment waits it out instead of taking the asker for an agent, and
// the asker, once an agent holds the lock, finds it.
TEST(LockFile, AnAskerOfTheLockIsNoAgentThatHoldsIt) {
  const pellmora::testing::TempDir dir("pellmora-lock-file");
  const fs::path path = dir.path() / "agent.lock";
  std::ofstream(path) << "";
  fs::permissions(path, fs::perms(0600));
  const pellmora::UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_FALSE(held_by_agent(path.string()));

  const pellmora::UniqueFd asking(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(asking.get(), LOCK_SH | LOCK_NB), 0);
  std::thread lets_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::flock(asking.get(), LOCK_UN);
  });
  auto claim = take(folder.get(), "agent.lock", path.string(), {});
  lets_go.join();
  ASSERT_TRUE(claim) << claim.error().render();
  EXPECT_TRUE(claim->held()) << "refused, naming pid " << claim->holder.value_or(0);
  EXPECT_TRUE(held_by_agent(path.string()));
}

// A read-only file system with no lock file: no agent can hold one there
// either, so the agent goes on without it and says so. An existing lock file
// there is still locked, opened for reading.
TEST(LockFile, OnAReadOnlyFileSystemTheAgentGoesOn) {
  const pellmora::testing::TempDir dir("pellmora-lock-file");
  pellmora::testing::SmallDisk disk(dir.path() / "ro", 1 << 20, 0700);
  ASSERT_EQ(disk.error(), "") << "tests run as root and mount a tmpfs";
  std::ofstream(dir.path() / "ro" / "held.lock") << "";
  disk.make_read_only();
  const pellmora::UniqueFd folder(::open((dir.path() / "ro").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

  const auto sink = std::make_shared<pellmora::log::MemorySink>();
  const pellmora::log::ScopedSink scoped(sink);
  auto missing = take(folder.get(), "agent.lock", "agent.lock", {});
  ASSERT_TRUE(missing) << missing.error().render();
  EXPECT_TRUE(missing->held());
  EXPECT_EQ(sink->count("the lock file cannot be made on a read-only file system; the agent goes on without this "
                        "lock, so it cannot tell whether another agent uses the same folder"),
            1u);

  auto existing = take(folder.get(), "held.lock", "held.lock", {});
  ASSERT_TRUE(existing) << existing.error().render();
  EXPECT_TRUE(existing->held());
  EXPECT_TRUE(existing->fd.valid());
  auto second = take(folder.get(), "held.lock", "held.lock", {});
  ASSERT_TRUE(second) << second.error().render();
  EXPECT_FALSE(second->held());
}

}  // namespace
}  // namespace pellmora_agent::platform::lock_file
