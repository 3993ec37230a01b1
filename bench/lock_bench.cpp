// What a starting agent pays to judge a held lock, with no other locks on
// the machine and with 100,000 flocks that another account holds on files
// of its own: a lock its running agent holds (named by the pid in the file),
// and a lock another account holds (no agent of this program's name holds
// it, so every process of root's with this name is looked at). The cost must
// not grow with the other account's locks. Run as root (it drops children to
// nobody).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <platform/lock_file.hpp>

namespace {

namespace fs = std::filesystem;
namespace lock_file = pellmora_agent::platform::lock_file;

constexpr uid_t NOBODY = 65534;
// One process may hold fewer descriptors than that: the flocks are spread.
constexpr int PER_PROCESS = 15'000;

// A child that runs `body` (as nobody when asked) and holds what it took
// until it is killed; the parent waits until it says it holds it.
pid_t hold(const std::function<bool()>& body, bool as_nobody) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    if (as_nobody && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) ::_exit(2);
    if (!body() || ::write(ends[1], "L", 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ends[1]);
  char got = 0;
  pollfd ready{ends[0], POLLIN, 0};
  const bool held = ::poll(&ready, 1, 600'000) == 1 && ::read(ends[0], &got, 1) == 1 && got == 'L';
  ::close(ends[0]);
  return held ? pid : -1;
}

bool lock_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

struct Machine {
  explicit Machine(int foreign) {
    std::string pattern = (fs::temp_directory_path() / "pellmora-lock-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    fs::permissions(dir, fs::perms(0755));
    fs::create_directories(dir / "theirs");
    fs::permissions(dir / "theirs", fs::perms(0777));
    for (int from = 0; from < foreign; from += PER_PROCESS) {
      const fs::path theirs = dir / "theirs";
      const int count = std::min(PER_PROCESS, foreign - from);
      children.push_back(hold(
          [theirs, from, count] {
            rlimit files{};
            ::getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
            for (int i = from; i < from + count; ++i) {
              const int fd = ::open((theirs / std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
              if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
            }
            return true;
          },
          true));
    }
    // A running agent's lock: this program's name, root's, its pid written.
    std::ofstream(dir / "agent.lock").flush();
    fs::permissions(dir / "agent.lock", fs::perms(0600));
    const fs::path agents = dir / "agent.lock";
    agent = hold([agents] { return lock_path(agents); }, false);
    std::ofstream(dir / "agent.lock") << agent;
    children.push_back(agent);
    // Another account's hold on a lock file others could read.
    std::ofstream(dir / "theirs.lock").flush();
    fs::permissions(dir / "theirs.lock", fs::perms(0644));
    const fs::path held = dir / "theirs.lock";
    children.push_back(hold([held] { return lock_path(held); }, true));
  }
  ~Machine() {
    for (const pid_t pid : children) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool ready() const {
    for (const pid_t pid : children) {
      if (pid <= 0) return false;
    }
    return true;
  }
  fs::path dir;
  pid_t agent = -1;
  std::vector<pid_t> children;
};

void bm_judge_an_agents_lock(benchmark::State& state) {
  const Machine machine(static_cast<int>(state.range(0)));
  if (!machine.ready()) state.SkipWithError("the holders could not be set up (run as root)");
  const int folder = ::open(machine.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    auto claim = lock_file::take(folder, "agent.lock", "agent.lock", {});
    if (!claim || claim->held() || claim->holder != machine.agent) state.SkipWithError("the agent was not found");
  }
  ::close(folder);
}

void bm_judge_another_accounts_hold(benchmark::State& state) {
  const Machine machine(static_cast<int>(state.range(0)));
  if (!machine.ready()) state.SkipWithError("the holders could not be set up (run as root)");
  for (auto _ : state) {
    if (lock_file::held_by_agent((machine.dir / "theirs.lock").string())) {
      state.SkipWithError("another account's hold was taken for an agent's");
    }
  }
}

BENCHMARK(bm_judge_an_agents_lock)->ArgName("foreign_flocks")->Arg(0)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_judge_another_accounts_hold)
    ->ArgName("foreign_flocks")
    ->Arg(0)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
