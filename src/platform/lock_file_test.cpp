#include "lock_file.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capabilities.hpp"
#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora/testing/small_disk.hpp>

namespace pellmora_agent::platform::lock_file {
namespace {

namespace fs = std::filesystem;
using pellmora::testing::NOBODY;
using pellmora::testing::Process;
using pellmora::testing::read_file;
using pellmora::testing::SmallDisk;
using pellmora::testing::TempDir;

// Who holds a lock file, and how: by default a process of root's of this
// very program (the test's own name, as the agent's is "pellmora-agent")
// that opens the file and locks it exclusively.
struct HoldSpec {
  bool open = true;                          // opens the file at all
  bool lock = true;                          // flock(LOCK_EX) through its descriptor
  std::optional<uid_t> user = std::nullopt;  // runs as this account
  bool setuid_root = false;                  // nobody's real uid, root's effective one
  const char* name = nullptr;                // another program's name
  bool own_pid_namespace = false;            // pid 1 of a pid namespace of its own
  // Keeps no capability beyond the service's, as every process of the agent
  // does; otherwise every one the test has (root's, started by sudo).
  bool cut = false;
};

// A process set up as `spec` says, holding what it holds until the test
// ends; pid() is its pid as the test sees it.
class Hold {
 public:
  Hold(const fs::path& file, const HoldSpec& spec) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    const auto body = [&file, &spec, ends] {
      ::close(ends[0]);
      if (spec.setuid_root && ::setresuid(NOBODY, 0, 0) != 0) return 2;
      if (spec.name != nullptr) ::prctl(PR_SET_NAME, spec.name);
      if (spec.cut && !capabilities::cut()) return 7;
      if (spec.open) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || (spec.lock && ::flock(fd, LOCK_EX | LOCK_NB) != 0)) return 3;
      }
      // Its pid as the test sees it: /proc is the test's.
      const std::string pid = fs::read_symlink("/proc/self").string();
      if (::write(ends[1], pid.data(), pid.size()) != ssize_t(pid.size())) return 4;
      ::close(ends[1]);
      for (;;) ::pause();
    };
    process_ = Process::fork(
        [&spec, &body] {
          if (!spec.own_pid_namespace) return body();
          if (::unshare(CLONE_NEWPID) != 0) return 5;
          const pid_t first = ::fork();
          if (first == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::_exit(body());
          }
          int status = 0;
          ::waitpid(first, &status, 0);
          return 6;
        },
        spec.user);
    ::close(ends[1]);
    pollfd ready{ends[0], POLLIN, 0};
    char text[32] = {};
    if (::poll(&ready, 1, 60'000) == 1 && ::read(ends[0], text, sizeof text - 1) > 0) pid_ = std::atoi(text);
    ::close(ends[0]);
  }
  pid_t pid() const { return pid_; }

 private:
  Process process_;
  pid_t pid_ = 0;
};

struct stat stat_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

pellmora::UniqueFd folder_of(const fs::path& dir) {
  return pellmora::UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A readable agent.lock (an administrator's `chmod a+r`) in a folder others
// may enter, with processes set up as `specs` say, started in that order.
struct HeldLock {
  explicit HeldLock(const std::vector<HoldSpec>& specs) {
    dir.let_others_enter();
    std::ofstream(path).flush();
    fs::permissions(path, fs::perms(0644));
    for (const HoldSpec& spec : specs) {
      holds.push_back(std::make_unique<Hold>(path, spec));
      pids.push_back(holds.back()->pid());
    }
  }
  // Every process is set up as its spec says.
  bool started() const {
    return std::ranges::all_of(pids, [](pid_t pid) { return pid > 0; });
  }

  TempDir dir{"pellmora-lock-file"};
  fs::path path = dir.path() / "agent.lock";
  std::vector<std::unique_ptr<Hold>> holds;
  std::vector<pid_t> pids;
};

const std::string REPLACED_HELD =
    "lock was held by a process that is no agent of root's or of the agent's own account; replaced by a fresh lock "
    "file that only the agent can open";
const std::string WITHOUT_LOCK =
    "the lock file cannot be made on a read-only file system, a full disk or in an immutable folder; the agent goes "
    "on without this lock, so it cannot tell whether another agent uses the same folder";

// A lock file others could open (an administrator's `chmod a+r`), held. It
// is an agent's only when a process of this program whose every uid is
// root's holds it exclusively through a descriptor of that very file: then
// it is left to that process, named by its pid, whatever the file says.
// Any other holder is no agent, whatever the file or the process's name
// claims, and the agent takes a fresh file in its place, with a warning.
TEST(LockFile, OnlyAnAgentThatHoldsTheFileKeepsItsLock) {
  const HoldSpec agent{};
  const HoldSpec nobody{.user = NOBODY};
  struct Case {
    const char* name;
    std::vector<HoldSpec> holds;  // started in this order; the one that locks is the holder
    // What the file says, given the pids of the holds.
    std::function<std::string(const std::vector<pid_t>&)> written;
    bool agent;
  };
  const auto holders_pid = [](const std::vector<pid_t>& pids) { return std::to_string(pids.back()); };
  const auto nothing = [](const std::vector<pid_t>&) { return std::string(); };
  const auto first_pid = [](const std::vector<pid_t>& pids) { return std::to_string(pids.front()); };
  const std::vector<Case> cases = {
      {"this program of root's, its pid written", {agent}, holders_pid, true},
      {"this program of root's, no pid written", {agent}, nothing, true},
      {"this program of root's in a pid namespace of its own, naming itself by the pid it has there",
       {HoldSpec{.own_pid_namespace = true}},
       [](const std::vector<pid_t>&) { return std::string("1"); },
       true},
      {"another program of root's", {HoldSpec{.name = "flock"}}, holders_pid, false},
      {"a process of nobody's", {nobody}, holders_pid, false},
      {"nobody's process in a set-user-ID root program, named as this program",
       {HoldSpec{.setuid_root = true}},
       holders_pid,
       false},
      {"nobody's process, the file naming this program of root's, which does not hold it",
       {HoldSpec{.open = false}, nobody},
       first_pid,
       false},
      {"nobody's process, while this program of root's has the file open without the lock",
       {HoldSpec{.lock = false}, nobody},
       first_pid,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeldLock lock(c.holds);
    ASSERT_TRUE(lock.started());
    const TempDir& dir = lock.dir;
    const fs::path& path = lock.path;
    const std::vector<pid_t>& pids = lock.pids;
    std::ofstream(path) << c.written(pids);
    const struct stat before = stat_of(path);

    EXPECT_EQ(held_by_agent(path.string()), c.agent);

    const auto sink = std::make_shared<pellmora::log::MemorySink>();
    const pellmora::log::ScopedSink scoped(sink);
    const auto folder = folder_of(dir.path());
    auto claim = take(folder.get(), "agent.lock", path.string(), {});
    ASSERT_TRUE(claim) << claim.error().render();
    const struct stat after = stat_of(path);
    if (c.agent) {
      EXPECT_FALSE(claim->held());
      EXPECT_EQ(claim->holder, std::optional<pid_t>(pids.back()));
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_TRUE(sink->records().empty());
      continue;
    }
    ASSERT_TRUE(claim->held());
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(path), std::to_string(::getpid()));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"agent.lock"});
    ASSERT_EQ(sink->count(REPLACED_HELD), 1u);
    EXPECT_EQ(sink->records()[0].field("path"), path.string());
    // What the others hold is a file nobody looks at any more: a second
    // claim finds the lock held by this process, an agent by its name.
    EXPECT_TRUE(held_by_agent(path.string()));
    auto again = take(folder.get(), "agent.lock", path.string(), {});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->held());
    EXPECT_EQ(again->holder, std::optional<pid_t>(::getpid()));
  }
}

