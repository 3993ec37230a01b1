#include "tray_relaunch.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <pellmora/log.hpp>
#include "log_target.hpp"

namespace pellmora_agent::update::tray_relaunch {
namespace {

namespace fs = std::filesystem;
namespace log = pellmora::log;
using pellmora_agent::platform::SessionInfo;

// systemd-run returns once the user's manager has started the unit.
constexpr auto SYSTEMD_RUN_TIMEOUT = std::chrono::seconds(15);
// What login(1) gives a user who is not root.
constexpr std::string_view USER_PATH = "/usr/local/bin:/usr/bin:/bin";

// A program replaced on disk (by the update itself) shows in /proc as "<path> (deleted)".
fs::path without_deleted_mark(fs::path path) {
  constexpr std::string_view DELETED = " (deleted)";
  std::string text = path.string();
  if (!text.ends_with(DELETED)) return path;
  text.resize(text.size() - DELETED.size());
  return text;
}

std::optional<fs::path> tray_path(const Seams& seams) {
  if (!seams.executable) {
    log::warn(LOG_TARGET, "tray not relaunched: cannot locate the agent's executable",
              {{"error", seams.executable.error().render()}});
    return std::nullopt;
  }
  const fs::path& exe = *seams.executable;
  const fs::path folder = exe.parent_path();
  if (folder.empty()) {
    log::warn(LOG_TARGET, "tray not relaunched: the agent's executable has no folder", {{"exe", exe.string()}});
    return std::nullopt;
  }
  fs::path tray = folder / TRAY_PROGRAM;
  std::error_code ec;
  if (!fs::is_regular_file(tray, ec)) {
    log::info(LOG_TARGET, "tray not installed; nothing to relaunch", {{"tray", tray.string()}});
    return std::nullopt;
  }
  return tray;
}

// A user's desktop: the one kind of session a tray belongs in. Greeters, lock
// screens, background and text sessions have no notification area of a user.
bool is_users_desktop(const SessionInfo& s) {
  static constexpr std::string_view GRAPHICAL[] = {"x11", "wayland", "mir"};
  return s.active && s.klass == "user" && std::ranges::find(GRAPHICAL, s.type) != std::end(GRAPHICAL);
}

std::optional<std::vector<SessionInfo>> active_sessions(pellmora_agent::platform::SessionProvider& provider) {
  auto ids = provider.sessions();
  if (!ids) {
    log::warn(LOG_TARGET, "tray not relaunched: cannot list the user sessions", {{"error", ids.error().render()}});
    return std::nullopt;
  }
  std::vector<SessionInfo> out;
  for (const auto& id : *ids) {
    auto info = provider.describe(id);
    if (!info) {
      // As a rule a session that closed since the listing.
      log::debug(LOG_TARGET, "session left out: cannot read it", {{"session", id}, {"error", info.error().render()}});
      continue;
    }
    if (is_users_desktop(*info)) out.push_back(std::move(*info));
  }
  return out;
}

bool all_digits(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

// The program name the kernel keeps for a process (its first 15 bytes), which
// /proc shows for every process: its executable does not show without ptrace
// access to it, which the sandboxed agent does not have for other users.
bool runs_tray(const fs::path& process) {
  std::ifstream comm(process / "comm");
  std::string name;
  // Kernel threads, and a process that ended meanwhile, run no tray.
  if (!std::getline(comm, name)) return false;
  return name == TRAY_PROGRAM;
}

// Where trays run: in sessions, or (started through a user's service manager,
// outside every session) for all desktops of their user; the tray keeps to
// one instance per user anyway. Only a process of the session's own user
// counts: any process may take that name, and so stands only for its user.
struct Running {
  std::set<std::pair<std::string, uid_t>> sessions;
  std::set<uid_t> users;
};

// A tray that ended since the scan runs nowhere; any other failure is kept.
template <class T>
std::optional<T> answer_or_keep(pellmora::Result<std::optional<T>> answer, std::optional<pellmora::Error>& failure) {
  if (answer) return std::move(*answer);
  if (answer.error().os_errno() != ESRCH) failure = std::move(answer.error());
  return std::nullopt;
}

std::optional<Running> where_tray_runs(const Seams& seams) {
  Running found;
  std::optional<pellmora::Error> failure;  // a later failure replaces an earlier one
  std::error_code ec;
  for (fs::directory_iterator it(seams.proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [end_of_number, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (!all_digits(name) || parsed != std::errc{} || end_of_number != name.data() + name.size()) continue;
    if (!runs_tray(it->path())) continue;
    auto uid = seams.sessions->process_uid(pid);
    if (!uid) {
      failure = std::move(uid.error());
      continue;
    }
    if (!*uid) continue;  // ended meanwhile
    auto session = seams.sessions->session_of(pid);
    if (session && !*session) {
      const auto owner = answer_or_keep(seams.sessions->owner_of(pid), failure);
      if (owner && *owner == **uid) found.users.insert(*owner);
    } else if (const auto id = answer_or_keep(std::move(session), failure)) {
      found.sessions.emplace(*id, **uid);
    }
  }
  if (ec) failure = pellmora::Error("listing " + seams.proc.string() + ": " + ec.message(), ec.value());
  if (failure) {
    log::warn(LOG_TARGET, "tray not relaunched: cannot tell where it is already running",
              {{"error", failure->render()}});
    return std::nullopt;
  }
  return found;
}

// logind numbers the sessions of logins and names others ("c1"): numbers in
// their order first, then the rest as text.
bool session_before(const std::string& a, const std::string& b) {
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number != b_number) return a_number;
  if (a_number && a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::vector<SessionInfo> sessions_to_launch(std::vector<SessionInfo> active, const Running& running) {
  std::ranges::sort(active, session_before, &SessionInfo::id);
  const auto repeated = std::ranges::unique(active, {}, &SessionInfo::id);
  active.erase(repeated.begin(), repeated.end());
  std::erase_if(active, [&](const SessionInfo& s) {
    return running.sessions.contains({s.id, s.uid}) || running.users.contains(s.uid);
  });
  return active;
}

std::vector<std::string> systemd_run_argv(const SessionInfo& session, const pellmora_agent::platform::Account& account,
                                          const fs::path& tray) {
  std::vector<std::string> argv = {"systemd-run", "--user", "--machine=" + account.name + "@.host", "--collect",
                                   "--working-directory=" + tray.parent_path().string()};
  // The user's manager may serve several sessions: name the display of this one.
  if (!session.display.empty()) argv.push_back("--setenv=DISPLAY=" + session.display);
  argv.push_back(tray.string());
  return argv;
}

pellmora::Status start_with_systemd_run(const Seams& seams, const SessionInfo& session,
                                        const pellmora_agent::platform::Account& account, const fs::path& tray) {
  auto ran = seams.runner->run(systemd_run_argv(session, account, tray));
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!ran->success()) return pellmora::fail("systemd-run: " + ran->describe());
  return {};
}

bool is_socket_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_socket(path, ec);
}

// A D-Bus address escapes every byte outside its short list of plain ones.
std::string dbus_unix_address(const fs::path& socket) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "unix:path=";
  for (const unsigned char c : socket.string()) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("-_/.\\*").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    }
  }
  return out;
}

// The environment a login into that session would give the tray, and nothing
// of the agent's own.
std::vector<std::string> session_environment(const SessionInfo& session,
                                             const pellmora_agent::platform::Account& account,
                                             const fs::path& runtime_root) {
  const fs::path runtime = runtime_root / std::to_string(account.uid);
  std::vector<std::string> env;
  if (!session.display.empty()) env.push_back("DISPLAY=" + session.display);
  if (session.type == "wayland" && is_socket_file(runtime / "wayland-0")) env.push_back("WAYLAND_DISPLAY=wayland-0");
  env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  env.push_back("HOME=" + account.home.string());
  env.push_back("USER=" + account.name);
  env.push_back("LOGNAME=" + account.name);
  env.push_back("SHELL=" + (account.shell.empty() ? std::string("/bin/sh") : account.shell));
  env.push_back("PATH=" + std::string(USER_PATH));
  if (is_socket_file(runtime / "bus")) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + dbus_unix_address(runtime / "bus"));
  return env;
}

