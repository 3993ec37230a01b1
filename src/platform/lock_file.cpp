#include "lock_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log_target.hpp"
#include <pellmora/log.hpp>
#include <pellmora/owner_only.hpp>

namespace pellmora_agent::platform::lock_file {

namespace log = pellmora::log;
using pellmora::fail;
using pellmora::fail_errno;
using pellmora::files::same_file;

namespace {

// Tries before a name that keeps changing under the agent, or a shared hold
// that is not let go, is given up (half a second).
constexpr int ATTEMPTS = 50;
constexpr auto PAUSE = std::chrono::milliseconds(10);

bool ours(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// No file can be made where the lock belongs (a read-only file system, a
// disk out of blocks or inodes, an immutable folder): no agent can make a lock
// file there either.
bool no_room(int err) { return pellmora::files::no_new_files_there(err); }

// The name still names the file that was locked: a lock on a file that has
// been replaced since it was opened guards nothing.
bool still_named(int folder, const std::string& name, const struct stat& locked) {
  struct stat now{};
  return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, locked);
}

pellmora::Status judge(const struct stat& st, const std::string& shown, const Guarded& guarded) {
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("{} is not a regular file, so the agent cannot lock {} with it; {} until it is removed "
                            "with `rm {}`",
                            shown, guarded.locks, guarded.withheld, shown),
                EEXIST);
  }
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} is owned by uid {}, not by the agent's own account (uid {}), so that account could "
                            "hold the lock and keep {}; {} until it is removed with `rm {}`",
                            shown, st.st_uid, ::geteuid(), guarded.keeps, guarded.withheld, shown),
                EEXIST);
  }
  return {};
}

// The lock file opened, made 0600 when missing (the umask only narrows
// that); none when it vanished between two looks. On a read-only file
// system an existing file is opened for reading: enough for flock.
pellmora::Result<std::optional<pellmora::UniqueFd>> open_lock(int folder, const std::string& name,
                                                              const std::string& shown) {
  // O_NONBLOCK: whatever the folder holds, opening it never waits.
  constexpr int FLAGS = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  pellmora::UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | FLAGS, 0600));
  if (fd.valid()) return fd;
  const int made = errno;
  if (made != EEXIST && !no_room(made)) return fail_errno("creating " + shown, made);
  fd.reset(::openat(folder, name.c_str(), O_RDWR | FLAGS));
  if (!fd.valid() && errno == EROFS) fd.reset(::openat(folder, name.c_str(), O_RDONLY | FLAGS));
  if (fd.valid()) return fd;
  // No room for the file, and none there: nobody can make it there.
  if (errno == ENOENT && made != EEXIST) return fail_errno("creating " + shown, made);
  if (errno == ENOENT) return std::nullopt;
  return fail_errno("opening " + shown, errno);
}

// No lock file can be made where it belongs, nor by any other agent: the
// agent goes on without this lock rather than leave the machine unprotected
// for a full or read-only disk.
Claim without_lock(const std::string& shown, const pellmora::Error& why) {
  log::warn(LOCK_LOG_TARGET,
            "the lock file cannot be made on a read-only file system, a full disk or in an immutable folder; the "
            "agent goes on without this lock, so it cannot tell whether another agent uses the same folder",
            {{"path", shown}, {"error", why.render()}});
  return Claim{.fd = {}, .holder = std::nullopt, .without_lock = true};
}

// The pid in the lock names the holder for people, and is where another
// agent looks first; the lock itself is the flock. A disk that cannot take
// it never stops a start.
void write_pid(int fd, const std::string& shown) {
  const std::string pid = std::to_string(::getpid());
  // Opened for reading only: its file system is read-only.
  const bool read_only = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
  const bool written =
      !read_only && ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size());
  if (read_only) errno = EROFS;
  if (!written) {
    log::warn(LOCK_LOG_TARGET, "the agent's pid could not be written into its lock; the lock holds all the same",
              {{"path", shown}, {"error", pellmora::fail_errno("writing", errno).error().render()}});
  }
}

