// What an agent run checks before it touches anything: that it trusts the
// folders and files it is about to read as its own (as sshd's StrictModes
// does), and that no other agent runs on the same data folder.
//
// A folder is walked one name at a time from the root, never through a
// symbolic link that another account owns (that account could point it
// elsewhere between two lookups), and every folder on the way must belong to
// root or to the agent's own account and be writable by nobody else unless it
// is sticky (as /tmp is: others cannot replace what is not theirs there). The
// folders the agent fills itself (its data, its logs, its sockets) must be
// writable by no other account at all, sticky or not: in a sticky folder
// others can still create the names the agent is about to use (its lock, the
// day's log file, its administrators' socket). With every link and folder on
// the way closed to other accounts, a later lookup of the same path finds the
// same folder. The folders of the files the agent reads and writes by a
// configured path (config.json, identity.json with handled-commands.json,
// buffer.db) are held to the same rule as its data folder. The files
// themselves are opened once, never through a link and never waiting, and
// trusted only as opened: a regular file with one name, owned by root or the
// agent's account, writable by no other account. Anything else is refused,
// never adopted, since another account may have chosen its content (a cloud
// address, an identity, a record of commands). Only that stops the agent: a
// folder or file that group or others may write, below a folder no other
// account can pass through, could not have been reached by anyone else, and
// is let pass with a warning instead. A file is then replaced by a fresh
// private copy (never chmod-ed: a descriptor opened while the folder above
// was open would keep writing into it); of the folders only the agent's own
// (data, sockets, logs) are closed again, and one that cannot be (a
// read-only or immutable mount) is used as it is. A data folder that a
// read-only or full disk keeps from being made is a warning too.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include <config/config.hpp>
#include <pellmora/error.hpp>
#include <pellmora/unique_fd.hpp>

namespace pellmora_agent::shipper {

// How a folder is judged and opened.
struct FolderRule {
  // Writable by no other account, sticky or not (else only folders above it
  // are held to that, and it may be sticky like them).
  bool own = false;
  // One of the agent's own folders (its data, its sockets, its logs): found
  // writable by group or others below a folder none of them can pass
  // through, it is closed again. Any other folder keeps its mode.
  bool close = false;
  // Missing folders are made with this mode, set exactly; none: a missing
  // folder is left to whoever makes it later, and the nearest existing one
  // above it is judged instead.
  std::optional<mode_t> create_mode;
  // What other accounts could spoil, for the refusal sentences: "the agent's data".
  std::string_view holds = "the agent's data";
  // What the refusal keeps from happening until the folder is mended.
  std::string_view withheld = "the agent does not start";
};

// The folder at `path` opened (O_PATH) after the walk above, made first when
// the rule says so; none when it is missing and is not to be made. A refusal
// is one sentence naming the path, what was found, and the chmod, chown or rm
// that mends it.
pellmora::Result<std::optional<pellmora::UniqueFd>> open_trusted_folder(const std::filesystem::path& path,
                                                                        const FolderRule& rule);

// The data folder as the checks opened it, with its lock, held while it lives.
class DataFolder {
 public:
  DataFolder(std::filesystem::path path, pellmora::UniqueFd fd, pellmora::UniqueFd lock)
      : path_(std::move(path)), fd_(std::move(fd)), lock_(std::move(lock)) {}
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // False where a read-only or full disk kept it from being made.
  bool exists() const { return fd_.valid(); }
  // Its lock is held: no other agent uses the folder (false also where no
  // lock file could be made there).
  bool locked() const { return lock_.valid(); }

 private:
  std::filesystem::path path_;
  pellmora::UniqueFd fd_;
  pellmora::UniqueFd lock_;
};

// The name of the lock file in the data folder.
inline constexpr std::string_view LOCK_FILE = "agent.lock";

// What `run` and `service run` check before they read anything: the data
// folder (made, mode 0700, when missing; where a read-only or full disk
// keeps it from being made, a warning, and the agent goes on without it),
// then its lock, before any file of the agent's is judged or mended (a
// second agent never touches what the running one uses), then the folder of
// `config_path` (closed to other accounts; when missing it is not made, and
// the nearest folder that exists is held to that instead) and the
// configuration file itself. Another agent holding the lock: "another
// pellmora-agent (pid N) is already running with the data folder …", with
// the code Held (a passing condition: asked again later, the folder may be
// free).
pellmora::Result<DataFolder> check_data_folder(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& config_path);

// Once the configuration is read: its other folders and files (as the
// configuration's) and the sockets' folder (made, mode 0755, when missing;
// not when the pipe is disabled; one that a read-only or full file system
// keeps from being made is a warning, and the agent protects without its
// socket). Then, in each of those folders, the private copies ("<file>.new.<pid>")
// that an agent killed while replacing one of its files there left behind are
// removed, each with an INFO naming it: regular files of the agent's account
// only, never through a link; in the data folder, whose lock is held, all of
// them; elsewhere only those whose process has ended.
pellmora::Status check_configured(const DataFolder& data, const config::AgentConfig& config,
                                  const std::filesystem::path& config_path);

// Whether a running agent holds the data folder at `data_dir`: its lock is
// held by an agent (platform/lock_file.hpp). Asked without waiting and
// without taking the lock, so an agent starting at that moment never loses it;
// a hold of anything but an agent counts for nothing.
bool data_folder_held(const std::filesystem::path& data_dir);

// The log folder (`log_dir`, UPS_LOG_DIR, or the data folder's logs), made
// (mode 0700) when missing: checked before any agent mode writes its log there.
// A refusal only keeps the log file away (the agent logs to standard error),
// and its sentence says so: a folder another account can spoil must not be
// a way to switch the protection off.
pellmora::Status check_log_folder(const std::filesystem::path& dir);

}  // namespace pellmora_agent::shipper
