#include "console.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "log_target.hpp"
#include <pellmora/log.hpp>

extern char** environ;

namespace pellmora_tray::console {

namespace fs = std::filesystem;

namespace {

std::string_view kind_name(OpenError::Kind kind) {
  switch (kind) {
    case OpenError::Kind::NoSelf: return "NoSelf";
    case OpenError::Kind::Missing: return "Missing";
    case OpenError::Kind::Refused: return "Refused";
  }
  return "?";
}

// The settings program starts in a session of its own, so that a signal to
// the tray's group never reaches it, and with nothing of the tray's open but
// the standard streams: FLTK's wake-up pipe and the X connection are not
// close-on-exec, and a child holding them would keep them alive.
std::expected<pid_t, std::error_code> start_detached(const fs::path& program) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  return pid;
}
}  // namespace

std::string OpenError::message() const {
  switch (kind) {
    case Kind::NoSelf: return fmt::format("cannot locate this executable: {}", error.message());
    case Kind::Missing: return fmt::format("{} is not there", path.string());
    case Kind::Refused: return fmt::format("the system refused to start it: {}", error.message());
  }
  return {};
}

std::string OpenError::debug() const {
  if (kind == Kind::Missing) return fmt::format("{}(\"{}\")", kind_name(kind), path.string());
  return fmt::format("{}({})", kind_name(kind), error.message());
}

std::expected<fs::path, std::error_code> self_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return p;
}

std::string with_extension(std::string_view name) { return std::string(name); }

fs::path beside(const fs::path& executable) {
  const fs::path folder = executable.has_parent_path() ? executable.parent_path() : fs::path(".");
  return folder / with_extension("pellmora-settings");
}

std::expected<bool, OpenError> ConfigWindow::open() {
  if (is_open()) return false;
  const auto self = locate_();
  if (!self) return std::unexpected(OpenError{OpenError::Kind::NoSelf, self.error(), {}});
  const fs::path program = beside(*self);
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return std::unexpected(OpenError{OpenError::Kind::Missing, {}, program});
  const auto pid = start_detached(program);
  if (!pid) return std::unexpected(OpenError{OpenError::Kind::Refused, pid.error(), {}});
  child_ = *pid;
  return true;
}

bool ConfigWindow::is_open() {
  if (child_ <= 0) return false;
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(child_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  child_ = -1;  // ended, or the question failed: forget it either way
  return false;
}

ConfigWindow::~ConfigWindow() {
  if (!is_open()) return;
  pellmora::log::info(LOG_TARGET, "leaving the configuration window running", {{"pid", child_}});
}

}  // namespace pellmora_tray::console
