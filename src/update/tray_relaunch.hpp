// After an update took effect: start the tray program again in every active
// graphical user session that does not run it, as that session's user.
//
// The tray is `pellmora-tray` beside the agent's own executable. Sessions come
// from logind; greeter, lock-screen, background and text sessions are never
// a user's desktop and are left out. Each tray is started through the user's
// own service manager (`systemd-run --user --machine=<user>@.host`), and when
// that cannot be done, directly: a new session, the user's groups and ids, the
// session's display environment and nothing inherited from the agent.
//
// Blocking (it waits for systemd-run, up to a few seconds per session): the
// agent calls it from its pool, never on its own thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <pellmora/error.hpp>
#include <platform/command_runner.hpp>
#include <platform/sessions.hpp>
#include <platform/user_process.hpp>

namespace pellmora_agent::update::tray_relaunch {

inline constexpr std::string_view TRAY_PROGRAM = "pellmora-tray";

// Never fails towards its caller: every problem is logged and ends the
// relaunch, or for one session that session's attempt.
void relaunch_tray();

// What the relaunch touches of the machine; tests replace any of it.
struct Seams {
  pellmora::Result<std::filesystem::path> executable;                   // the agent's own program
  std::shared_ptr<pellmora_agent::platform::SessionProvider> sessions;  // logind
  std::filesystem::path proc = "/proc";                                 // where running trays are looked for
  std::shared_ptr<pellmora_agent::platform::CommandRunner> runner;      // runs systemd-run
  std::function<pellmora::Status(const pellmora_agent::platform::DetachedStart&)> start_directly;
  std::filesystem::path runtime_root = "/run/user";  // the users' XDG_RUNTIME_DIR live below it
};

Seams machine_seams();
void relaunch_tray(const Seams& seams);

}  // namespace pellmora_agent::update::tray_relaunch