// The pid an agent wrote into the lock; none when the file holds no number.
std::optional<pid_t> written_pid(int fd) {
  std::array<char, 32> text{};
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + n, pid);
  if (ec != std::errc{} || pid <= 0) return std::nullopt;
  for (const char* c = end; c < text.data() + n; ++c) {
    if (*c != '\n' && *c != ' ') return std::nullopt;
  }
  return pid;
}

// A fresh lock file, made and locked beside the old one and swapped in for
// it in one step, so that the name never goes missing (another agent
// starting meanwhile finds a lock either way). Only the file that was judged
// is swapped out: when something else lies at the name by then (another
// agent replaced it first), it is swapped back and none is returned. A file
// system without the exchange (FUSE) gets a plain rename over the name once
// it still names the file judged: the old file is gone at once.
struct Fresh {
  pellmora::UniqueFd fd;
  std::string old_name;  // where the file swapped out lies now; empty: renamed over
};

pellmora::Result<std::optional<Fresh>> swap_in_fresh(int folder, const std::string& name, const struct stat& judged,
                                                     const std::string& shown) {
  // Named as a private copy is (pellmora/owner_only.hpp), so the start
  // removes what an agent killed in the middle of this leaves behind.
  const std::string temp = pellmora::files::private_copy_name(name, ::getpid());
  // A file left at that name by a run of the same pid that crashed.
  ::unlinkat(folder, temp.c_str(), 0);
  pellmora::UniqueFd fd(
      ::openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail_errno("making a fresh lock file beside " + shown, errno);
  const auto given_up = [&](int err) {
    ::unlinkat(folder, temp.c_str(), 0);
    return fail_errno("replacing " + shown + " with a fresh lock file", err);
  };
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return given_up(errno);
  if (::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return given_up(err);
    if (!still_named(folder, name, judged)) {
      ::unlinkat(folder, temp.c_str(), 0);
      return std::nullopt;
    }
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return given_up(errno);
    // Another agent that renamed its own over it in the same moment has the name.
    struct stat fresh{};
    if (::fstat(fd.get(), &fresh) != 0 || !still_named(folder, name, fresh)) return std::nullopt;
    return Fresh{std::move(fd), ""};
  }
  struct stat out{};
  if (::fstatat(folder, temp.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(out, judged)) {
    ::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_EXCHANGE);
    ::unlinkat(folder, temp.c_str(), 0);
    return std::nullopt;
  }
  return Fresh{std::move(fd), temp};
}

// A small file of /proc, whole; none when it cannot be opened (errno says why).
std::optional<std::string> read_proc(int at, const std::string& path) {
  const pellmora::UniqueFd fd(::openat(at, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  std::array<char, 4096> buf{};
  for (ssize_t n; text.size() < 65536 && (n = ::read(fd.get(), buf.data(), buf.size())) > 0;) {
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return text;
}

std::string first_line(std::optional<std::string> text) {
  if (!text) return {};
  if (const auto end = text->find('\n'); end != std::string::npos) text->resize(end);
  return std::move(*text);
}

// This program's name as the kernel keeps it for every process
// (/proc/<pid>/comm): "pellmora-agent" for the agent and its commands.
const std::string& own_name() {
  static const std::string NAME = first_line(read_proc(AT_FDCWD, "/proc/self/comm"));
  return NAME;
}

// Whether every uid of a running process (real, effective, saved, file
// system) is root's or this account's. A process of another account that
// runs a set-user-ID program keeps its real uid, and so is never taken for
// root's; one that has ended is nobody's.
bool all_uids_ours(const std::optional<std::string>& status) {
  if (!status) return false;
  std::istringstream lines(*status);
  bool seen = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "State:") {
      std::string state;
      words >> state;
      if (state == "Z" || state == "X") return false;
    } else if (key == "Uid:") {
      std::array<uid_t, 4> uids{};
      if (!(words >> uids[0] >> uids[1] >> uids[2] >> uids[3])) return false;
      for (const uid_t uid : uids) {
        if (!ours(uid)) return false;
      }
      seen = true;
    }
  }
  return seen;
}

// Whether the open file description behind a descriptor holds an exclusive
// flock, as its fdinfo lists the locks taken through it:
// "lock:\t1: FLOCK  ADVISORY  WRITE 4711 fe:00:1234 0 EOF".
bool holds_exclusively(const std::string& fdinfo) {
  std::istringstream lines(fdinfo);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, number, kind, advisory, access;
    if ((words >> key >> number >> kind >> advisory >> access) && key == "lock:" && kind == "FLOCK" &&
        access == "WRITE") {
      return true;
    }
  }
  return false;
}

// Whether the process whose folder of /proc is `folder` (relative to the
// descriptor `proc` of /proc) is an agent that holds the lock on `file`: of
// this program, every uid of it root's or this account's, seen holding an
// exclusive flock through a descriptor of that very file (its fd and
// fdinfo). A process whose descriptors this one may not read is no agent:
// every process of this program keeps no capability beyond the service's
// (platform/capabilities.hpp), so the service may look at any of them.
bool holds(int proc, const std::string& folder, const struct stat& file) {
  if (first_line(read_proc(proc, folder + "/comm")) != own_name()) return false;
  if (!all_uids_ours(read_proc(proc, folder + "/status"))) return false;
  const int dir = ::openat(proc, (folder + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  DIR* fds = ::fdopendir(dir);
  if (fds == nullptr) {
    ::close(dir);
    return false;
  }
  bool seen = false;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st{};
    // Through the descriptor's link: the file it has open, wherever it is.
    if (::fstatat(dir, entry->d_name, &st, 0) != 0 || !same_file(st, file)) continue;
    const auto info = read_proc(proc, folder + "/fdinfo/" + entry->d_name);
    if (info && holds_exclusively(*info)) {
      seen = true;
      break;
    }
  }
  ::closedir(fds);
  return seen;
}

bool numeric(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// The agent that holds an exclusive flock on `file` (as fstat gave it)
// through a descriptor of its own: the process `named` when it does (the pid
// written into the lock, looked at first), else one of the processes of this
// program's name whose every uid is root's or this account's. Neither the pid
// written nor the file's mode decides: a client of this program (`watch`,
// `status`) shares its name and holds nothing, and a file may name no pid, an
// earlier one, or the holder's pid in a pid namespace of its own.
std::optional<pid_t> agent_holding(const struct stat& file, std::optional<pid_t> named) {
  const pellmora::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return std::nullopt;
  if (named && holds(proc.get(), std::to_string(*named), file)) return named;
  // None written, or not the holder: the processes of this program's name
  // and of root's or this account that are seen holding it. Another
  // account's processes cost one look at the owner of their folder each, and
  // no more.
  const int dir = ::dup(proc.get());
  DIR* processes = dir < 0 ? nullptr : ::fdopendir(dir);
  if (processes == nullptr) {
    if (dir >= 0) ::close(dir);
    return std::nullopt;
  }
  std::optional<pid_t> holder;
  while (const dirent* entry = ::readdir(processes)) {
    if (!numeric(entry->d_name)) continue;
    struct stat st{};
    if (::fstatat(proc.get(), entry->d_name, &st, 0) != 0 || !ours(st.st_uid)) continue;
    if (!holds(proc.get(), entry->d_name, file)) continue;
    pid_t pid = 0;
    std::from_chars(entry->d_name, entry->d_name + std::char_traits<char>::length(entry->d_name), pid);
    holder = pid;
    break;
  }
  ::closedir(processes);
  return holder;
}

}  // namespace

bool held_by_agent(const std::string& path) {
  const pellmora::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return false;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  if (errno != EWOULDBLOCK) return false;
  return agent_holding(st, written_pid(fd.get())).has_value();
}

pellmora::Result<Claim> take(int folder, const std::string& name, const std::string& shown, const Guarded& guarded) {
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(PAUSE);
    struct stat st{};
    // Judged before it is opened too: opening a device or a FIFO someone
    // left at the name could do more than open a file.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      PELLMORA_CHECK(judge(st, shown, guarded));
    } else if (errno != ENOENT) {
      return fail_errno("examining " + shown, errno);
    }
    auto opened = open_lock(folder, name, shown);
    if (!opened && no_room(opened.error().os_errno())) return without_lock(shown, opened.error());
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) continue;
    pellmora::UniqueFd fd = std::move(**opened);
    if (::fstat(fd.get(), &st) != 0) return fail_errno("examining " + shown, errno);
    PELLMORA_CHECK(judge(st, shown, guarded));

    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      if (!still_named(folder, name, st)) continue;
      if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
        write_pid(fd.get(), shown);
        return Claim{std::move(fd)};
      }
      // Others could read it: one of them may have it open already, and
      // would hold it the moment this agent lets go.
      auto fresh = swap_in_fresh(folder, name, st, shown);
      if (fresh && !*fresh) continue;
      if (fresh) {
        if (!(*fresh)->old_name.empty()) ::unlinkat(folder, (*fresh)->old_name.c_str(), 0);
        log::warn(LOCK_LOG_TARGET, "lock file was open to other accounts; replaced by a fresh one of mode 0600",
                  {{"path", shown}, {"mode", fmt::format("{:04o}", st.st_mode & 07777)}});
        fd = std::move((*fresh)->fd);
      } else {
        // No way to replace it here (no room for a file): closed to others
        // from now on at least.
        ::fchmod(fd.get(), 0600);
        log::warn(LOCK_LOG_TARGET,
                  "lock file was open to other accounts and could not be replaced; its mode is now 0600, but a "
                  "process that opened it before may still hold it once the agent ends",
                  {{"path", shown}, {"error", fresh.error().render()}});
      }
      write_pid(fd.get(), shown);
      return Claim{std::move(fd)};
    }
    if (errno != EWOULDBLOCK) return fail_errno("locking " + shown, errno);

    if (const auto agent = agent_holding(st, written_pid(fd.get()))) return Claim{{}, agent};
    // Shared holds alone: someone asking whether an agent runs, who lets go
    // at once. Waited out, as long as the name stays.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
      ::flock(fd.get(), LOCK_UN);
      if (attempt + 1 < ATTEMPTS) continue;
    }

    // Held by no agent: whoever holds it keeps the old file, which nobody
    // looks at from now on.
    auto fresh = swap_in_fresh(folder, name, st, shown);
    if (!fresh && no_room(fresh.error().os_errno())) return without_lock(shown, fresh.error());
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (!*fresh) continue;
    if (!(*fresh)->old_name.empty()) {
      // An agent that took the old file in the moment between keeps it.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (const auto agent = agent_holding(st, written_pid(fd.get()))) {
          ::renameat2(folder, (*fresh)->old_name.c_str(), folder, name.c_str(), RENAME_EXCHANGE);
          ::unlinkat(folder, (*fresh)->old_name.c_str(), 0);
          return Claim{{}, agent};
        }
      }
      ::unlinkat(folder, (*fresh)->old_name.c_str(), 0);
    }
    log::warn(LOCK_LOG_TARGET,
              "lock was held by a process that is no agent of root's or of the agent's own account; replaced by a "
              "fresh lock file that only the agent can open",
              {{"path", shown}});
    fd = std::move((*fresh)->fd);
    write_pid(fd.get(), shown);
    return Claim{std::move(fd)};
  }
  return std::unexpected(pellmora::Error(shown + " keeps changing while the agent takes its lock", EAGAIN)
                             .with_code(pellmora::Error::Code::Held));
}

}  // namespace pellmora_agent::platform::lock_file
