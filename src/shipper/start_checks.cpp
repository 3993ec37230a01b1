#include "start_checks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <command/handled.hpp>
#include <config/private_file.hpp>

namespace pellmora_agent::shipper {

namespace fs = std::filesystem;

namespace {

// Who `chown` should name: root, or the account the agent runs as.
std::string own_account() {
  const uid_t me = ::geteuid();
  return me == 0 ? std::string("root") : std::to_string(me);
}

// The folder as it really is (links resolved), or its nearest existing
// folder above when it is not made yet: that one decides who could make it.
pellmora::Result<fs::path> existing_folder(const fs::path& folder) {
  fs::path at = fs::absolute(folder.empty() ? fs::path(".") : folder);
  for (;;) {
    std::error_code ec;
    fs::path real = fs::canonical(at, ec);
    if (!ec) return real;
    if (ec != std::errc::no_such_file_or_directory || !at.has_relative_path()) {
      return pellmora::fail_errno("examining " + at.string(), ec.value());
    }
    at = at.parent_path();
  }
}

pellmora::Status check_folder_chain(const fs::path& folder, std::set<fs::path>& seen) {
  PELLMORA_TRY(real, existing_folder(folder));
  for (fs::path at = real;; at = at.parent_path()) {
    if (!seen.insert(at).second) return {};
    struct stat st{};
    if (::stat(at.c_str(), &st) != 0) return pellmora::fail_errno("examining " + at.string(), errno);
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return pellmora::fail(fmt::format(
          "{} is owned by uid {}, neither root nor the agent's own account, so that account could put files of its "
          "own choosing in the agent's data; the agent does not start until it is mended with `chown {} {}`",
          at.string(), st.st_uid, own_account(), at.string()));
    }
    const mode_t mode = st.st_mode & 07777;
    if ((mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0) {
      return pellmora::fail(fmt::format(
          "{} is writable by group or others (mode {:04o}) without the sticky bit, so other accounts could put "
          "files of their choosing in the agent's data; the agent does not start until it is mended with `chmod "
          "go-w {}`",
          at.string(), mode, at.string()));
    }
    if (!at.has_relative_path()) return {};
  }
}

pellmora::Status check_file_owner(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return pellmora::fail_errno("examining " + file.string(), errno);
  }
  if (st.st_uid == ::geteuid()) return {};
  return pellmora::fail(fmt::format(
      "{} is owned by uid {}, not by the agent's own account (uid {}), so another account may have written it; the "
      "agent does not use it: check its content, then mend it with `chown {} {}`",
      file.string(), st.st_uid, ::geteuid(), own_account(), file.string()));
}

// The pid the lock's holder wrote into the file; it writes it just after
// taking the lock, so a reader may come a moment too early.
std::string holder_pid(int fd) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    unsigned long pid = 0;
    if (n > 0 && std::from_chars(text, text + n, pid).ec == std::errc{} && pid > 0) return std::to_string(pid);
    ::usleep(10'000);
  }
  return "unknown";
}

}  // namespace

pellmora::Status check_trusted_files(const config::AgentConfig& config, const fs::path& config_path,
                                     const fs::path& data_dir) {
  const fs::path buffer = config.resolved_buffer_path();
  const fs::path identity_dir = config.identity_path.parent_path();
  std::set<fs::path> seen;
  for (const fs::path& folder : {data_dir, config_path.parent_path(), identity_dir, buffer.parent_path()}) {
    PELLMORA_CHECK(check_folder_chain(folder, seen));
  }
  for (const fs::path& file : {config_path, config.identity_path, command::handled::file_in(identity_dir),
                               command::handled::file_in(data_dir), buffer}) {
    PELLMORA_CHECK(check_file_owner(file));
  }
  return {};
}

pellmora::Result<DataFolderLock> lock_data_folder(const fs::path& data_dir) {
  PELLMORA_CHECK(config::files::create_private_dirs(data_dir));
  const fs::path path = data_dir / LOCK_FILE;
  pellmora::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return pellmora::fail_errno("opening " + path.string(), errno);
  // A lock file another account made could be held by that account forever.
  PELLMORA_CHECK(check_file_owner(path));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return pellmora::fail_errno("locking " + path.string(), errno);
    return pellmora::fail(fmt::format("another pellmora-agent (pid {}) is already running with the data folder {}",
                                      holder_pid(fd.get()), data_dir.string()));
  }
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    return pellmora::fail_errno("writing " + path.string(), errno);
  }
  return DataFolderLock(std::move(fd));
}

pellmora::Result<DataFolderLock> claim_data_folder(const config::AgentConfig& config, const fs::path& config_path) {
  const fs::path data_dir = config::platform_data_dir();
  PELLMORA_CHECK(check_trusted_files(config, config_path, data_dir));
  return lock_data_folder(data_dir);
}

}  // namespace pellmora_agent::shipper