// Runs `body` as the packaged service runs: a process of root's with no
// capabilities but the unit's, which may not look at the descriptors of a
// root process that holds more. Answers what `body` answered there.
std::string as_the_service(const std::function<std::string()>& body) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  Process service = Process::fork([&body, ends] {
    ::close(ends[0]);
    // The packaged unit keeps only these capabilities (its CapabilityBoundingSet=).
    const auto kept = [](int cap) {
      return std::ranges::any_of(capabilities::KEPT,
                                 [cap](const capabilities::Capability& c) { return c.number == cap; });
    };
    for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap) >= 0; ++cap) {
      if (!kept(cap) && ::prctl(PR_CAPBSET_DROP, cap) != 0) return 2;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[2]{};
    for (const capabilities::Capability& cap : capabilities::KEPT) {
      sets[cap.number / 32].effective |= 1u << (cap.number % 32);
      sets[cap.number / 32].permitted |= 1u << (cap.number % 32);
    }
    if (::syscall(SYS_capset, &header, sets) != 0) return 3;
    const std::string said = body();
    return ::write(ends[1], said.data(), said.size()) == ssize_t(said.size()) ? 0 : 4;
  });
  ::close(ends[1]);
  const std::string said = pellmora::testing::read_to_end(ends[0]);
  EXPECT_EQ(service.wait(), 0) << "2, 3: the capabilities could not be dropped";
  return said;
}

