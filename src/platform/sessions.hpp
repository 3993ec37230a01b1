// The user sessions of the machine, as logind knows them (libsystemd's sd-login).
//
// The provider answers with raw facts; which sessions count as "user sessions"
// is decided by its callers, so that rule is tested against a fake.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

// A USER_PROCESS entry of utmp.
struct LoginRecord {
  uid_t uid = 0;  // of the account its name maps to
  pid_t pid = 0;  // the process it names (the login's shell, terminal or session)
  bool operator==(const LoginRecord&) const = default;
};

// One state of a file: equal stamps, the same content (a file is rewritten
// in place, so its size alone does not tell). All zero: no file.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

struct UidRange {
  uid_t min = 1000;
  uid_t max = 60000;
  bool operator==(const UidRange&) const = default;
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

  // Where logind does not run, who is logged in comes from utmp and the
  // account database instead. The login records there (USER_PROCESS
  // entries: a console, ssh or desktop login, but also any terminal through
  // Debian's setgid utempter helper), by the uid their name maps to and the
  // pid they name; a record whose name maps to no account counts for nobody.
  // No utmp file: nobody is logged in.
  virtual pellmora::Result<std::vector<LoginRecord>> login_records() = 0;
  // The state of the file the login records come from, so that a caller
  // reads them again only after a change; none when the provider cannot
  // tell (each ask is then a fresh read).
  virtual pellmora::Result<std::optional<FileStamp>> login_records_stamp() { return std::nullopt; }
  // The uids of login accounts: UID_MIN to UID_MAX of login.defs, 1000 and
  // 60000 when not set (or the file is missing).
  virtual UidRange login_uids() = 0;
  // The login shell of the account with this uid; none when no account has it.
  virtual pellmora::Result<std::optional<std::string>> login_shell(uid_t uid) = 0;
  // The shells /etc/shells lists, in its order.
  virtual pellmora::Result<std::vector<std::string>> listed_shells() = 0;
  // The real uid of a running process; none when no process has that pid
  // or it has ended (a zombie).
  virtual pellmora::Result<std::optional<uid_t>> process_uid(pid_t pid) = 0;
};

// The files behind the answers without logind; tests give their own.
struct LoginFiles {
  std::filesystem::path utmp = "/var/run/utmp";  // glibc's _PATH_UTMP
  std::filesystem::path login_defs = "/etc/login.defs";
  std::filesystem::path shells = "/etc/shells";
  std::filesystem::path proc = "/proc";
};

std::shared_ptr<SessionProvider> logind_sessions(LoginFiles files = {});

}  // namespace pellmora_agent::platform
