#include "start_checks.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <command/handled.hpp>
#include <config/private_file.hpp>
#include <pellmora/log.hpp>
#include <pellmora/owner_only.hpp>
#include <platform/lock_file.hpp>
#include <pellmora_ipc/transport.hpp>

#include "log_target.hpp"

namespace pellmora_agent::shipper {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup.
constexpr int MAX_LINKS = 40;

// Who `chown` should name: root, or the account the agent runs as.
std::string own_account() {
  const uid_t me = ::geteuid();
  return me == 0 ? std::string("root") : std::to_string(me);
}

bool ours(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Whether a folder another account owns may be taken from it: only the one
// asked for, there for the agent alone, and never that account's home (taken,
// the account could no longer log in). Any folder above it serves others too.
bool only_for_the_agent(const fs::path& shown, bool last, uid_t owner) {
  if (!last) return false;
  struct passwd entry{};
  struct passwd* found = nullptr;
  std::vector<char> text(16384);
  if (::getpwuid_r(owner, &entry, text.data(), text.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return true;
  }
  return fs::path(found->pw_dir).lexically_normal() != shown.lexically_normal();
}

// Where a folder was found on the way: the folder above it (a descriptor)
// and its name there. None for the root and for a folder reached through "..".
struct Place {
  int above;
  const std::string& name;
};

// A folder that group or others may write, below one no other account can
// pass through: nobody else could have reached it, so it is no refusal. Only
// the agent's own folders (`rule.close`, the one asked for) are closed again;
// any other keeps the mode its owner gave it (a group's folder above the
// configuration stays the group's). One that cannot be closed (a read-only
// or immutable mount) is used as it is. Each is said with a warning naming
// it. `above` holds it as `name`; nobody else can change that name, as
// `above` was judged.
void accept_unreachable(int folder, const Place& at, const fs::path& shown, bool close, bool say) {
  struct stat st{};
  if (::fstat(folder, &st) != 0) return;
  const mode_t mode = st.st_mode & 07777;
  const std::string was = fmt::format("{:04o}", mode);
  if (!close) {
    if (say) {
      pellmora::log::warn(LOG_TARGET,
                          "folder is writable by group or others, but no other account can reach it; it keeps its mode",
                          {{"path", shown.string()}, {"mode", was}});
    }
    return;
  }
  if (::fchmodat(at.above, at.name.c_str(), mode & ~mode_t{S_IWGRP | S_IWOTH}, 0) == 0) {
    pellmora::log::warn(LOG_TARGET, "folder was writable by group or others; group and others may no longer write it",
                        {{"path", shown.string()}, {"mode", was}});
    return;
  }
  pellmora::log::warn(LOG_TARGET,
                      "folder is writable by group or others and cannot be closed again, but no other account can "
                      "reach it; the agent uses it as it is",
                      {{"path", shown.string()}, {"mode", was}, {"error", std::strerror(errno)}});
}

// One folder on the way, as opened: `last` is the folder asked for itself,
// `at` where it was found (judged strictly without it). `say`: warn of what
// is let pass (false when the same folder was judged and said already).
pellmora::Status judge_folder(int fd, const fs::path& shown, bool last, const FolderRule& rule,
                              std::optional<Place> at = std::nullopt, bool say = true) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return pellmora::fail_errno("examining " + shown.string(), errno);
  if (!ours(st.st_uid)) {
    if (only_for_the_agent(shown, last, st.st_uid)) {
      return pellmora::fail(fmt::format(
          "{} is owned by uid {}, neither root nor the agent's own account, so that account could put files of its "
          "own choosing in {}; {} until it is mended with `chown {} {}`",
          shown.string(), st.st_uid, rule.holds, rule.withheld, own_account(), shown.string()));
    }
    return pellmora::fail(fmt::format(
        "{} is owned by uid {}, neither root nor the agent's own account, so that account could put files of its "
        "own choosing in {}; {} until it is given a folder of its own instead, one that no other account owns or "
        "can write (such as one under /var/lib/pellmora or /etc/pellmora); {} stays with its owner",
        shown.string(), st.st_uid, rule.holds, rule.withheld, shown.string()));
  }
  const mode_t mode = st.st_mode & 07777;
  if ((mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  if ((mode & S_ISVTX) == 0) {
    if (at && config::files::closed_to_others(at->above)) {
      accept_unreachable(fd, *at, shown, last && rule.close, say);
      return {};
    }
    return pellmora::fail(fmt::format(
        "{} is writable by group or others (mode {:04o}) without the sticky bit, so other accounts could put files "
        "of their choosing in {}; {} until it is mended with `chmod go-w {}`",
        shown.string(), mode, rule.holds, rule.withheld, shown.string()));
  }
  if (last && rule.own) {
    // A sticky folder open to others is shared on purpose (/tmp, /var/tmp):
    // closing it would break it for everybody else.
    return pellmora::fail(fmt::format(
        "{} is a shared folder (mode {:04o}) in which other accounts can make names, so they could put files of "
        "their choosing in {}; {} until it is given a folder of its own instead, one that no other account can write",
        shown.string(), mode, rule.holds, rule.withheld));
  }
  return {};
}

pellmora::Result<pellmora::UniqueFd> open_root() {
  pellmora::UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return pellmora::fail_errno("examining /", errno);
  return fd;
}

std::deque<std::string> names_of(const fs::path& path) {
  std::deque<std::string> names;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") names.push_back(part.string());
  }
  return names;
}

pellmora::Result<std::string> read_link(int dir, const std::string& name, const fs::path& shown) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0) return pellmora::fail_errno("examining " + shown.string(), errno);
  if (n == 0 || static_cast<std::size_t>(n) >= target.size()) {
    return pellmora::fail("examining " + shown.string() + ": the link's target is empty or too long", ENAMETOOLONG);
  }
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// A file the agent reads by a configured path, judged as it will be read:
// opened once, never through a link, never waiting on a FIFO. Its folder was
// judged first, so no other account can put another file at the name later.
pellmora::Status check_file(const fs::path& file) {
  PELLMORA_CHECK(config::files::open_trusted(file, config::files::Wider::Replace));
  return {};
}

// No other account can hold it (platform/lock_file.hpp): a lock file others
// could read is replaced, and so is one held by anything but an agent.
pellmora::Result<pellmora::UniqueFd> lock_data_folder(const fs::path& data_dir, int folder) {
  const fs::path path = data_dir / LOCK_FILE;
  PELLMORA_TRY(claim, platform::lock_file::take(folder, std::string(LOCK_FILE), path.string(), {}));
  if (!claim.held()) {
    // Asked again later (systemd starts the service again), the folder may be free.
    return std::unexpected(
        pellmora::Error(fmt::format("another pellmora-agent (pid {}) is already running with the data folder {}",
                                    claim.holder ? std::to_string(*claim.holder) : std::string("unknown"),
                                    data_dir.string()))
            .with_code(pellmora::Error::Code::Held));
  }
  return std::move(claim.fd);
}

// The folder of a file the agent reads and also writes there (config.json
// with its temporary file, identity.json with the record of handled
// commands, buffer.db with its journals): another account that could make
// names in it could put its own file at the name between two starts, or
// between the checks and a write. A missing one is not made for a file that
// is only read at start (on a read-only /etc that would stop the agent); the
// nearest folder that exists is judged instead, and the writer makes the
// rest later.
FolderRule files_folder(std::string_view holds) {
  return FolderRule{.own = true, .create_mode = std::nullopt, .holds = holds};
}

// A file system that is read-only, full or immutable where a folder of the
// agent's is to be made: it goes on without that folder, and protects anyway.
bool out_of_room(const pellmora::Error& error) { return pellmora::files::no_new_files_there(error.os_errno()); }

// Removes the private copies that agents killed in the middle of replacing
// a file of theirs left beside it (pellmora/owner_only.hpp), in each folder
// where the agent replaces files, of those files only: its configuration,
// identity, record of handled commands, outbox with its journals and its
// locks. In the data folder, whose lock this agent holds, no other agent can
// be making one; anywhere else (a configuration in /etc, a socket folder that
// agents of other data folders share) only the copies of processes that have
// ended are left-overs. A folder that is not there holds none.
void remove_stale_copies(const DataFolder& data, const config::AgentConfig& config, const fs::path& config_path) {
  const fs::path buffer = config.resolved_buffer_path();
  std::vector<fs::path> files = {config_path,
                                 config.identity_path,
                                 command::handled::file_in(config.identity_path.parent_path()),
                                 command::handled::file_in(data.path()),
                                 buffer,
                                 fs::path(buffer) += "-wal",
                                 fs::path(buffer) += "-shm",
                                 data.path() / LOCK_FILE};
  if (config.ipc_enabled) {
    const std::string pipe = pellmora_ipc::transport::pipe_path();
    files.emplace_back(pipe + ".lock");
    files.emplace_back(pellmora_ipc::transport::admin_pipe_path(pipe) + ".lock");
  }
  struct Folder {
    pellmora::UniqueFd fd;
    struct stat st;
    fs::path shown;
    std::vector<std::string> names;
  };
  std::vector<Folder> folders;
  for (const fs::path& file : files) {
    const fs::path shown = file.has_parent_path() ? file.parent_path() : fs::path(".");
    // By its path again: the checks closed it and every folder above it to
    // other accounts, so this is the folder they judged.
    pellmora::UniqueFd fd(::open(shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st{};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) continue;
    auto held = std::find_if(folders.begin(), folders.end(),
                             [&](const Folder& f) { return pellmora::files::same_file(f.st, st); });
    if (held == folders.end()) held = folders.insert(folders.end(), Folder{std::move(fd), st, shown, {}});
    held->names.push_back(file.filename().string());
  }
  struct stat locked{};
  const bool own = data.locked() && ::fstat(data.fd(), &locked) == 0;
  for (const Folder& folder : folders) {
    const auto others = own && pellmora::files::same_file(folder.st, locked) ? pellmora::files::OtherMakers::None
                                                                             : pellmora::files::OtherMakers::Possible;
    pellmora::files::remove_stale_copies(folder.fd.get(), folder.shown, folder.names, others, LOG_TARGET);
  }
}

}  // namespace

pellmora::Result<std::optional<pellmora::UniqueFd>> open_trusted_folder(const fs::path& path, const FolderRule& rule) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : path, ec);
  if (ec) return pellmora::fail_errno("examining " + path.string(), ec.value());
  std::deque<std::string> rest = names_of(absolute);
  fs::path shown = "/";
  PELLMORA_TRY(at, open_root());
  PELLMORA_CHECK(judge_folder(at.get(), shown, rest.empty(), rule));
  // The folder above `at` and the name it holds `at` by, while the walk
  // knows them (not after a link to the root or a step through "..").
  pellmora::UniqueFd above;
  std::string at_name;
  const auto place = [&]() -> std::optional<Place> {
    if (!above.valid()) return std::nullopt;
    return Place{above.get(), at_name};
  };
  int links = 0;
  int made = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    const bool last = rest.empty();
    if (name == "..") {
      pellmora::UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      shown = shown.parent_path();
      if (!up.valid()) return pellmora::fail_errno("examining " + shown.string(), errno);
      PELLMORA_CHECK(judge_folder(up.get(), shown, last, rule));
      at = std::move(up);
      above.reset();
      continue;
    }
    const fs::path here = shown / name;
    struct stat st{};
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return pellmora::fail_errno("examining " + here.string(), errno);
      // The nearest folder that exists decides who could make the rest: it
      // is held to the rule of the folder asked for.
      if (!rule.create_mode) {
        PELLMORA_CHECK(judge_folder(at.get(), shown, true, rule, place(), false));
        return std::nullopt;
      }
      if (++made > MAX_LINKS) return pellmora::fail("creating " + here.string() + ": it keeps disappearing", ENOENT);
      if (::mkdirat(at.get(), name.c_str(), *rule.create_mode) == 0) {
        // The umask narrowed the mode given to mkdir. Nobody else can replace
        // the new folder in the folder above, which was judged already.
        if (::fchmodat(at.get(), name.c_str(), *rule.create_mode, 0) != 0) {
          return pellmora::fail_errno("setting the mode of " + here.string(), errno);
        }
      } else if (errno != EEXIST) {
        return pellmora::fail_errno("creating " + here.string(), errno);
      }
      rest.push_front(name);  // examined again, whoever made it
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // Only its owner can replace a link in a folder judged above, so a link
      // of root's or the agent's own points where they meant.
      if (!ours(st.st_uid)) {
        return pellmora::fail(fmt::format(
            "{} is a symbolic link owned by uid {}, neither root nor the agent's own account, so that account "
            "could point it at a folder of its own choosing; {} until it is removed with `rm {}` and, if it is "
            "wanted, made again by root",
            here.string(), st.st_uid, rule.withheld, here.string()));
      }
      if (++links > MAX_LINKS) return pellmora::fail("examining " + here.string() + ": too many links", ELOOP);
      PELLMORA_TRY(target, read_link(at.get(), name, here));
      const fs::path to(target);
      std::deque<std::string> names = names_of(to);
      rest.insert(rest.begin(), names.begin(), names.end());
      if (to.is_absolute()) {
        PELLMORA_TRY(root, open_root());
        at = std::move(root);
        above.reset();
        shown = "/";
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return pellmora::fail(here.string() + " is not a folder", ENOTDIR);
    pellmora::UniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return pellmora::fail_errno("examining " + here.string(), errno);
    // Judged as opened: whatever lies at the name by now, this is the folder
    // the agent goes on from.
    PELLMORA_CHECK(judge_folder(next.get(), here, last, rule, Place{at.get(), name}));
    above = std::move(at);
    at = std::move(next);
    at_name = name;
    shown = here;
  }
  return std::optional<pellmora::UniqueFd>(std::move(at));
}

