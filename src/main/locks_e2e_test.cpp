// The built pellmora-agent and its two locks, one agent per data folder
// (agent.lock) and one per socket path (<socket>.lock), against a local
// account that holds them, the modes an administrator leaves behind, a
// genuine second agent and a full disk.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora/testing/small_disk.hpp>
#include <pellmora/unique_fd.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellmora::testing::AgentSandbox;
using pellmora::testing::NOBODY;
using pellmora::testing::Process;
using pellmora::testing::read_file;
using pellmora::testing::SmallDisk;

const std::vector<std::string> RUN = {"run", "--source", "mock"};

// A process of nobody's that opens a lock file for reading, as flock
// allows, and locks it at once or when told; it holds it until stopped.
class NobodysHold {
 public:
  NobodysHold(const fs::path& file, bool lock_at_once) {
    int ready[2];
    int go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    process_ = Process::fork(
        [&file, lock_at_once, ready, go] {
          ::close(ready[0]);
          ::close(go[1]);
          const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
          char said = fd < 0 ? 'E' : 'O';
          if (fd >= 0 && lock_at_once) said = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'L' : 'B';
          if (::write(ready[1], &said, 1) != 1 || said == 'E') return 2;
          char told = 0;
          if (!lock_at_once && ::read(go[0], &told, 1) == 1) {
            said = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'L' : 'B';
            if (::write(ready[1], &said, 1) != 1) return 3;
          }
          for (;;) ::pause();
        },
        NOBODY);
    ::close(ready[1]);
    ::close(go[0]);
    ready_ = ready[0];
    go_ = go[1];
    said_ = next();
  }
  ~NobodysHold() {
    ::close(ready_);
    ::close(go_);
  }
  NobodysHold(const NobodysHold&) = delete;
  NobodysHold& operator=(const NobodysHold&) = delete;

  // 'L' holds the lock, 'O' has the file open, 'B' found it locked, 'E' could not open it.
  char said() const { return said_; }
  // Locks the descriptor opened at the start: what it says.
  char lock() {
    const char go = 'g';
    EXPECT_EQ(::write(go_, &go, 1), 1);
    said_ = next();
    return said_;
  }
  bool alive() { return process_.alive(); }

