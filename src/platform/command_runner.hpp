// Running a system program (systemctl and friends) without a shell.
//
// The program is found on PATH and gets its arguments as they are: nothing in
// an argument can change what is run. Tests put a recording fake first on PATH,
// or replace the runner as a whole.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <pellmora/error.hpp>

namespace pellmora_agent::platform {

struct CommandOutcome {
  int exit_code = -1;  // the exit status, or -1 when the program ended on a signal
  int signal = 0;      // the signal that ended it, 0 when it exited
  std::string output;  // standard output and standard error together, at most MAX_OUTPUT bytes

  bool success() const { return signal == 0 && exit_code == 0; }
  // "exit status 1" or "killed by signal 9", with the first line of the output after ": " when there is one.
  std::string describe() const;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] (looked up on PATH) with the rest as its arguments and waits
  // for it. Fails only when the program could not be started or did not end in
  // time (it is then killed); a non-zero exit is an outcome, not a failure.
  virtual pellmora::Result<CommandOutcome> run(const std::vector<std::string>& argv) = 0;
};

inline constexpr std::size_t MAX_OUTPUT = 64 * 1024;

// The real runner: posix_spawnp with standard input from /dev/null and both
// output streams captured; a program still running after `timeout` is killed.
std::shared_ptr<CommandRunner> process_runner(std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace pellmora_agent::platform
