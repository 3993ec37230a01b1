#include "private_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config.hpp"
#include "log_target.hpp"
#include <pellmora/log.hpp>
#include <pellmora/owner_only.hpp>
#include <pellmora/unicode.hpp>
#include <pellmora/unique_fd.hpp>

namespace pellmora_agent::config::files {

namespace fs = std::filesystem;
using pellmora::Status;

namespace {

fs::path folder_of(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// O_EXCL never follows a symbolic link and never opens an existing file, so
// the new file starts empty, ours, and private.
int open_exclusive(const fs::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pellmora::fail_errno("write", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Fills and flushes an already created temporary file. On failure the file is
// removed: a half-written temporary file must not linger (nor its secrets).
Status fill(pellmora::UniqueFd& fd, const fs::path& temp, std::string_view data) {
  const std::string shown = display_path(temp);
  auto give_up = [&](pellmora::Error e, std::string context) -> Status {
    fd.close();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e).context(std::move(context)));
  };
  // The mode given to open is narrowed by the umask; fchmod sets it exactly.
  // A file whose mode cannot be set is not written at all.
  if (::fchmod(fd.get(), 0600) != 0) {
    return give_up(pellmora::fail_errno("setting mode 0600", errno).error(), fmt::format("creating {}", shown));
  }
  if (auto w = write_all(fd.get(), data); !w) return give_up(std::move(w).error(), fmt::format("writing {}", shown));
  if (::fsync(fd.get()) != 0) {
    return give_up(pellmora::fail_errno("fsync", errno).error(), fmt::format("flushing {}", shown));
  }
  if (fd.close() != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(pellmora::fail_errno("close", err).error().context(fmt::format("flushing {}", shown)));
  }
  return {};
}

// After a rename the new name is durable only once the folder is flushed. The
// file is already in place by then, so a failure here is worth a warning but
// must not be reported as a failed write.
void flush_folder(const fs::path& folder) {
  const pellmora::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    const int err = errno;
    pellmora::log::warn(LOG_TARGET, "could not flush folder after replacing a file",
                        {{"path", display_path(folder)}, {"error", std::strerror(err)}});
  }
}

fs::path unique_temp_for(const fs::path& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path temp = target;
  temp += fmt::format(".tmp-{}-{:016x}", ::getpid(), rng());
  return temp;
}

// Moves `temp` to `target` unless `target` exists. renameat2 does it in one
// step; file systems without it get link (which also refuses an existing
// name) followed by the removal of the temporary name.
Status move_without_replacing(const fs::path& temp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    if (::link(temp.c_str(), target.c_str()) == 0) {
      ::unlink(temp.c_str());
      return {};
    }
    err = errno;
  }
  ::unlink(temp.c_str());
  if (err == EEXIST) return pellmora::fail(fmt::format("{} already exists", display_path(target)), EEXIST);
  return pellmora::fail_errno("rename", err);
}

// What a file that is not a regular one is, for the refusal.
std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "something else";
}

// A file of the agent's own that group or others may write, in a folder no
// other account can pass through: nobody else can reach it now, so it is
// replaced rather than refused (a refusal would stop the protection for an
// administrator's harmless chmod). Replaced, never chmod-ed: a descriptor
// another account opened while the folder above was still open would keep
// writing into the file the agent reads. The copy is what the agent reads
// from here on; where none can be made the file is read as it is.
pellmora::UniqueFd replace_wider(int folder, const std::string& name, pellmora::UniqueFd fd, const std::string& shown,
                                 const struct stat& st) {
  const std::string was = fmt::format("{:04o}", st.st_mode & 07777);
  auto copy = pellmora::files::replace_with_private_copy(folder, name, fd.get(), st.st_size);
  if (copy) {
    pellmora::log::warn(LOG_TARGET, "file was writable by group or others; replaced by a fresh copy of mode 0600",
                        {{"path", shown}, {"mode", was}});
    return std::move(*copy);
  }
  // A read-only or full disk: nobody else can reach the file anyway.
  pellmora::log::warn(LOG_TARGET,
                      "file is writable by group or others and no fresh copy can take its place; it is read as it is",
                      {{"path", shown}, {"mode", was}, {"error", copy.error().render()}});
  return fd;
}

}  // namespace

