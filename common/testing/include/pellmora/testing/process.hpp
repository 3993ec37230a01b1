// The built programs run as a user runs them: real processes with their own
// arguments and environment, output captured to files, stopped for sure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellmora::testing {

// The unprivileged user a test drops a child to (tests run as root).
inline constexpr uid_t NOBODY = 65534;

struct Launch {
  std::vector<std::string> args{};            // after the program's own name
  std::map<std::string, std::string> env{};   // the child's whole environment
  std::filesystem::path input = "/dev/null";  // its standard input
  std::filesystem::path output_dir{};         // where <tag>.out and <tag>.err go
  std::string tag = "child";
  // Run as this uid (and the group of the same number), from a copy of the
  // program it can reach (see reachable_copy).
  std::optional<uid_t> user = std::nullopt;
  // In a process group of its own, killed (SIGKILL) when the thread that
  // started it ends: for a program the test holds with SIGSTOP. A stopped
  // member of the test runner's group is hung up by the kernel (SIGHUP, then
  // SIGCONT) the moment that group loses its last tie to its session, as when
  // the shell that started the run exits, and the held program dies of it.
  bool own_group = false;
};

// A copy of `program` that every user may run. A tree may be built under a
// folder only root may enter (mktemp -d makes 0700 folders, and CI systems
// clone into such places), where a child dropped to another user cannot reach
// the built programs. The copies sit in one folder of this test process that
// anyone may enter, made at the first need, one per program, and removed
// when the process ends.
std::filesystem::path reachable_copy(const std::filesystem::path& program);

// One child process. The owner stops it: a process still running when its
// owner goes is killed and reaped, so no test leaves one behind.
class Process {
 public:
  Process() = default;
  static Process start(const std::filesystem::path& program, const Launch& launch);
  // Runs `body` in a forked copy of the test (as `user` when set), which ends
  // with the code `body` answers (125 when it throws). Fork before the test
  // starts threads of its own: the copy has only the forking thread, and a
  // lock another thread held stays held there. No output is captured.
  static Process fork(const std::function<int()>& body, std::optional<uid_t> user = std::nullopt);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  pid_t pid() const { return pid_; }
  // Started and not yet waited for (it may have ended meanwhile: see alive()).
  bool running() const { return pid_ > 0; }
  // Still running, not ended and not a zombie; an end seen here is kept for wait().
  bool alive();
  void signal(int sig) const;

  // Waits for the end: the exit status, or 128 + the signal that ended it
  // (-1 when there is no process: never started, or already waited for).
  int wait();
  // The same, or nothing when it is still running after `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL when it has not ended after `grace`.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // What the process holds now, from /proc: resident memory in KiB and open
  // descriptors; -1 when it cannot be read.
  long resident_kib() const;
  long open_descriptors() const;

  const std::filesystem::path& out_path() const { return out_; }
  const std::filesystem::path& err_path() const { return err_; }
  std::string out() const;
  std::string err() const;

 private:
  void kill_and_reap();

  pid_t pid_ = -1;
  std::optional<int> ended_;  // the exit code alive() saw
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// What a finished run of a program showed.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end.
Ran run_program(const std::filesystem::path& program, const Launch& launch);

// True once something accepts connections on the Unix socket at `path`.
bool wait_for_socket(const std::filesystem::path& path, std::chrono::milliseconds limit);

// Asks `ready` until it holds or `limit` has passed (for what a test cannot
// await: another process's files and answers). The pause between asks grows
// from 20 ms to a quarter second: a `ready` that starts a program would
// otherwise take a core from the programs under test for as long as it waits.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit);

// The capability sets a /proc/<pid>/status text shows, by their names there
// without the colon: CapInh, CapPrm, CapEff, CapBnd and CapAmb.
std::map<std::string, std::uint64_t> capability_sets(const std::string& status);

// The sanitizers' settings of this test run, to hand on to a child.
std::map<std::string, std::string> sanitizer_env();

}  // namespace pellmora::testing
