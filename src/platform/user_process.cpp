#include "user_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include <pellmora/unique_fd.hpp>

namespace pellmora_agent::platform {
namespace {

constexpr std::size_t MAX_PASSWD_BUFFER = 1 << 20;
constexpr int MAX_GROUPS = 65536;  // NGROUPS_MAX of Linux

// What the child tells the caller through the report pipe when a step fails.
// Nothing arrives when exec succeeded: the pipe closes with it.
enum class Step : int { Setsid, Fork, Signals, Setgroups, Setgid, Setuid, CheckIds, Stdio, Chdir, Exec };
struct Report {
  Step step;
  int error;
};

// Everything the child needs, made before the fork: between fork and exec a
// child of a threaded program may only make system calls (no allocation, no
// name-service lookups, so initgroups is split into getgrouplist here and
// setgroups there).
struct Prepared {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  std::size_t group_count;
  int devnull;
  int report;
  int max_fd;
};

[[noreturn]] void fail_in_child(int report_fd, Step step, int error) {
  const Report r{step, error};
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &r, sizeof r);
  ::_exit(127);
}

void default_signals(int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail_in_child(report_fd, Step::Signals, errno);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // SIGKILL, SIGSTOP and the C library's own signals refuse; there is nothing to undo for them.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
}

void drop_privileges(const Prepared& p) {
  if (::setgroups(p.group_count, p.groups) != 0) fail_in_child(p.report, Step::Setgroups, errno);
  if (::setresgid(p.gid, p.gid, p.gid) != 0) fail_in_child(p.report, Step::Setgid, errno);
  if (::setresuid(p.uid, p.uid, p.uid) != 0) fail_in_child(p.report, Step::Setuid, errno);
  // Trust the result, not the calls: every id must be the user's, and a user
  // other than root must not be able to become root again.
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) {
    fail_in_child(p.report, Step::CheckIds, errno);
  }
  const bool ids_are_users =
      ruid == p.uid && euid == p.uid && suid == p.uid && rgid == p.gid && egid == p.gid && sgid == p.gid;
  if (!ids_are_users || (p.uid != 0 && ::setuid(0) == 0)) fail_in_child(p.report, Step::CheckIds, 0);
}

void close_inherited(const Prepared& p) {
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(p.devnull, fd) < 0) fail_in_child(p.report, Step::Stdio, errno);
  }
  // Everything from 3 up goes except the report pipe, which exec closes.
  const bool below = p.report == 3 || ::close_range(3, static_cast<unsigned>(p.report) - 1, 0) == 0;
  const bool above = ::close_range(static_cast<unsigned>(p.report) + 1, ~0U, 0) == 0;
  if (below && above) return;
  for (int fd = 3; fd < p.max_fd; ++fd) {
    if (fd != p.report) ::close(fd);
  }
}

[[noreturn]] void become_user_and_exec(const Prepared& p) {
  default_signals(p.report);
  drop_privileges(p);
  close_inherited(p);
  if (::chdir(p.cwd) != 0) fail_in_child(p.report, Step::Chdir, errno);
  ::execve(p.program, p.argv, p.envp);
  fail_in_child(p.report, Step::Exec, errno);
}

std::string step_text(Step step, const DetachedStart& start) {
  switch (step) {
    case Step::Setsid: return "setsid";
    case Step::Fork: return "fork";
    case Step::Signals: return "resetting signals";
    case Step::Setgroups: return "setgroups";
    case Step::Setgid: return "setgid";
    case Step::Setuid: return "setuid";
    case Step::CheckIds: return "checking the dropped ids";
    case Step::Stdio: return "standard streams to /dev/null";
    case Step::Chdir: return "chdir " + start.cwd.string();
    case Step::Exec: return "exec " + start.program.string();
  }
  return "starting";
}

// The descriptor moved to 3 or above, so that putting /dev/null on 0-2 in
// the child cannot overwrite it (a service may run with standard streams closed).
pellmora::Result<pellmora::UniqueFd> above_stdio(pellmora::UniqueFd fd, std::string_view what) {
  if (!fd.valid()) return pellmora::fail_errno(what, errno);
  if (fd.get() > 2) return fd;
  pellmora::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved.valid()) return pellmora::fail_errno(what, errno);
  return moved;
}

pid_t wait_child(pid_t pid, int* status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// The child's report; none once the pipe closed without one (exec succeeded).
std::optional<Report> read_report(int fd) {
  Report r{};
  auto* at = reinterpret_cast<char*>(&r);
  std::size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = ::read(fd, at + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != sizeof r) return std::nullopt;
  return r;
}

}  // namespace

pellmora::Result<Account> account_of(uid_t uid) {
  const std::string who = "uid " + std::to_string(uid);
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < MAX_PASSWD_BUFFER) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return pellmora::fail_errno("looking up " + who, rc);
    if (found == nullptr) return pellmora::fail("no user has " + who);
    break;
  }
  Account account{pw.pw_name,
                  pw.pw_uid,
                  pw.pw_gid,
                  pw.pw_dir != nullptr ? pw.pw_dir : "/",
                  pw.pw_shell != nullptr ? pw.pw_shell : "",
                  {}};

  int count = 32;
  for (;;) {
    account.groups.resize(static_cast<std::size_t>(count));
    int asked = count;
    if (::getgrouplist(account.name.c_str(), account.gid, account.groups.data(), &asked) >= 0) {
      account.groups.resize(static_cast<std::size_t>(asked));
      return account;
    }
    // Too small: `asked` now says how many there are.
    if (asked <= count || asked > MAX_GROUPS) return pellmora::fail("getgrouplist of " + account.name + " failed");
    count = asked;
  }
}

pellmora::Status start_detached_as(const DetachedStart& start) {
  if (!start.program.is_absolute()) return pellmora::fail("not an absolute path: " + start.program.string());

  std::vector<char*> argv = {const_cast<char*>(start.program.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(start.env.size() + 1);
  for (const auto& e : start.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  PELLMORA_TRY(devnull, above_stdio(pellmora::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)), "opening /dev/null"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return pellmora::fail_errno("pipe", errno);
  pellmora::UniqueFd read_end(fds[0]);
  PELLMORA_TRY(write_end, above_stdio(pellmora::UniqueFd(fds[1]), "pipe"));

  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const Prepared p{start.program.c_str(),
                   argv.data(),
                   envp.data(),
                   start.cwd.c_str(),
                   start.uid,
                   start.gid,
                   start.groups.data(),
                   start.groups.size(),
                   devnull.get(),
                   write_end.get(),
                   open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 65536};

  // Two forks: the first child makes a new session and leaves at once, so the
  // program is nobody's child here and its end leaves no zombie behind.
  const pid_t first = ::fork();
  if (first < 0) return pellmora::fail_errno("fork", errno);
  if (first == 0) {
    if (::setsid() < 0) fail_in_child(p.report, Step::Setsid, errno);
    const pid_t second = ::fork();
    if (second < 0) fail_in_child(p.report, Step::Fork, errno);
    if (second > 0) ::_exit(0);
    become_user_and_exec(p);
  }
  write_end.reset();
  int status = 0;
  const pid_t waited = wait_child(first, &status);
  if (const auto report = read_report(read_end.get())) {
    const std::string step = step_text(report->step, start);
    if (report->error == 0) return pellmora::fail(step + ": the ids are not the user's");
    return pellmora::fail_errno(step, report->error);
  }
  if (waited < 0) return pellmora::fail_errno("waitpid", errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return pellmora::fail("the starting process failed");
  return {};
}

}  // namespace pellmora_agent::platform
