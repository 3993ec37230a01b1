#include "lock_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log_target.hpp"
#include <pellmora/log.hpp>

namespace pellmora_agent::platform::lock_file {

namespace log = pellmora::log;
using pellmora::fail;
using pellmora::fail_errno;

namespace {

// Tries before a name that keeps changing under the agent, or a lock whose
// holder nobody names, is given up (half a second); a lock whose locker has
// ended is asked again for about a quarter of a second before it is taken
// over (a holder that is ending lets go in that time).
constexpr int ATTEMPTS = 50;
constexpr int UNSEEN_ATTEMPTS = 25;
constexpr auto PAUSE = std::chrono::milliseconds(10);

bool ours(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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
  if (errno != EEXIST && errno != EROFS) return fail_errno("creating " + shown, errno);
  const bool read_only = errno == EROFS;
  fd.reset(::openat(folder, name.c_str(), O_RDWR | FLAGS));
  if (!fd.valid() && errno == EROFS) fd.reset(::openat(folder, name.c_str(), O_RDONLY | FLAGS));
  if (fd.valid()) return fd;
  // A read-only file system without the file: nobody can make it there.
  if (errno == ENOENT && read_only) return fail("creating " + shown + ": the file system is read-only", EROFS);
  if (errno == ENOENT) return std::nullopt;
  return fail_errno("opening " + shown, errno);
}

// The pid in the lock names the holder for people reading the file; the
// lock itself is the flock. A disk that cannot take it never stops a start.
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

// A fresh lock file, made and locked beside the old one and swapped in for
// it in one step, so that the name never goes missing (another agent
// starting meanwhile finds a lock either way). Only the file that was judged
// is swapped out: when something else lies at the name by then (another
// agent replaced it first), it is swapped back and none is returned.
struct Fresh {
  pellmora::UniqueFd fd;
  std::string old_name;  // where the file swapped out lies now
};

pellmora::Result<std::optional<Fresh>> swap_in_fresh(int folder, const std::string& name, const struct stat& judged,
                                                     const std::string& shown) {
  const std::string temp = fmt::format("{}.new.{}", name, ::getpid());
  // A file left at that name by a run of the same pid that crashed.
  ::unlinkat(folder, temp.c_str(), 0);
  pellmora::UniqueFd fd(
      ::openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail_errno("making a fresh lock file beside " + shown, errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    ::unlinkat(folder, temp.c_str(), 0);
    return fail_errno("replacing " + shown + " with a fresh lock file", err);
  }
  struct stat out{};
  if (::fstatat(folder, temp.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(out, judged)) {
    ::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_EXCHANGE);
    ::unlinkat(folder, temp.c_str(), 0);
    return std::nullopt;
  }
  return Fresh{std::move(fd), temp};
}

// Every uid of a running process (real, effective, saved, file system);
// none when it has ended. A process of another account that runs a
// set-user-ID program keeps its real uid, and so is never taken for root's.
std::optional<std::array<uid_t, 4>> uids_of(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::optional<std::array<uid_t, 4>> uids;
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "State:") {
      std::string state;
      words >> state;
      if (state == "Z" || state == "X") return std::nullopt;
    } else if (key == "Uid:") {
      std::array<uid_t, 4> read{};
      if (words >> read[0] >> read[1] >> read[2] >> read[3]) uids = read;
    }
  }
  return uids;
}

// "08:02:1234": the device's major and minor number (hexadecimal) and the inode.
bool parse_file_id(std::string_view text, unsigned& major_no, unsigned& minor_no, unsigned long long& ino) {
  const auto first = text.find(':');
  const auto second = text.find(':', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  const char* end = text.data() + text.size();
  return std::from_chars(text.data(), text.data() + first, major_no, 16).ec == std::errc{} &&
         std::from_chars(text.data() + first + 1, text.data() + second, minor_no, 16).ec == std::errc{} &&
         std::from_chars(text.data() + second + 1, end, ino).ec == std::errc{};
}

}  // namespace

pellmora::Result<Holder> holder_of(dev_t dev, ino_t ino) {
  std::ifstream locks("/proc/locks");
  if (!locks) return fail_errno("reading /proc/locks", errno ? errno : ENOENT);
  // A file system may show the kernel another device number than stat
  // does (btrfs subvolumes): the inode alone decides when no entry matches
  // both.
  std::vector<pid_t> exact;
  std::vector<pid_t> by_inode;
  std::set<pid_t> shared;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string id, kind, advisory, access, pid_text, file;
    if (!(words >> id >> kind) || kind != "FLOCK") continue;  // "->" marks a waiter
    if (!(words >> advisory >> access >> pid_text >> file)) continue;
    unsigned major_no = 0;
    unsigned minor_no = 0;
    unsigned long long inode = 0;
    pid_t pid = 0;
    if (!parse_file_id(file, major_no, minor_no, inode) || inode != ino) continue;
    if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ec != std::errc{}) continue;
    (major_no == ::major(dev) && minor_no == ::minor(dev) ? exact : by_inode).push_back(pid);
    if (access == "READ") shared.insert(pid);
  }
  Holder found;
  for (const pid_t pid : exact.empty() ? by_inode : exact) {
    // 0 or less: a process outside the agent's pid namespace.
    if (pid <= 0) continue;
    const auto uids = uids_of(pid);
    if (!uids) {
      if (found.kind == Holder::Kind::Unknown) found = Holder{Holder::Kind::Ended, pid, 0};
      continue;
    }
    uid_t other = 0;
    bool agent = true;
    for (const uid_t uid : *uids) {
      if (!ours(uid)) {
        agent = false;
        other = uid;
        break;
      }
    }
    // An agent holds its lock exclusively. A shared hold of root's or the
    // agent's own account is a look at the lock (an enrollment asking
    // whether an agent runs), let go at once: it names nobody.
    if (agent && shared.contains(pid)) continue;
    if (agent) return Holder{Holder::Kind::Agent, pid, 0};
    if (found.kind != Holder::Kind::Other) found = Holder{Holder::Kind::Other, pid, other};
  }
  return found;
}

