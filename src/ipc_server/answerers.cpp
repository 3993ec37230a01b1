#include "answerers.hpp"

#include <algorithm>
#include <string_view>

#include "log_target.hpp"
#include <pellmora/log.hpp>

namespace pellmora_agent::ipc_server {

namespace {

void warn_unread(std::string_view what, uid_t uid, const pellmora::Error& error) {
  pellmora::log::warn(ANSWERERS_LOG_TARGET, what,
                      {{"uid", static_cast<unsigned long>(uid)}, {"error", error.render()}});
}

// A shell that only refuses a login, even where /etc/shells lists it (some
// administrators list nologin there for FTP accounts).
bool refuses_login(const std::string& shell) {
  const std::string_view name = std::string_view(shell).substr(shell.rfind('/') + 1);
  return name == "nologin" || name == "false";
}

}  // namespace

CountdownAnswerers::CountdownAnswerers(std::shared_ptr<platform::SessionProvider> sessions)
    : sessions_(std::move(sessions)) {}

bool CountdownAnswerers::may_answer(uid_t uid) const {
  return sessions_->running() ? has_user_session(uid) : has_live_login(uid);
}

bool CountdownAnswerers::has_user_session(uid_t uid) const {
  auto ids = sessions_->sessions_of_user(uid);
  if (!ids) {
    warn_unread("ipc: sessions of a user could not be read", uid, ids.error());
    return false;
  }
  for (const auto& id : *ids) {
    // A session may end between the two questions: it then counts for nothing.
    auto info = sessions_->describe(id);
    if (info && info->uid == uid && info->klass == "user") return true;
  }
  return false;
}

bool CountdownAnswerers::has_live_login(uid_t uid) const {
  // A login account: neither a system account nor one of the ranges above
  // the users' (nobody, container mappings), and one whose shell lets it log
  // in at all.
  const auto range = sessions_->login_uids();
  if (uid < range.min || uid > range.max) return false;
  auto shell = sessions_->login_shell(uid);
  if (!shell) {
    warn_unread("ipc: the account of a user could not be read", uid, shell.error());
    return false;
  }
  if (!*shell || refuses_login(**shell)) return false;
  auto shells = sessions_->listed_shells();
  if (!shells) {
    warn_unread("ipc: the login shells could not be read", uid, shells.error());
    return false;
  }
  if (std::find(shells->begin(), shells->end(), **shell) == shells->end()) return false;

  // Any account can add a record for itself through Debian's setgid utempter
  // helper, so a record alone proves nothing: the login it names must still
  // run, as this account.
  auto records = sessions_->login_records();
  if (!records) {
    warn_unread("ipc: login records could not be read", uid, records.error());
    return false;
  }
  for (const auto& record : *records) {
    if (record.uid != uid) continue;
    auto runs_as = sessions_->process_uid(record.pid);
    if (!runs_as) {
      warn_unread("ipc: the process of a login record could not be read", uid, runs_as.error());
      continue;
    }
    if (*runs_as == uid) return true;
  }
  return false;
}

std::shared_ptr<const CountdownAnswerers> logind_answerers() {
  auto sessions = platform::logind_sessions();
  if (!sessions->running()) {
    pellmora::log::warn(ANSWERERS_LOG_TARGET,
                        "ipc: logind is not running; besides administrators, only users logged in at the machine "
                        "(a login account whose login record in utmp names a process of its own) may answer a "
                        "shutdown countdown");
  }
  return std::make_shared<const CountdownAnswerers>(std::move(sessions));
}

}  // namespace pellmora_agent::ipc_server