 private:
  char next() const {
    pollfd wait{ready_, POLLIN, 0};
    char got = '?';
    if (::poll(&wait, 1, 60'000) != 1 || ::read(ready_, &got, 1) != 1) return '?';
    return got;
  }

  Process process_;
  int ready_ = -1;
  int go_ = -1;
  char said_ = '?';
};

enum class Lock { DataFolder, Socket };

// A sandbox whose lock files others can reach once their modes let them:
// the folders on the way may be entered (a data folder of 0755, as
// `chmod -R a+rX` leaves it, is one the agent accepts).
struct Home : AgentSandbox {
  Home() : AgentSandbox("pellmora-locks") { let_others_in(); }
  fs::path pipe() const { return env.at("PELLMORA_PIPE"); }
  fs::path admin_pipe() const {
    const std::string path = pipe().string();
    return path.substr(0, path.size() - std::string(".sock").size()) + "-admin.sock";
  }
  fs::path lock(Lock which) const {
    return which == Lock::DataFolder ? data_dir() / "agent.lock" : fs::path(pipe().string() + ".lock");
  }
  // The agent, once it answers on `socket`.
  Process start(const fs::path& socket, const std::string& tag = "agent") const {
    Process agent = spawn(RUN, tag);
    if (!pellmora::testing::wait_for_socket(socket, 60s)) {
      agent.stop();
      ADD_FAILURE() << "the agent never answered on " << socket << ": " << agent.err() << log();
    }
    return agent;
  }
  // A run before this one made the files, and ended.
  void ran_before() const {
    Process before = start(pipe());
    EXPECT_EQ(before.stop(), 0) << before.err();
  }
  // How many lines about `file` say `what`, in the log files (the data
  // folder's, or the one UPS_LOG_DIR names) or on the standard error of the
  // `agents` (the journal's, under systemd).
  std::size_t count_in_log(const std::string& what, const fs::path& file,
                           const std::vector<const Process*>& agents) const {
    std::string text = log();
    if (const auto logs = env.find("UPS_LOG_DIR"); logs != env.end()) {
      std::error_code ec;
      for (const auto& f : fs::directory_iterator(logs->second, ec)) text += read_file(f.path());
    }
    for (const Process* agent : agents) text += agent->err();
    std::istringstream lines(text);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
      const std::string field = "path=" + file.string();
      const bool names_it = line.find(field + " ") != std::string::npos || line.ends_with(field);
      if (line.find(what) != std::string::npos && names_it) ++n;
    }
    return n;
  }
};

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

const std::string HELD_BY_ANOTHER =
    "lock was held by a process that is no agent of root's or of the agent's own account";
const std::string OPEN_TO_OTHERS = "lock file was open to other accounts; replaced by a fresh one of mode 0600";
const std::string PID_NOT_WRITTEN = "the agent's pid could not be written into its lock";

// Each lock, each way another account or a disk has of keeping root's agent
// from starting or from serving its sockets. The agent starts, serves both
// sockets (root's `status` answers) and warns once; the lock file it holds
// is 0600 with its pid, where the disk has room for it; and the account
// that held the old file keeps no later agent from starting.
TEST(AgentLocks, NoOtherAccountAndNoFullDiskKeepsTheAgentFromItsLocks) {
  struct Case {
    const char* name;
    // Sets the scene; what it starts lives until the case ends.
    std::function<void(Home&, Lock, std::vector<std::unique_ptr<NobodysHold>>&, std::optional<SmallDisk>&)> arrange;
    std::string warned;       // the line the agent's log holds once
    bool pid_written = true;  // the lock names the agent
    bool held_after = false;  // the holder locks its descriptor once the first agent has ended
  };
  const auto readable = [](Home& home, Lock which) {
    home.ran_before();
    fs::permissions(home.data_dir(), fs::perms(0755));
    fs::permissions(home.lock(which), fs::perms(0644));
  };
  const std::vector<Case> cases = {
      {"held read-only by nobody after `chmod a+r`",
       [&](Home& home, Lock which, auto& holds, auto&) {
         readable(home, which);
         holds.push_back(std::make_unique<NobodysHold>(home.lock(which), true));
         ASSERT_EQ(holds.back()->said(), 'L');
       },
       HELD_BY_ANOTHER},
      {"left 0644, opened by nobody before the start and locked after the agent ended",
       [&](Home& home, Lock which, auto& holds, auto&) {
         readable(home, which);
         holds.push_back(std::make_unique<NobodysHold>(home.lock(which), false));
         ASSERT_EQ(holds.back()->said(), 'O');
       },
       OPEN_TO_OTHERS, true, true},
      {"a stale 0-byte lock that nobody holds from when it was readable, set back to 0600 since",
       [&](Home& home, Lock which, auto& holds, auto&) {
         readable(home, which);
         std::ofstream(home.lock(which), std::ios::trunc).flush();
         holds.push_back(std::make_unique<NobodysHold>(home.lock(which), true));
         ASSERT_EQ(holds.back()->said(), 'L');
         fs::permissions(home.lock(which), fs::perms(0600));
       },
       HELD_BY_ANOTHER},
      {"a full disk for the pid",
       [&](Home& home, Lock which, auto&, std::optional<SmallDisk>& disk) {
         const fs::path at = which == Lock::DataFolder ? home.data_dir() : home.dir() / "sockets";
         disk.emplace(at, 1 << 20, 0755);
         ASSERT_EQ(disk->error(), "");
         if (which == Lock::Socket) home.env["PELLMORA_PIPE"] = (at / "agent.sock").string();
         // The log has a disk with room, so that what the agent says of its
         // lock can be read: a full disk keeps the line from the data
         // folder's own log as it keeps the pid from the lock.
         if (which == Lock::DataFolder) home.env["UPS_LOG_DIR"] = (home.dir() / "logs").string();
         disk->leave_free(0);
       },
       PID_NOT_WRITTEN, false},
  };
  for (const Lock which : {Lock::DataFolder, Lock::Socket}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(which == Lock::DataFolder ? "agent.lock: " : "<socket>.lock: ") + c.name);
      Home home;
      std::vector<std::unique_ptr<NobodysHold>> holds;
      std::optional<SmallDisk> disk;
      c.arrange(home, which, holds, disk);
      if (::testing::Test::HasFatalFailure()) return;

      Process agent = home.start(home.pipe());
      if (!agent.running()) {
        ADD_FAILURE() << "root's agent did not start: " << agent.err();
        continue;  // the next case, on its own
      }
      EXPECT_TRUE(pellmora::testing::wait_for_socket(home.admin_pipe(), 10s)) << home.log();
      const auto status = home.run({"status"});
      EXPECT_EQ(status.code, 0) << status.err;
      EXPECT_EQ(home.count_in_log(c.warned, home.lock(which), {&agent}), 1u) << home.log() << agent.err();
      EXPECT_EQ(mode_of(home.lock(which)), 0600u);
      EXPECT_EQ(read_file(home.lock(which)), c.pid_written ? std::to_string(agent.pid()) : "");
      EXPECT_EQ(agent.stop(), 0) << agent.err();

      // The other account holds what it held, or locks now what it opened
      // before: neither is the lock any more.
      for (auto& hold : holds) {
        if (c.held_after) {
          EXPECT_EQ(hold->lock(), 'L');
        }
        EXPECT_TRUE(hold->alive());
      }
      Process again = home.start(home.pipe(), "again");
      EXPECT_TRUE(again.running()) << home.log();
      EXPECT_EQ(again.stop(), 0) << again.err();
      EXPECT_EQ(home.count_in_log(HELD_BY_ANOTHER, home.lock(which), {&agent, &again}),
                c.warned == HELD_BY_ANOTHER ? 1u : 0u)
          << home.log() << again.err();
    }
  }
}

