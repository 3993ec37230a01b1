// Who may answer a shutdown countdown (postpone it, or ignore this power
// failure) without being privileged: a user at the machine, that is one with
// an open logind session of class "user" (graphical, text console or ssh).
// Service accounts (www-data and the like) have none: they may read the
// countdown, never answer it. Where logind does not run, a user at the
// machine is a login account (a uid of login.defs' users' range, a login
// shell /etc/shells lists) with a login record in utmp whose process still
// runs as that account: any account can write itself a record through
// Debian's setgid utempter helper, so the record alone is no proof.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <pellmora/thread_safety.hpp>
#include <platform/sessions.hpp>

namespace pellmora_agent::ipc_server {

class CountdownAnswerers {
 public:
  explicit CountdownAnswerers(std::shared_ptr<platform::SessionProvider> sessions);

  // Asked at each answer, not at connect time: users log in and out while
  // their connections stay open, and logind may start or stop meanwhile.
  // Anything of it that cannot be read refuses, with a WARN saying what.
  // Reads files and the account database: blocking.
  bool may_answer(uid_t uid) const;
  // The same, asked on threads of the answerers' own, so that neither a slow
  // account database nor a long utmp holds up the caller's thread.
  asio::awaitable<bool> at_the_machine(uid_t uid) const;

 private:
  bool has_user_session(uid_t uid) const;
  bool has_live_login(uid_t uid) const;
  // The pids the login records name for `uid`: utmp is read again only
  // after it has changed.
  pellmora::Result<std::vector<pid_t>> logins_of(uid_t uid) const;

  std::shared_ptr<platform::SessionProvider> sessions_;
  mutable pellmora::Mutex mutex_;
  mutable std::optional<platform::FileStamp> read_at_ PELLMORA_GUARDED_BY(mutex_);
  mutable std::map<uid_t, std::vector<pid_t>> logins_ PELLMORA_GUARDED_BY(mutex_);
  // Last: its threads are joined before the rest goes.
  std::unique_ptr<asio::thread_pool> pool_;
};

// This machine's: logind through sd-login, else utmp. Warns at once when
// logind does not run, naming the rule that then holds.
std::shared_ptr<const CountdownAnswerers> logind_answerers();

}  // namespace pellmora_agent::ipc_server
