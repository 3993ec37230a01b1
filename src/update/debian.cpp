/*
 * Prepares and runs a dpkg install of a downloaded agent package as a detached child process. Per
 * version, paths under data_dir/updates name the package, the install log and the exit file.
 * installer_argv builds a /bin/sh command line, wrapped in a transient systemd-run unit when
 * systemd booted the machine, and SystemHost spawns it in a new session with reset signal state
 * and then waits for it. The script stores dpkg's status by rename and, under systemd, restarts
 * the agent's unit. ExitRecord is shared per normalized data_dir and lets installer_finished and
 * failure_detail match an exit to the pending command, with the exit file as a fallback.
 */
#include "debian.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <system_error>

// Passed to posix_spawnp so the installer inherits the agent's environment.
extern char** environ;

namespace pellmora_agent::update::debian {
namespace {

// The agent's own unit (service/): the transient installer unit starts it again.
constexpr std::string_view AGENT_UNIT = "pellmora-agent.service";

// $1 package, $2 log, $3 exit file. Nobody is there to answer a question:
// debconf takes its defaults and a configuration file an administrator
// changed is kept. The status is written through a rename so a reader never
// sees half of it.
constexpr std::string_view INSTALL =
    "DEBIAN_FRONTEND=noninteractive dpkg --force-confdef --force-confold -i -- \"$1\" >>\"$2\" 2>&1; rc=$?; "
    "echo \"pellmora-agent: dpkg exited with $rc\" >>\"$2\"; "
    "echo \"$rc\" >\"$3.tmp\" && mv -f -- \"$3.tmp\" \"$3\"; ";

// The restart is appended after the status is saved. `exit $rc` keeps dpkg's status as the
// script's own: if dpkg exits 1, the exit file holds "1" and the script exits 1 even when the
// restart succeeds.
std::string install_script(bool under_systemd) {
  std::string script(INSTALL);
  if (under_systemd) script += "systemctl restart " + std::string(AGENT_UNIT) + " >>\"$2\" 2>&1; ";
  script += "exit $rc";
  return script;
}

std::optional<int> read_exit_file(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link put in place of the exit file.
  pellmora::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[16];
  // A single read of at most 16 bytes is enough for "255\n". An empty file or a read error gives
  // nullopt.
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int code = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  // The whole remaining text must be a number from 0 to 255, so "12x", "300" or a leading space
  // are rejected.
  if (ec != std::errc{} || end != text.data() + text.size() || code < 0 || code > 255) return std::nullopt;
  return code;
}

class SystemHost final : public InstallerHost {
 public:
  bool under_systemd() const override {
    // What sd_booted() asks: systemd makes this folder when it boots the machine.
    struct stat st{};
    // lstat does not follow links, so a symbolic link at this path counts as not booted by
    // systemd.
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  }

  pellmora::Result<pid_t> spawn(const std::vector<std::string>& argv, int output_fd) override {
    // Refused early because argv.front() below would otherwise read past an empty vector.
    if (argv.empty()) return pellmora::fail("no program to run");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdin comes from /dev/null and stdout and stderr both go to output_fd. Every
    // descriptor above stderr is closed after the dup2 steps, so the copies at 1 and 2 survive and
    // nothing else the agent holds leaks into the installer.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // A new session: the installer outlives the agent's terminal and process
    // group. The pool's threads hold the stop signals blocked and the agent
    // ignores SIGPIPE; the installer starts with neither.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask starts the child with no blocked signals. The set-default list resets signals
    // such as SIGPIPE, which the agent ignores and the child would otherwise inherit as ignored.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<char*> args;
    // posix_spawnp takes non-const char pointers. The strings stay in argv for the whole call, and
    // the list ends with the required null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv.front().c_str(), &actions, &attr, args.data(), environ);
    // Both attribute objects are destroyed on success and on failure, before the result is
    // returned.
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno, so rc is passed on.
    if (rc != 0) return pellmora::fail_errno("starting " + argv.front(), rc);
    return pid;
  }