bool held_by_agent(const std::string& path) {
  const pellmora::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return false;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  if (errno != EWOULDBLOCK) return false;
  const auto holder = holder_of(st.st_dev, st.st_ino);
  return !holder || holder->kind == Holder::Kind::Agent || holder->kind == Holder::Kind::Unknown;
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
    if (!opened && opened.error().os_errno() == EROFS) {
      // No agent can take a lock there either: the agent goes on without
      // one rather than leave the machine unprotected for a harmless mount.
      log::warn(LOCK_LOG_TARGET,
                "the lock file cannot be made on a read-only file system; the agent goes on without this lock, so "
                "it cannot tell whether another agent uses the same folder",
                {{"path", shown}});
      return Claim{.fd = {}, .holder = std::nullopt, .without_lock = true};
    }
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
        ::unlinkat(folder, (*fresh)->old_name.c_str(), 0);
        log::warn(LOCK_LOG_TARGET, "lock file was open to other accounts; replaced by a fresh one of mode 0600",
                  {{"path", shown}, {"mode", fmt::format("{:04o}", st.st_mode & 07777)}});
        fd = std::move((*fresh)->fd);
      } else {
        // No way to replace it here (a file system without RENAME_EXCHANGE,
        // no room for a file): closed to others from now on at least.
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

    auto holder = holder_of(st.st_dev, st.st_ino);
    // Who holds it cannot be told: it may be an agent.
    if (!holder) return Claim{{}, std::nullopt};
    if (holder->kind == Holder::Kind::Agent) return Claim{{}, holder->pid};
    // Nobody named: let go meanwhile (asked again), or held from beyond
    // the agent's sight, where it may be an agent's.
    if (holder->kind == Holder::Kind::Unknown) {
      if (attempt + 1 < ATTEMPTS) continue;
      return Claim{{}, std::nullopt};
    }
    // A locker that has ended may leave a child that is ending too: asked
    // again a few times.
    if (holder->kind == Holder::Kind::Ended && attempt < UNSEEN_ATTEMPTS) continue;

    PELLMORA_TRY(fresh, swap_in_fresh(folder, name, st, shown));
    if (!fresh) continue;
    // An agent that took the old file in the moment between keeps it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      auto now = holder_of(st.st_dev, st.st_ino);
      if (!now || now->kind == Holder::Kind::Agent || now->kind == Holder::Kind::Unknown) {
        ::renameat2(folder, fresh->old_name.c_str(), folder, name.c_str(), RENAME_EXCHANGE);
        ::unlinkat(folder, fresh->old_name.c_str(), 0);
        return Claim{{}, now && now->pid > 0 ? std::optional<pid_t>(now->pid) : std::nullopt};
      }
    }
    ::unlinkat(folder, fresh->old_name.c_str(), 0);
    if (holder->kind == Holder::Kind::Other) {
      log::warn(
          LOCK_LOG_TARGET,
          "lock was held by a process of another account, which is not an agent; replaced by a fresh lock "
          "file that account cannot open",
          {{"path", shown}, {"uid", static_cast<unsigned long>(holder->uid)}, {"pid", static_cast<long>(holder->pid)}});
    } else {
      log::warn(LOCK_LOG_TARGET,
                "lock was held on after the process that took it had ended, which no agent does; replaced by a "
                "fresh lock file",
                {{"path", shown}, {"pid", static_cast<long>(holder->pid)}});
    }
    fd = std::move(fresh->fd);
    write_pid(fd.get(), shown);
    return Claim{std::move(fd)};
  }
  return fail(shown + " keeps changing while the agent takes its lock", EAGAIN);
}

}  // namespace pellmora_agent::platform::lock_file