pellmora::Result<std::optional<pellmora::UniqueFd>> open_trusted(const fs::path& path, Wider wider) {
  const std::string shown = display_path(path);
  // The folder first, then the name in it: the folder held is the one the
  // file was found in, the one that decides who else could reach it.
  const fs::path name = path.filename().empty() ? fs::path(".") : path.filename();
  pellmora::UniqueFd folder(::open(folder_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    const int err = errno;
    if (err == ENOENT) return std::optional<pellmora::UniqueFd>{};
    return pellmora::fail_errno("opening " + shown, err);
  }
  // O_NONBLOCK: a FIFO or a device put at the name opens at once instead of
  // waiting for a writer; what it is shows in fstat below.
  pellmora::UniqueFd fd(
      ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) return std::optional<pellmora::UniqueFd>{};
    struct stat link{};
    if (err == ELOOP && ::fstatat(folder.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      return pellmora::fail(fmt::format(
          "{} is a symbolic link, and the agent reads this file only by its own name, never through a link (whoever "
          "can change the link chooses what is read); the agent does not use it: remove it with `rm {}` and put the "
          "file itself there",
          shown, shown));
    }
    return pellmora::fail_errno("opening " + shown, err);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return pellmora::fail_errno("examining " + shown, errno);
  if (!S_ISREG(st.st_mode)) {
    return pellmora::fail(
        fmt::format("{} is {}, not a regular file, so the agent does not read it; the agent does not use it: move it "
                    "away with `mv {} {}.moved`",
                    shown, kind_of(st.st_mode), shown, shown));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return pellmora::fail(fmt::format(
        "{} is owned by uid {}, not by the agent's own account (uid {}), so another account may have written it; the "
        "agent does not use it: check its content, then mend it with `chown {} {}`",
        shown, st.st_uid, ::geteuid(), ::geteuid() == 0 ? std::string("root") : std::to_string(::geteuid()), shown));
  }
  const mode_t mode = st.st_mode & 07777;
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
    // With a second name the file may also sit in a folder others can reach.
    if (st.st_nlink != 1 || !closed_to_others(folder.get())) {
      return pellmora::fail(
          fmt::format("{} is writable by group or others (mode {:04o}), so other accounts could have changed it; the "
                      "agent does not use it: check its content, then mend it with `chmod go-w {}`",
                      shown, mode, shown));
    }
    if (wider == Wider::Replace) fd = replace_wider(folder.get(), name.string(), std::move(fd), shown, st);
    return std::optional<pellmora::UniqueFd>(std::move(fd));
  }
  if (st.st_nlink != 1) {
    return pellmora::fail(fmt::format(
        "{} has {} names (hard links), so whoever can write through another of them could change it; the agent does "
        "not use it: give it a name of its own with `cp {} {}.copy && mv {}.copy {}`",
        shown, st.st_nlink, shown, shown, shown, shown));
  }
  return std::optional<pellmora::UniqueFd>(std::move(fd));
}

bool closed_to_others(int folder) {
  pellmora::UniqueFd at(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; at.valid() && depth < 4096; ++depth) {
    struct stat st{};
    if (::fstat(at.get(), &st) != 0) return false;
    if ((st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IXGRP | S_IXOTH)) == 0) return true;
    pellmora::UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above{};
    if (!up.valid() || ::fstat(up.get(), &above) != 0) return false;
    if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) return false;  // the root
    at = std::move(up);
  }
  return false;
}

pellmora::Result<std::string> read_utf8(const fs::path& path, std::size_t max_bytes) {
  PELLMORA_TRY(opened, open_trusted(path));
  if (!opened) return pellmora::fail_errno("open", ENOENT);
  const pellmora::UniqueFd fd = std::move(*opened);
  std::string text;
  char buf[16384];
  // One byte past the bound tells a file that is too large from one that
  // just fits; nothing beyond it is ever read.
  while (text.size() <= max_bytes) {
    const std::size_t want = std::min(sizeof buf, max_bytes + 1 - text.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return pellmora::fail_errno("read", errno);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.size() > max_bytes) {
    const std::string shown = display_path(path);
    return pellmora::fail(fmt::format(
        "{} is larger than {} bytes, more than the agent ever writes there; the agent does not use it: check what it "
        "holds, then move it away with `mv {} {}.moved`",
        shown, max_bytes, shown, shown));
  }
  if (auto bad = pellmora::unicode::first_invalid_utf8(text)) {
    return pellmora::fail(fmt::format("stream did not contain valid UTF-8 (byte {})", *bad));
  }
  return text;
}

bool found_nothing(const pellmora::Error& error, const fs::path& path) {
  if (error.os_errno() == ENOENT) return true;
  if (error.os_errno() == 0) return false;
  struct stat st{};
  return ::lstat(path.c_str(), &st) != 0;
}

Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (part == so_far.root_path() || part.empty()) continue;
    if (::mkdir(so_far.c_str(), 0700) == 0) {
      // mkdir's mode is narrowed by the umask; set it exactly.
      if (::chmod(so_far.c_str(), 0700) != 0) return pellmora::fail_errno("chmod", errno);
      continue;
    }
    const int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return pellmora::fail_errno(fmt::format("mkdir {}", display_path(so_far)), err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

Status write_replacing(const fs::path& target, const fs::path& temp, std::string_view data) {
  int raw = open_exclusive(temp);
  if (raw < 0 && errno == EEXIST) {
    // A leftover of an earlier failure (or anything planted there, a symbolic
    // link included): remove the name itself, never what it points to.
    if (::unlink(temp.c_str()) != 0) {
      return std::unexpected(
          pellmora::fail_errno("unlink", errno).error().context(fmt::format("creating {}", display_path(temp))));
    }
    raw = open_exclusive(temp);
  }
  if (raw < 0) {
    return std::unexpected(
        pellmora::fail_errno("open", errno).error().context(fmt::format("creating {}", display_path(temp))));
  }
  pellmora::UniqueFd fd(raw);
  PELLMORA_CHECK(fill(fd, temp, data));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return std::unexpected(pellmora::fail_errno("rename", errno)
                               .error()
                               .context(fmt::format("replacing {} with {}", display_path(target), display_path(temp))));
  }
  flush_folder(folder_of(target));
  return {};
}

Status write_new(const fs::path& target, std::string_view data) {
  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
    temp = unique_temp_for(target);
    raw = open_exclusive(temp);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) {
    return std::unexpected(
        pellmora::fail_errno("open", errno).error().context(fmt::format("creating {}", display_path(temp))));
  }
  pellmora::UniqueFd fd(raw);
  PELLMORA_CHECK(fill(fd, temp, data));
  PELLMORA_CHECK(move_without_replacing(temp, target));
  flush_folder(folder_of(target));
  return {};
}

}  // namespace pellmora_agent::config::files
