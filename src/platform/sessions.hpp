// The user sessions of the machine, as logind knows them (libsystemd's sd-login).
//
// The provider answers with raw facts; which sessions count as "user sessions"
// is decided by its callers, so that rule is tested against a fake.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pellmora/error.hpp>

namespace pellmora_agent::platform {

struct SessionInfo {
  std::string id;
  bool active = false;  // in the foreground of its seat (sessions without a seat are always active)
  std::string type;     // "x11", "wayland", "mir", "tty", "unspecified"
  std::string klass;    // "user", "greeter", "lock-screen", "background"
  uid_t uid = 0;
  std::string display;  // the X11 display (":0"), empty when the session has none
};

class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  // The ids of every session logind tracks, in its order.
  virtual pellmora::Result<std::vector<std::string>> sessions() = 0;
  virtual pellmora::Result<SessionInfo> describe(const std::string& id) = 0;
  // The session a process belongs to; none when it belongs to no session
  // (system services, kernel threads). A process that has ended fails with ESRCH.
  virtual pellmora::Result<std::optional<std::string>> session_of(pid_t pid) = 0;
  // The user whose service manager runs a process outside every session
  // (`systemd-run --user`, desktop autostart through systemd); none for system
  // services. A process that has ended fails with ESRCH.
  virtual pellmora::Result<std::optional<uid_t>> owner_of(pid_t pid) = 0;
  // The sessions of one user that are open: logged in, in the foreground or
  // not. A session its user left while processes stayed behind is closing,
  // and not among them.
  virtual pellmora::Result<std::vector<std::string>> sessions_of_user(uid_t uid) = 0;
  // Whether logind keeps track of sessions on this machine at all: systemd
  // booted it and logind runs. Without it nothing above says who is at the
  // machine.
  virtual bool running() = 0;

  // Where logind does not run, who is logged in comes from utmp instead.
  // The users with a login record there (a USER_PROCESS entry: a console,
  // ssh or desktop login), by uid; a record whose name maps to no account
  // counts for nobody. No utmp file: nobody is logged in.
  virtual pellmora::Result<std::vector<uid_t>> login_records() = 0;
  // The highest uid of a system account: SYS_UID_MAX of login.defs, 999 when
  // it is not set (or the file is missing).
  virtual uid_t system_uid_max() = 0;
};

// The files behind login_records and system_uid_max; tests give their own.
struct LoginFiles {
  std::filesystem::path utmp = "/var/run/utmp";  // glibc's _PATH_UTMP
  std::filesystem::path login_defs = "/etc/login.defs";
};

std::shared_ptr<SessionProvider> logind_sessions(LoginFiles files = {});

}  // namespace pellmora_agent::platform