// The service runs in its sandbox, cut to the unit's capabilities, and so
// are the agent and its clients wherever they run: the service may look at
// the descriptors of each, and sees an agent of root's hold its lock whatever
// the file says (no pid, or a file the group or others may write). A process
// of this program that keeps capabilities beyond the service's (an agent of
// an older build started by sudo, a client) is one it may not look at, and
// never holds the lock: a client that merely shares the name never keeps the
// service from its lock, even as the pid the file names.
TEST(LockFile, AProcessTheServiceMayNotLookAtNeverHoldsTheLock) {
  const HoldSpec agent{.cut = true};
  const HoldSpec client{.open = false};
  const HoldSpec nobody{.user = NOBODY};
  struct Case {
    const char* name;
    std::vector<HoldSpec> holds;  // started in this order; the first is of root's
    bool pid_written;             // the file names the last of them
    fs::perms mode;
    bool agent;
  };
  const std::vector<Case> cases = {
      {"nobody holds it, a client of root's runs", {client, nobody}, true, fs::perms(0644), false},
      {"nobody holds it, naming no pid, a client of root's runs", {client, nobody}, false, fs::perms(0644), false},
      {"nobody holds it, a client of root's has it open without the lock",
       {HoldSpec{.lock = false}, nobody},
       true,
       fs::perms(0644),
       false},
      {"an agent of root's holds it, its pid written", {agent}, true, fs::perms(0644), true},
      {"an agent of root's holds it, its pid written in a file of mode 0600", {agent}, true, fs::perms(0600), true},
      {"an agent of root's holds it, no pid written", {agent}, false, fs::perms(0644), true},
      {"an agent of root's holds it, its pid written in a file the group may write",
       {agent},
       true,
       fs::perms(0664),
       true},
      {"an agent of root's holds it, its pid written in a file others may write", {agent}, true, fs::perms(0646), true},
      {"a process of this program of root's with every capability holds it, its pid written in a file of mode 0600",
       {HoldSpec{}},
       true,
       fs::perms(0600),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeldLock lock(c.holds);
    ASSERT_TRUE(lock.started());
    const TempDir& dir = lock.dir;
    const fs::path& path = lock.path;
    const std::vector<pid_t>& pids = lock.pids;
    std::ofstream(path) << (c.pid_written ? std::to_string(pids.back()) : "");
    fs::permissions(path, c.mode);
    const struct stat before = stat_of(path);

    // What the service sees: whether it may look at the first process's
    // descriptors, what it asks and what it takes.
    std::istringstream seen(as_the_service([&] {
      std::array<char, 256> exe{};
      const std::string first = "/proc/" + std::to_string(pids.front()) + "/exe";
      const bool looks = ::readlink(first.c_str(), exe.data(), exe.size()) > 0 || errno != EACCES;
      const bool asked = held_by_agent(path.string());
      const auto sink = std::make_shared<pellmora::log::MemorySink>();
      const pellmora::log::ScopedSink scoped(sink);
      const auto folder = folder_of(dir.path());
      auto claim = take(folder.get(), "agent.lock", path.string(), {});
      if (!claim) return "refused " + claim.error().render();
      std::ostringstream said;
      said << std::boolalpha << looks << ' ' << asked << ' ' << claim->held() << ' ' << claim->holder.value_or(0) << ' '
           << sink->records().size() << ' ' << sink->count(REPLACED_HELD);
      return said.str();
    }));
    bool looks = true, asked = false, held = false;
    pid_t holder = 0;
    std::size_t records = 0, replaced = 0;
    ASSERT_TRUE(seen >> std::boolalpha >> looks >> asked >> held >> holder >> records >> replaced) << seen.str();
    ASSERT_EQ(looks, c.holds.front().cut) << "whether the service may look at the first process's descriptors";
    EXPECT_EQ(asked, c.agent);
    const struct stat after = stat_of(path);
    if (c.agent) {
      EXPECT_FALSE(held);
      EXPECT_EQ(holder, pids.back());
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(records, 0u);
      continue;
    }
    EXPECT_TRUE(held) << "refused, naming pid " << holder;
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(replaced, 1u);
    EXPECT_EQ(records, 1u);
  }
}

// Another account locks the file, hands its descriptor to a child and ends:
// no agent holds it, and the file is taken over as from any other account.
TEST(LockFile, ALockHeldOnByTheChildOfALockerThatEndedIsTakenOver) {
  const TempDir dir("pellmora-lock-file");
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
  EXPECT_EQ(locker.wait(), 0);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);

  const auto sink = std::make_shared<pellmora::log::MemorySink>();
  const pellmora::log::ScopedSink scoped(sink);
  const auto folder = folder_of(dir.path());
  EXPECT_FALSE(held_by_agent(path.string()));
  auto claim = take(folder.get(), "agent.lock", path.string(), {});
  ::close(hold[1]);
  ASSERT_TRUE(claim) << claim.error().render();
  EXPECT_TRUE(claim->held());
  EXPECT_EQ(sink->count(REPLACED_HELD), 1u);
}