// A genuine agent holds either lock: a second agent on its data folder stops
// at once, and one on its socket path runs without a socket at all (the
// administrators' socket is the first agent's too); each names the first
// agent's pid, which still answers. Under systemd the second agent's stop
// passes (exit 1, started again 5 s later), never a configuration error
// that switches the service off for good.
TEST(AgentLocks, AGenuineAgentKeepsBothLocksAndIsNamed) {
  Home home;
  Process first = home.start(home.pipe());
  ASSERT_TRUE(first.running());
  const std::string pid = std::to_string(first.pid());

  const auto second = home.run(RUN);
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "Error: another pellmora-agent (pid " + pid + ") is already running with the data folder " +
                            home.data_dir().string() + "\n");
  home.env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  const auto as_service = home.run({"service", "run", "--source", "mock"});
  home.env.erase("INVOCATION_ID");
  EXPECT_EQ(as_service.code, 1) << as_service.err;
  EXPECT_NE(as_service.err.find("another pellmora-agent (pid " + pid + ")"), std::string::npos) << as_service.err;

  Home beside;
  beside.env["PELLMORA_PIPE"] = home.pipe().string();
  Process on_the_same_path = beside.spawn(RUN, "beside");
  ASSERT_TRUE(pellmora::testing::eventually(
      [&] { return beside.log().find("ipc: pipe creation failed") != std::string::npos; }, 60s))
      << beside.log() << on_the_same_path.err();
  EXPECT_NE(beside.log().find("another agent is already listening on " + home.pipe().string() +
                              " (pellmora-agent, pid " + pid + ")"),
            std::string::npos)
      << beside.log();
  EXPECT_EQ(beside.log().find("only the administrators' socket is served"), std::string::npos) << beside.log();
  EXPECT_TRUE(on_the_same_path.alive());
  EXPECT_EQ(read_file(home.lock(Lock::DataFolder)), pid);
  EXPECT_EQ(read_file(home.lock(Lock::Socket)), pid);
  EXPECT_EQ(home.run({"status"}).code, 0);
  EXPECT_EQ(on_the_same_path.stop(), 0);
  EXPECT_EQ(first.stop(), 0);
}