pellmora::Result<DataFolder> check_data_folder(const fs::path& data_dir, const fs::path& config_path) {
  const FolderRule data_rule{.own = true, .close = true, .create_mode = 0700};
  auto opened = open_trusted_folder(data_dir, data_rule);
  pellmora::UniqueFd folder;
  if (opened) {
    folder = std::move(**opened);
  } else if (out_of_room(opened.error())) {
    // Nothing of another account's is in a folder that is not there: the
    // agent protects on what it has (defaults where config.json would be, no
    // identity, the outbox in memory, the journal for its log).
    pellmora::log::warn(LOG_TARGET,
                        "the data folder cannot be made; the agent goes on without it: no lock, and none of its files "
                        "there",
                        {{"path", data_dir.string()}, {"error", opened.error().render()}});
  } else {
    return std::unexpected(std::move(opened.error()));
  }
  // No folder, no lock file: no agent can hold one there either.
  pellmora::UniqueFd lock;
  if (folder.valid()) {
    PELLMORA_TRY(locked, lock_data_folder(data_dir, folder.get()));
    lock = std::move(locked);
  }
  PELLMORA_CHECK(open_trusted_folder(config_path.parent_path(), files_folder("the agent's configuration")));
  PELLMORA_CHECK(check_file(config_path));
  return DataFolder(data_dir, std::move(folder), std::move(lock));
}