// Runs `body` in a child with mounts of its own and answers its exit code;
// in a container also in a pid namespace of its own, with a /proc of its own.
int in_own_mounts(const std::function<int()>& body, bool container) {
  Process child = Process::fork([&body, container] {
    if (::unshare(CLONE_NEWNS | (container ? CLONE_NEWPID : 0)) != 0) return 90;
    const pid_t first = ::fork();
    if (first == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          (container && ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)) {
        ::_exit(91);
      }
      ::_exit(body());
    }
    int status = 0;
    if (::waitpid(first, &status, 0) != first || !WIFEXITED(status)) return 92;
    return WEXITSTATUS(status);
  });
  return child.wait();
}

// The agent runs in a pid namespace of its own, with its own /proc, and
// another account holds the readable lock from outside it: the holder is
// beyond the agent's sight, and no agent either. The file is replaced, so
// the machine is protected.
TEST(LockFile, AnAgentInAContainerTakesOverALockHeldFromBeyondItsSight) {
  const TempDir dir("pellmora-lock-file");
  dir.let_others_enter();
  const fs::path path = dir.path() / "agent.lock";
  std::ofstream(path) << "4711";
  fs::permissions(path, fs::perms(0644));
  const Hold nobody(path, HoldSpec{.user = NOBODY});
  ASSERT_GT(nobody.pid(), 0);
  const ino_t before = stat_of(path).st_ino;
  const int code = in_own_mounts(
      [&path] {
        const auto folder = folder_of(path.parent_path());
        auto claim = take(folder.get(), "agent.lock", path.string(), {});
        if (!claim) return 1;
        return claim->held() && claim->fd.valid() ? 0 : 2;
      },
      true);
  EXPECT_EQ(code, 0) << "1: refused with an error; 2: taken for an agent's lock";
  EXPECT_NE(stat_of(path).st_ino, before);
}