  // Retries waitpid on EINTR. A normal exit gives its status (exit 2 gives 2); death by a signal
  // or any other waitpid error gives nullopt.
  std::optional<int> wait(pid_t pid) override {
    int status = 0;
    for (;;) {
      if (::waitpid(pid, &status, 0) >= 0) break;
      if (errno != EINTR) return std::nullopt;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
  }
};

}  // namespace

std::filesystem::path updates_dir(const std::filesystem::path& data_dir) { return data_dir / "updates"; }

// Version "1.2.3" gives "pellmora-1.2.3.deb". The log and exit paths below use "install-1.2.3.log"
// and "install-1.2.3.exit" in the same updates directory.
std::string package_name(std::string_view version) { return "pellmora-" + std::string(version) + ".deb"; }

std::filesystem::path package_path(const std::filesystem::path& data_dir, std::string_view version) {
  return updates_dir(data_dir) / package_name(version);
}

std::filesystem::path log_path(const std::filesystem::path& data_dir, std::string_view version) {
  return updates_dir(data_dir) / ("install-" + std::string(version) + ".log");
}

std::filesystem::path exit_path(const std::filesystem::path& data_dir, std::string_view version) {
  return updates_dir(data_dir) / ("install-" + std::string(version) + ".exit");
}

// Version {1, 2, 3} gives "pellmora-agent-update-1.2.3".
std::string unit_name(const Version& version) {
  return "pellmora-agent-update-" + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch);
}

std::vector<std::string> installer_argv(const std::filesystem::path& data_dir, std::string_view version,
                                        bool under_systemd) {
  std::vector<std::string> argv;
  if (under_systemd) {
    const auto parsed = parse_version(version);
    // A version that does not parse falls back to a default-constructed Version for the unit name.
    // --wait keeps systemd-run running until the script ends, so wait() sees its result, and
    // --collect unloads the unit even when it failed.
    argv = {"systemd-run", "--unit=" + unit_name(parsed.value_or(Version{})), "--collect", "--wait", "--"};
  }
  // "pellmora-agent-update" becomes $0, so the package, log and exit paths arrive as $1, $2 and
  // $3, as the script expects.
  for (std::string a : {std::string("/bin/sh"), std::string("-c"), install_script(under_systemd),
                        std::string("pellmora-agent-update"), package_path(data_dir, version).string(),
                        log_path(data_dir, version).string(), exit_path(data_dir, version).string()}) {
    argv.push_back(std::move(a));
  }
  return argv;
}

pellmora::Result<pellmora::UniqueFd> open_updates_dir(const std::filesystem::path& data_dir) {
  const auto dir = updates_dir(data_dir);
  std::error_code ec;
  // Parents are created as needed for data_dir, but the updates directory itself is made with
  // mkdir at 0700; one that already exists is accepted.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(pellmora::Error(ec.message(), ec.value()).context("creating " + data_dir.string()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return pellmora::fail_errno("creating " + dir.string(), errno);
  // O_DIRECTORY with O_NOFOLLOW refuses a link or a non-directory. The owner check and chmod then
  // act on the descriptor, so they apply to exactly what was opened.
  pellmora::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return pellmora::fail_errno("opening " + dir.string(), errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return pellmora::fail_errno("examining " + dir.string(), errno);
  if (st.st_uid != ::geteuid()) {
    return pellmora::fail(dir.string() + " belongs to uid " + std::to_string(st.st_uid) + ", not to this agent");
  }
  // Resets the mode to 0700 even when the directory already existed with a wider mode.
  if (::fchmod(fd.get(), 0700) != 0) return pellmora::fail_errno("setting the mode of " + dir.string(), errno);
  return fd;
}

pellmora::Result<pellmora::UniqueFd> create_file(int dir_fd, const std::string& name) {
  // The old file is removed first so that the O_EXCL create can succeed; a file that is already
  // missing is fine. The fchmod sets exactly 0600 whatever the umask took away at creation.
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
    return pellmora::fail_errno("removing " + name, errno);
  pellmora::UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return pellmora::fail_errno("creating " + name, errno);
  if (::fchmod(fd.get(), 0600) != 0) return pellmora::fail_errno("setting the mode of " + name, errno);
  return fd;
}

pellmora::Result<pellmora::UniqueFd> open_log(int dir_fd, const std::string& name) {
  // Opened for appending, so existing lines are kept and the script's own ">>" writes land after
  // the agent's.
  pellmora::UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return pellmora::fail_errno("opening " + name, errno);
  return fd;
}

// Replaces any earlier exit, so only the latest one can be read.
void ExitRecord::record(InstallerExit exit) {
  pellmora::MutexLock lock(mutex_);
  exit_ = std::move(exit);
}

std::optional<InstallerExit> ExitRecord::read() const {
  pellmora::MutexLock lock(mutex_);
  return exit_;
}

// One record per lexically normal data_dir, so "a/b/../b" and "a/b" share one. The map holds
// records weakly: once every holder drops a record, the next call creates a new one, while the
// expired slot stays in the map.
std::shared_ptr<ExitRecord> exit_record_of(const std::filesystem::path& data_dir) {
  static pellmora::Mutex mutex;
  static std::map<std::filesystem::path, std::weak_ptr<ExitRecord>> records PELLMORA_GUARDED_BY(mutex);
  const auto key = data_dir.lexically_normal();
  pellmora::MutexLock lock(mutex);
  auto& slot = records[key];
  auto record = slot.lock();
  if (!record) {
    record = std::make_shared<ExitRecord>();
    slot = record;
  }
  return record;
}

bool installer_finished(const ExitRecord& record, const Pending& pending) {
  const auto exit = record.read();
  // The command_id must match, so an exit recorded for an earlier command is not taken as this
  // one's.
  return exit && exit->command_id == pending.command_id;
}

std::string failure_detail(const ExitRecord& record, const std::filesystem::path& data_dir, const Pending& pending) {
  const std::string log = log_path(data_dir, pending.version).string();
  if (const auto exit = record.read(); exit && exit->command_id == pending.command_id) {
    // When the record carries no code, the sentence omits the number.
    return exit->code ? "dpkg exited with " + std::to_string(*exit->code) + ", see " + log : "dpkg exited, see " + log;
  }
  // Without a matching record, the status the script wrote to the exit file is used; failing both,
  // only the log path is named.
  if (const auto code = read_exit_file(exit_path(data_dir, pending.version))) {
    return "dpkg exited with " + std::to_string(*code) + ", see " + log;
  }
  return "see " + log;
}

std::shared_ptr<InstallerHost> system_host() { return std::make_shared<SystemHost>(); }

}  // namespace pellmora_agent::update::debian