// The service unit's capabilities, as util-linux's setpriv gives them to the
// program it runs as root: the four of the unit's CapabilityBoundingSet=
// bound, so that exec grants no other.
const std::vector<std::string> AS_THE_SERVICE = {"--inh-caps=-all",
                                                 "--bounding-set=-all,+chown,+dac_override,+setuid,+setgid", "--"};

// The administrators' group, as the package makes it, with a number of its own.
constexpr std::string_view ADMIN_GROUP = "pellmora-admin";
constexpr gid_t ADMIN_GID = 4242;

// The one child of `parent`, by its pid in this test's /proc; 0 while it has none.
pid_t only_child(pid_t parent) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  pid_t pid = 0;
  children >> pid;
  return pid;
}

// An agent of root's started by hand (with sudo: every capability) holds a
// data folder, and its lock file does not name it: its pid never written (a
// full disk), an earlier run's pid kept (a read-only folder), a file the
// group may write since (an administrator's `chmod g+w`), or the pid it has
// in a pid namespace of its own; or it was started by a process of root's
// that had given up capabilities, which its exec regained (the kernel then
// makes it undumpable). A `watch` of root's, a process of the same
// name, runs beside it. As on every machine the package is installed on, the
// administrators' group exists (here in a group file of the agent's own mount
// namespace), so the agent gives its administrators' socket that group. The
// service, started on that folder with the unit's capabilities alone, sees
// the agent hold its lock all the same: it stops (exit 1, so that systemd
// tries again) naming the agent's pid, and leaves its lock file as it is.
TEST(AgentLocks, TheServiceSeesAnAgentStartedByHandHoldItsLockWhateverItsFileSays) {
  struct Case {
    const char* name;
    // Sets the scene before the agent starts: what its lock file will say,
    // or none when it names the agent.
    std::function<std::optional<std::string>(Home&, std::optional<SmallDisk>&)> arrange;
    std::function<void(Home&)> started = nullptr;  // once the agent runs
    bool own_pid_namespace = false;
    // Started by a process of root's that had given up every capability but
    // the service's: its exec gave them back, and the kernel took that for a
    // rise in privilege.
    bool regained = false;
  };
  const auto own_disk = [](Home& home, std::optional<SmallDisk>& disk) {
    disk.emplace(home.data_dir(), 1 << 20, 0700);
    ASSERT_EQ(disk->error(), "") << "tests run as root and mount a tmpfs";
  };
  const std::vector<Case> cases = {
      {"its lock file made on a full disk",
       [&](Home& home, std::optional<SmallDisk>& disk) -> std::optional<std::string> {
         own_disk(home, disk);
         if (disk) disk->leave_free(0);
         return "";
       }},
      {"its data folder read-only, the file keeping an earlier run's pid",
       [&](Home& home, std::optional<SmallDisk>& disk) -> std::optional<std::string> {
         own_disk(home, disk);
         Process earlier = home.start(home.pipe(), "earlier");
         const std::string pid = std::to_string(earlier.pid());
         EXPECT_EQ(earlier.stop(), 0) << earlier.err();
         if (disk) disk->make_read_only();
         EXPECT_EQ(disk ? disk->error() : "", "");
         return pid;
       }},
      {"its lock file made writable by the group after it started",
       [](Home&, std::optional<SmallDisk>&) -> std::optional<std::string> { return std::nullopt; },
       [](Home& home) { fs::permissions(home.lock(Lock::DataFolder), fs::perms::group_write, fs::perm_options::add); }},
      {"in a pid namespace of its own, where it is pid 1",
       [](Home&, std::optional<SmallDisk>&) -> std::optional<std::string> { return "1"; }, nullptr, true},
      {"started by a process of root's that had given up capabilities its exec gave back",
       [](Home&, std::optional<SmallDisk>&) -> std::optional<std::string> { return std::nullopt; }, nullptr, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    // Where the log can be read whatever the data folder's disk.
    home.env["UPS_LOG_DIR"] = (home.dir() / "logs").string();
    std::optional<SmallDisk> disk;
    const std::optional<std::string> says = c.arrange(home, disk);
    if (::testing::Test::HasFatalFailure()) return;

    // This machine's groups and the administrators' group, in the group file
    // of a layer laid over /etc in the agent's own mount namespace: a group
    // another test adds or removes meanwhile changes nothing there.
    const fs::path layer = home.dir() / "etc-layer";
    fs::create_directories(layer / "upper");
    fs::create_directories(layer / "work");
    {
      std::istringstream machine(read_file("/etc/group"));
      std::ofstream out(layer / "group");
      for (std::string entry; std::getline(machine, entry);) {
        if (!entry.starts_with(std::string(ADMIN_GROUP) + ":")) out << entry << '\n';
      }
      out << ADMIN_GROUP << ":x:" << ADMIN_GID << ":\n";
    }
    std::vector<std::string> line = {"--mount"};
    if (c.own_pid_namespace) line.insert(line.end(), {"--pid", "--fork", "--kill-child"});
    line.insert(line.end(), {"/bin/sh", "-c",
                             R"(mount -t overlay overlay -o "lowerdir=/etc,upperdir=$0/upper,workdir=$0/work" /etc &&)"
                             R"( cat "$0/group" > /etc/group && exec "$@")",
                             layer.string()});
    if (c.regained) {
      line.insert(line.end(), {"/usr/sbin/capsh", "--caps=cap_chown,cap_dac_override,cap_setuid,cap_setgid+ep",
                               "--shell=" + AgentSandbox::program().string(), "--"});
    } else {
      line.push_back(AgentSandbox::program().string());
    }
    line.insert(line.end(), RUN.begin(), RUN.end());
    Process by_hand = home.spawn_program("/usr/bin/unshare", line, "by-hand");
    ASSERT_TRUE(pellmora::testing::wait_for_socket(home.pipe(), 60s)) << by_hand.err();
    // It listens there once the socket has its group.
    ASSERT_TRUE(pellmora::testing::wait_for_socket(home.admin_pipe(), 60s)) << by_hand.err();
    const pid_t agent = c.own_pid_namespace ? only_child(by_hand.pid()) : by_hand.pid();
    ASSERT_GT(agent, 0);
    struct stat admin_socket{};
    ASSERT_EQ(::lstat(home.admin_pipe().c_str(), &admin_socket), 0);
    ASSERT_EQ(admin_socket.st_gid, ADMIN_GID) << "the agent did not find the administrators' group";
    if (c.started) c.started(home);
    const fs::path lock = home.lock(Lock::DataFolder);
    ASSERT_EQ(read_file(lock), says.value_or(std::to_string(agent)));
    Process watch = home.spawn({"watch"}, "watch");
    ASSERT_TRUE(pellmora::testing::eventually([&] { return !watch.alive() || !watch.out().empty(); }, 60s));
    ASSERT_TRUE(watch.alive()) << watch.err();
    struct stat before{};
    ASSERT_EQ(::stat(lock.c_str(), &before), 0);

    // The service, with a socket of its own: one it serves is one it runs with.
    const fs::path agents_pipe = home.pipe();
    const fs::path services_pipe = home.dir() / "service.sock";
    home.env["PELLMORA_PIPE"] = services_pipe.string();
    std::vector<std::string> as_service = AS_THE_SERVICE;
    as_service.push_back(AgentSandbox::program().string());
    as_service.insert(as_service.end(), RUN.begin(), RUN.end());
    Process service = home.spawn_program("/usr/bin/setpriv", as_service, "service");
    home.env["PELLMORA_PIPE"] = agents_pipe.string();
    ASSERT_TRUE(pellmora::testing::eventually([&] { return !service.alive() || fs::exists(services_pipe); }, 60s));
    EXPECT_FALSE(fs::exists(services_pipe)) << "the service runs beside the agent: " << service.err();
    EXPECT_EQ(service.stop(), 1) << service.err();
    EXPECT_NE(service.err().find("another pellmora-agent (pid " + std::to_string(agent) + ") is already running"),
              std::string::npos)
        << service.err();
    struct stat after{};
    EXPECT_EQ(::stat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(lock), says.value_or(std::to_string(agent)));

    EXPECT_TRUE(watch.alive());
    EXPECT_TRUE(by_hand.alive());
    if (c.own_pid_namespace) ::kill(agent, SIGTERM);
    EXPECT_EQ(by_hand.stop(), 0) << by_hand.err();
  }
}

// The capability sets of process `pid` as its /proc status shows them.
std::map<std::string, std::uint64_t> capabilities_of(pid_t pid) {
  return pellmora::testing::capability_sets(read_file("/proc/" + std::to_string(pid) + "/status"));
}

constexpr std::uint64_t bit(int cap) { return std::uint64_t{1} << cap; }
// The service unit's CapabilityBoundingSet=.
constexpr std::uint64_t SERVICES = bit(CAP_CHOWN) | bit(CAP_DAC_OVERRIDE) | bit(CAP_SETUID) | bit(CAP_SETGID);

// A socket at `path` that takes a connection and never says a word: a
// client of the agent waits on it for the welcome.
class SilentSocket {
 public:
  explicit SilentSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.string().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
  }
  // Whether a client connected within a minute.
  bool connected() {
    pollfd wait{fd_.get(), POLLIN, 0};
    if (::poll(&wait, 1, 60'000) != 1) return false;
    client_.reset(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return client_.valid();
  }

 private:
  pellmora::UniqueFd fd_;
  pellmora::UniqueFd client_;
};

// Every process of this program, the agent and each command alike, started
// by root with every capability (as sudo starts it), keeps none beyond the
// service unit's four in its permitted, effective, inheritable and ambient
// sets: the service may look at its descriptors. Its bounding set stays the
// one it was started with, so a program it runs as root (systemctl, dpkg)
// gets every capability at exec.
TEST(AgentLocks, NoProcessOfTheAgentKeepsACapabilityBeyondTheServices) {
  const auto mine = capabilities_of(::getpid());
  ASSERT_EQ(mine.at("CapPrm") & SERVICES, SERVICES) << "tests run as root";
  ASSERT_NE(mine.at("CapPrm") & ~SERVICES, 0u) << "tests run with capabilities beyond the service's";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Started through setpriv with these inheritable and ambient: two of the
    // service's, two beyond.
    bool inheritable;
  };
  const std::vector<Case> cases = {
      {"the agent", RUN, false},
      {"a client waiting for the agent's welcome", {"status"}, false},
      {"the agent, started with capabilities inheritable and ambient as well", RUN, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const bool client = c.args == std::vector<std::string>{"status"};
    std::optional<SilentSocket> silent;
    if (client) {
      home.env["PELLMORA_PIPE"] = (home.dir() / "silent.sock").string();
      silent.emplace(home.pipe());
    }
    std::vector<std::string> line = {"--inh-caps=+chown,+setuid,+kill,+sys_admin",
                                     "--ambient-caps=+chown,+setuid,+kill,+sys_admin", "--",
                                     AgentSandbox::program().string()};
    line.insert(line.end(), c.args.begin(), c.args.end());
    Process process =
        c.inheritable ? home.spawn_program("/usr/bin/setpriv", line, "process") : home.spawn(c.args, "process");
    if (client) {
      ASSERT_TRUE(silent->connected()) << process.err();
    } else {
      ASSERT_TRUE(pellmora::testing::eventually([&] { return !process.alive() || fs::exists(home.pipe()); }, 60s));
      ASSERT_TRUE(process.alive()) << process.err();
    }
    auto sets = capabilities_of(process.pid());
    const std::uint64_t kept = c.inheritable ? bit(CAP_CHOWN) | bit(CAP_SETUID) : 0;
    EXPECT_EQ(sets["CapPrm"], SERVICES);
    EXPECT_EQ(sets["CapEff"], SERVICES);
    EXPECT_EQ(sets["CapInh"], kept | (mine.at("CapInh") & SERVICES));
    EXPECT_EQ(sets["CapAmb"], kept);
    EXPECT_EQ(sets["CapBnd"], mine.at("CapBnd"));
    process.stop();
  }
}

// The public socket cannot be served (a folder of root's at its path): the
// administrators' socket still is, so root's `status` answers and a
// countdown can be answered.
TEST(AgentLocks, APublicSocketThatCannotBeServedLeavesTheAdministratorsSocket) {
  Home home;
  fs::create_directory(home.pipe());
  Process agent = home.start(home.admin_pipe());
  ASSERT_TRUE(agent.running()) << home.log();
  const auto status = home.run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(home.log().find("ipc: pipe creation failed"), std::string::npos) << home.log();
  EXPECT_NE(home.log().find("ipc: only the administrators' socket is served"), std::string::npos) << home.log();
  EXPECT_EQ(agent.stop(), 0) << agent.err();
}

// Agents started at the same moment on one data folder whose lock another
// account holds, readable by all: exactly one of them runs, and each of the
// others names it.
TEST(AgentLocks, OfAgentsStartedAtOnceOnAHeldDataFolderOneRuns) {
  Home home;
  home.ran_before();
  fs::permissions(home.data_dir(), fs::perms(0755));
  fs::permissions(home.lock(Lock::DataFolder), fs::perms(0644));
  NobodysHold hold(home.lock(Lock::DataFolder), true);
  ASSERT_EQ(hold.said(), 'L');
  constexpr int AGENTS = 4;
  std::vector<std::unique_ptr<Home>> sockets;
  std::vector<Process> agents;
  for (int i = 0; i < AGENTS; ++i) {
    sockets.push_back(std::make_unique<Home>());
    // One data folder, a socket path each.
    auto env = home.env;
    env["PELLMORA_PIPE"] = sockets.back()->pipe().string();
    sockets.back()->env = env;
    agents.push_back(sockets.back()->spawn(RUN, "agent"));
  }
  std::vector<int> running;
  for (int i = 0; i < AGENTS; ++i) {
    const auto decided = [&] { return !agents[i].alive() || fs::exists(sockets[i]->pipe()); };
    ASSERT_TRUE(pellmora::testing::eventually(decided, 60s)) << agents[i].err();
    if (agents[i].alive()) running.push_back(i);
  }
  ASSERT_EQ(running.size(), 1u);
  const std::string winner = std::to_string(agents[running[0]].pid());
  EXPECT_EQ(read_file(home.lock(Lock::DataFolder)), winner);
  for (int i = 0; i < AGENTS; ++i) {
    if (i == running[0]) continue;
    EXPECT_EQ(agents[i].wait(), 1);
    EXPECT_NE(agents[i].err().find("another pellmora-agent (pid " + winner + ") is already running"), std::string::npos)
        << agents[i].err();
  }
  EXPECT_EQ(agents[running[0]].stop(), 0);
}

}  // namespace