// The running agent holds its lock. Another account holds a file of its own
// with the same inode number on another file system, and churns its own
// flocks so that a reader of /proc/locks skips lines: the listing such a
// reader gets lacks the agent's line. A second agent must still find the
// running one, and never touch its lock file.
TEST(LockFile, AListingOthersCanSkewDecidesNothing) {
  const TempDir dir("pellmora-lock-file");
  dir.let_others_enter();
  SmallDisk mine(dir.path() / "data", 1 << 20, 0700);
  SmallDisk theirs(dir.path() / "theirs", 1 << 20, 0777);
  ASSERT_EQ(mine.error(), "") << "tests run as root and mount a tmpfs";
  ASSERT_EQ(theirs.error(), "");
  const fs::path path = mine.path() / "agent.lock";
  const pellmora::UniqueFd made(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(made.valid());
  const Hold agent(path, HoldSpec{});
  ASSERT_GT(agent.pid(), 0);
  std::ofstream(path) << agent.pid();
  const ino_t ino = stat_of(path).st_ino;

  // Nobody makes files until one has the lock's inode number, and holds it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  Process twin = Process::fork(
      [&theirs, ino, ready] {
        ::close(ready[0]);
        for (int n = 0; n < 100'000; ++n) {
          const fs::path file = theirs.path() / std::to_string(n);
          const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          struct stat st{};
          if (fd < 0 || ::fstat(fd, &st) != 0) return 2;
          if (st.st_ino != ino) {
            ::close(fd);
            continue;
          }
          if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::write(ready[1], "L", 1) != 1) return 3;
          for (;;) ::pause();
        }
        return 4;
      },
      NOBODY);
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1) << "no file of the same inode number";
  ::close(ready[0]);

  // The listing without the running agent's line.
  std::istringstream listing(read_file("/proc/locks"));
  std::string skewed;
  const std::string agents = " " + std::to_string(agent.pid()) + " ";
  for (std::string line; std::getline(listing, line);) {
    if (line.find(agents) == std::string::npos) skewed += line + "\n";
  }
  const fs::path shown = dir.path() / "locks";
  pellmora::testing::write_file(shown, skewed);

  const int code = in_own_mounts(
      [&] {
        if (::mount(shown.c_str(), "/proc/locks", nullptr, MS_BIND, nullptr) != 0) return 10;
        // An enrollment asking whether the service holds its data folder.
        if (!held_by_agent(path.string())) return 4;
        const auto folder = folder_of(path.parent_path());
        auto claim = take(folder.get(), "agent.lock", path.string(), {});
        if (!claim) return 1;
        if (claim->held()) return 2;
        return claim->holder == std::optional<pid_t>(agent.pid()) ? 0 : 3;
      },
      false);
  EXPECT_EQ(code, 0) << "1: refused with an error; 2: took the running agent's lock; 3: named another holder; 4: an "
                        "enrollment's look found no agent";
  EXPECT_EQ(stat_of(path).st_ino, ino);
  EXPECT_EQ(read_file(path), std::to_string(agent.pid()));
}

// Others could read the lock file, and nobody holds it now: one of them may
// have it open already and lock it the moment the agent lets go. The agent
// holds a fresh file of mode 0600 instead, and the old descriptor locks
// nothing that counts.
TEST(LockFile, AFileOthersCouldReadIsReplacedWhileHeld) {
  const TempDir dir("pellmora-lock-file");
  const fs::path path = dir.path() / "agent.sock.lock";
  std::ofstream(path) << "";
  fs::permissions(path, fs::perms(0604));
  const pellmora::UniqueFd opened_before(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened_before.valid());

  const auto sink = std::make_shared<pellmora::log::MemorySink>();
  const pellmora::log::ScopedSink scoped(sink);
  const auto folder = folder_of(dir.path());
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

// A file system with no exchange of two names (FUSE): the fresh file is
// renamed over the old one, held or not, and the agent holds it.
TEST(LockFile, WithoutAnExchangeTheFreshFileIsRenamedOverTheOld) {
  const TempDir dir("pellmora-lock-file");
  dir.let_others_enter();
  const fs::path under = dir.path() / "under";
  const fs::path fuse = dir.path() / "fuse";
  fs::create_directories(under);
  fs::create_directories(fuse);
  const std::string mount = "bindfs -o allow_other " + under.string() + " " + fuse.string();
  ASSERT_EQ(std::system(mount.c_str()), 0) << "bindfs (FUSE) is one of the test packages";
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)std::system(("fusermount -u " + at.string()).c_str()); }
  } unmount{fuse};

  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held by nobody" : "held by none");
    const fs::path path = fuse / "agent.lock";
    fs::remove(path);
    std::ofstream(path) << "";
    fs::permissions(path, fs::perms(0644));
    std::optional<Hold> nobody;
    if (held) {
      nobody.emplace(path, HoldSpec{.user = NOBODY});
      ASSERT_GT(nobody->pid(), 0);
    }
    const ino_t before = stat_of(path).st_ino;
    const auto folder = folder_of(fuse);
    auto claim = take(folder.get(), "agent.lock", path.string(), {});
    ASSERT_TRUE(claim) << claim.error().render();
    ASSERT_TRUE(claim->held());
    EXPECT_NE(stat_of(path).st_ino, before);
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(path), std::to_string(::getpid()));
    // FUSE keeps a file still open under a hidden name of its own.
    std::vector<std::string> names = names_in(fuse);
    std::erase_if(names, [](const std::string& name) { return name.starts_with(".fuse_hidden"); });
    EXPECT_EQ(names, std::vector<std::string>{"agent.lock"});
  }
}

