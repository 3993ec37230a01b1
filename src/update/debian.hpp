// The steps of a self-update that touch files and processes on a Debian
// machine: the private "updates" folder with the package and the install log,
// the installer command (`dpkg -i` in a transient systemd unit, or in a new
// session where systemd does not run the machine), the start of that command
// and the wait for it, and what is known of its end.
//
// File names carry the request's version text unchanged: it has been checked
// to hold only digits, dots and "+" signs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pellmora/error.hpp>
#include <pellmora/thread_safety.hpp>
#include <pellmora/unique_fd.hpp>
#include "update.hpp"

namespace pellmora_agent::update::debian {

// <data>/updates
std::filesystem::path updates_dir(const std::filesystem::path& data_dir);
// <data>/updates/pellmora-<version>.deb
std::string package_name(std::string_view version);
std::filesystem::path package_path(const std::filesystem::path& data_dir, std::string_view version);
// <data>/updates/install-<version>.log: the installer's output, appended run after run.
std::filesystem::path log_path(const std::filesystem::path& data_dir, std::string_view version);
// <data>/updates/install-<version>.exit: dpkg's exit status, written by the
// installer command itself, so the agent that runs after it can tell.
std::filesystem::path exit_path(const std::filesystem::path& data_dir, std::string_view version);

// "pellmora-agent-update-1.2.3", from the parsed numbers.
std::string unit_name(const Version& version);

// The command that installs the package: dpkg's output and its exit status
// go to the log and the exit file; under systemd it runs in a transient unit
// of its own (the package's maintainer scripts stop the agent's service,
// which would otherwise take the installer down with it) and starts the agent
// again afterwards, whatever dpkg's result, so a failed install never leaves
// the machine without its protection. Paths are arguments of the script,
// never part of its text.
std::vector<std::string> installer_argv(const std::filesystem::path& data_dir, std::string_view version,
                                        bool under_systemd);

// The updates folder, made with its parents when missing: a real folder, not
// a link, owned by this user and set to mode 0700, so nobody else can put,
// swap or read a package there.
pellmora::Result<pellmora::UniqueFd> open_updates_dir(const std::filesystem::path& data_dir);
// A new, empty file `name` in that folder (mode 0600, O_EXCL|O_NOFOLLOW): an
// earlier file of that name goes first, and a link is never followed.
pellmora::Result<pellmora::UniqueFd> create_file(int dir_fd, const std::string& name);
// Appending to `name` in that folder (mode 0600 when made, no link followed).
pellmora::Result<pellmora::UniqueFd> open_log(int dir_fd, const std::string& name);

// How an installer run ended, as this process saw it.
struct InstallerExit {
  std::string command_id;
  std::string version;
  std::optional<int> code;  // none: it ended on a signal, or waiting failed
};

// The one record of an updater; the waiter of a started installer writes it
// from the pool while the agent's thread reads it.
class ExitRecord {
 public:
  void record(InstallerExit exit);
  std::optional<InstallerExit> read() const;

 private:
  mutable pellmora::Mutex mutex_;
  std::optional<InstallerExit> exit_ PELLMORA_GUARDED_BY(mutex_);
};

// The one record of a data folder for this process's life, shared by every
// updater made for that folder.
std::shared_ptr<ExitRecord> exit_record_of(const std::filesystem::path& data_dir);

// True when this process saw the installer of the record's command end.
bool installer_finished(const ExitRecord& record, const Pending& pending);
// "dpkg exited with 1, see <log>", "dpkg exited, see <log>" or "see <log>":
// from this process's record when it holds the command, else from the exit
// file that the installer command left.
std::string failure_detail(const ExitRecord& record, const std::filesystem::path& data_dir, const Pending& pending);

// Starting the installer and waiting for it; a fake stands in for tests.
class InstallerHost {
 public:
  virtual ~InstallerHost() = default;
  // Whether systemd runs this machine (so systemd-run can start a unit).
  virtual bool under_systemd() const = 0;
  // Starts argv[0] (found on PATH) in a new session, with standard input
  // from /dev/null and both output streams on `output_fd`.
  virtual pellmora::Result<pid_t> spawn(const std::vector<std::string>& argv, int output_fd) = 0;
  // Blocks until the process ends: its exit status, none when a signal ended
  // it or it could not be waited for.
  virtual std::optional<int> wait(pid_t pid) = 0;
};

std::shared_ptr<InstallerHost> system_host();

}  // namespace pellmora_agent::update::debian