pellmora::Status start_in_session(const Seams& seams, const SessionInfo& session, const fs::path& tray) {
  PELLMORA_TRY(account, pellmora_agent::platform::account_of(session.uid));
  auto managed = start_with_systemd_run(seams, session, account, tray);
  if (managed) return {};
  // No user manager to ask (no systemd, no lingering bus): start it ourselves.
  log::debug(LOG_TARGET, "systemd-run did not start the tray; starting it directly",
             {{"session", session.id}, {"error", managed.error().render()}});
  const pellmora_agent::platform::DetachedStart direct{tray,
                                                       session_environment(session, account, seams.runtime_root),
                                                       tray.parent_path(),
                                                       account.uid,
                                                       account.gid,
                                                       account.groups};
  auto started = seams.start_directly(direct);
  if (started) return {};
  return pellmora::fail(managed.error().render() + "; starting it directly: " + started.error().render(),
                        started.error().os_errno());
}

}  // namespace

Seams machine_seams() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  pellmora::Result<fs::path> executable = without_deleted_mark(std::move(exe));
  if (ec) executable = pellmora::fail_errno("reading /proc/self/exe", ec.value());
  return Seams{std::move(executable),
               pellmora_agent::platform::logind_sessions(),
               "/proc",
               pellmora_agent::platform::process_runner(SYSTEMD_RUN_TIMEOUT),
               pellmora_agent::platform::start_detached_as,
               "/run/user"};
}

void relaunch_tray(const Seams& seams) {
  const auto tray = tray_path(seams);
  if (!tray) return;
  const auto active = active_sessions(*seams.sessions);
  if (!active || active->empty()) return;
  const auto running = where_tray_runs(seams);
  if (!running) return;
  for (const auto& session : sessions_to_launch(*active, *running)) {
    if (auto started = start_in_session(seams, session, *tray)) {
      log::info(LOG_TARGET, "tray relaunched after the update", {{"session", session.id}});
    } else {
      log::warn(LOG_TARGET, "tray not relaunched in this session",
                {{"session", session.id}, {"error", started.error().render()}});
    }
  }
}

void relaunch_tray() {
  try {
    relaunch_tray(machine_seams());
  } catch (const std::exception& e) {
    // Out of memory, as a rule; the update itself stands.
    log::warn(LOG_TARGET, "tray not relaunched", {{"error", e.what()}});
  }
}

}  // namespace pellmora_agent::update::tray_relaunch