// Asking whether an agent holds a lock (an enrollment does, beside a service
// that does not answer) takes a shared hold for a moment. An agent starting
// in that moment waits it out instead of taking the asker for an agent, and
// the asker, once an agent holds the lock, finds it.
TEST(LockFile, AnAskerOfTheLockIsNoAgentThatHoldsIt) {
  const TempDir dir("pellmora-lock-file");
  const fs::path path = dir.path() / "agent.lock";
  std::ofstream(path) << "";
  fs::permissions(path, fs::perms(0600));
  const auto folder = folder_of(dir.path());
  ASSERT_FALSE(held_by_agent(path.string()));

  const pellmora::UniqueFd asking(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(asking.get(), LOCK_SH | LOCK_NB), 0);
  std::thread lets_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::flock(asking.get(), LOCK_UN);
  });
  const auto sink = std::make_shared<pellmora::log::MemorySink>();
  const pellmora::log::ScopedSink scoped(sink);
  auto claim = take(folder.get(), "agent.lock", path.string(), {});
  lets_go.join();
  ASSERT_TRUE(claim) << claim.error().render();
  EXPECT_TRUE(claim->held()) << "refused, naming pid " << claim->holder.value_or(0);
  EXPECT_TRUE(sink->records().empty());
  EXPECT_TRUE(held_by_agent(path.string()));
}

// Where no lock file can be made (a read-only file system, a disk out of
// inodes, a folder root made immutable), no agent can hold one either: the
// agent goes on without it and says so, also when it would have to replace a
// lock another account holds. An existing lock file on a read-only file
// system is still locked, opened for reading.
TEST(LockFile, WhereNoLockFileCanBeMadeTheAgentGoesOn) {
  enum class Disk { ReadOnly, OutOfInodes, Immutable };
  for (const Disk kind : {Disk::ReadOnly, Disk::OutOfInodes, Disk::Immutable}) {
    const bool read_only = kind == Disk::ReadOnly;
    SCOPED_TRACE(read_only                   ? "a read-only file system"
                 : kind == Disk::OutOfInodes ? "a disk out of inodes"
                                             : "an immutable folder");
    const TempDir dir("pellmora-lock-file");
    dir.let_others_enter();
    SmallDisk disk(dir.path() / "disk", 1 << 20, 0755, 64);
    ASSERT_EQ(disk.error(), "") << "tests run as root and mount a tmpfs";
    std::ofstream(disk.path() / "held.lock") << "";
    std::optional<Hold> nobody;
    if (!read_only) {
      fs::permissions(disk.path() / "held.lock", fs::perms(0644));
      nobody.emplace(disk.path() / "held.lock", HoldSpec{.user = NOBODY});
      ASSERT_GT(nobody->pid(), 0);
    }
    if (kind == Disk::ReadOnly) disk.make_read_only();
    if (kind == Disk::OutOfInodes) disk.use_up_inodes();
    if (kind == Disk::Immutable) {
      ASSERT_EQ(pellmora::testing::make_immutable(disk.path()), "");
    }
    const auto folder = folder_of(disk.path());

    const auto sink = std::make_shared<pellmora::log::MemorySink>();
    const pellmora::log::ScopedSink scoped(sink);
    auto missing = take(folder.get(), "agent.lock", "agent.lock", {});
    ASSERT_TRUE(missing) << missing.error().render();
    EXPECT_TRUE(missing->held());
    EXPECT_EQ(sink->count(WITHOUT_LOCK), 1u);

    auto existing = take(folder.get(), "held.lock", "held.lock", {});
    ASSERT_TRUE(existing) << existing.error().render();
    EXPECT_TRUE(existing->held());
    if (!read_only) {
      EXPECT_EQ(sink->count(WITHOUT_LOCK), 2u);
      continue;
    }
    EXPECT_TRUE(existing->fd.valid());
    auto second = take(folder.get(), "held.lock", "held.lock", {});
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_FALSE(second->held());
  }
}

}  // namespace
}  // namespace pellmora_agent::platform::lock_file
