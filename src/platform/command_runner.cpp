/*
 * Runs a program found on PATH with posix_spawnp, with standard input from /dev/null and standard
 * output and error both written into one pipe, then reads that pipe until the child closes it or
 * the time limit passes. A child still running at the deadline is killed with SIGKILL and reaped,
 * and the run fails. Otherwise its wait status becomes a CommandOutcome. process_runner hands the
 * runner out behind the CommandRunner interface, and describe turns an outcome into a one-line
 * summary.
 */
#include "command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <pellmora/unique_fd.hpp>

// The child is given this process's environment unchanged.
extern char** environ;

namespace pellmora_agent::platform {
namespace {

// A child's time limit is measured on the steady clock: setting the time of
// day neither cuts it short nor stretches it.
using SteadyClock = std::chrono::steady_clock;

// Exactly one of exit_code and signal changes from its default: a program killed by signal 9 gives
// signal 9 and exit_code -1.
CommandOutcome outcome_of(int status, std::string output) {
  CommandOutcome out;
  out.output = std::move(output);
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

// Retries only a wait that a signal interrupted. With WNOHANG it returns 0 while the child still
// runs.
pid_t wait_child(pid_t pid, int* status, int flags) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, flags);
    if (r >= 0 || errno != EINTR) return r;
  }
}

class ProcessRunner final : public CommandRunner {
 public:
  explicit ProcessRunner(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  pellmora::Result<CommandOutcome> run(const std::vector<std::string>& argv) override {
    if (argv.empty() || argv.front().empty()) return pellmora::fail("no program to run");
    const std::string& program = argv.front();

    int fds[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the child. The dup2 copies on 1 and 2 are
    // not close-on-exec, so the child holds the write end only there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return with_program(pellmora::fail_errno("pipe", errno), program);
    pellmora::UniqueFd read_end(fds[0]);
    pellmora::UniqueFd write_end(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return with_program(pellmora::fail_errno("starting", rc), program);
    write_end.reset();  // the child holds the only write end now, so its exit ends the stream

    std::string output;
    const bool ended = read_until_eof(read_end.get(), output);
    int status = 0;
    // Out of time with the child still running (WNOHANG gives 0): it is killed and reaped so no
    // zombie is left, and the run fails. A child that exited just as time ran out has its status
    // filled by this same wait.
    if (!ended && wait_child(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      wait_child(pid, &status, 0);
      return with_program(pellmora::fail("did not finish within " + std::to_string(timeout_.count()) + " ms; killed"),
                          program);
    }
    if (ended && wait_child(pid, &status, 0) < 0) return with_program(pellmora::fail_errno("waitpid", errno), program);
    return outcome_of(status, std::move(output));
  }

 private:
  static std::unexpected<pellmora::Error> with_program(std::unexpected<pellmora::Error> e, const std::string& program) {
    e.error().context(program);
    return e;
  }

  // Reads until end of stream (true) or until the time is up (false).
  bool read_until_eof(int fd, std::string& output) const {
    const auto deadline = SteadyClock::now() + timeout_;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      // The wait is capped at one hour so the value fits in an int; the loop works out what is
      // left on each pass.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000 * 60 * 60)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // time is up (or poll broke): the caller decides about the child
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return true;
      // Keep reading past the cap so the child never blocks on a full pipe.
      const std::size_t room = MAX_OUTPUT - std::min(MAX_OUTPUT, output.size());
      output.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
    }
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::string CommandOutcome::describe() const {
  // Trailing carriage returns and spaces are trimmed from the first line; an empty first line adds
  // nothing after the status.
  std::string text =
      signal != 0 ? "killed by signal " + std::to_string(signal) : "exit status " + std::to_string(exit_code);
  std::string_view first = output;
  first = first.substr(0, first.find('\n'));
  while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.remove_suffix(1);
  if (!first.empty()) {
    text += ": ";
    text += first;
  }
  return text;
}

std::shared_ptr<CommandRunner> process_runner(std::chrono::milliseconds timeout) {
  return std::make_shared<ProcessRunner>(timeout);
}

}  // namespace pellmora_agent::platform