pellmora::Status check_configured(const DataFolder& data, const config::AgentConfig& config,
                                  const fs::path& config_path) {
  const fs::path buffer = config.resolved_buffer_path();
  const fs::path identity_dir = config.identity_path.parent_path();
  PELLMORA_CHECK(open_trusted_folder(identity_dir, files_folder("the agent's identity")));
  PELLMORA_CHECK(open_trusted_folder(buffer.parent_path(), files_folder("the agent's outbox")));
  for (const fs::path& file : {config_path, config.identity_path, command::handled::file_in(identity_dir),
                               command::handled::file_in(data.path()), buffer}) {
    PELLMORA_CHECK(check_file(file));
  }
  if (config.ipc_enabled) {
    // The administrators' socket sits beside the public one.
    const FolderRule sockets{.own = true, .close = true, .create_mode = 0755, .holds = "the agent's socket folder"};
    const fs::path folder = fs::path(pellmora_ipc::transport::pipe_path()).parent_path();
    if (auto opened = open_trusted_folder(folder, sockets); !opened) {
      if (!out_of_room(opened.error())) return std::unexpected(std::move(opened.error()));
      pellmora::log::warn(LOG_TARGET, "the socket folder cannot be made; the agent protects without its socket",
                          {{"path", folder.string()}, {"error", opened.error().render()}});
    }
  }
  remove_stale_copies(data, config, config_path);
  return {};
}

bool data_folder_held(const fs::path& data_dir) {
  return platform::lock_file::held_by_agent((data_dir / LOCK_FILE).string());
}

pellmora::Status check_log_folder(const fs::path& dir) {
  const FolderRule logs{.own = true,
                        .close = true,
                        .create_mode = 0700,
                        .holds = "the agent's log folder",
                        .withheld = "no log file is written there"};
  PELLMORA_CHECK(open_trusted_folder(dir, logs));
  return {};
}

}  // namespace pellmora_agent::shipper
