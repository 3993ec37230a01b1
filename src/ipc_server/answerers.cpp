#include "answerers.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "log_target.hpp"
#include <pellmora/async/blocking.hpp>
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

// A file changed this recently may change again within the same tick of the
// file system's clock, leaving its stamp as it was: what was read of it is
// not kept.
constexpr std::chrono::seconds SETTLED_AFTER{2};

bool settled(const platform::FileStamp& stamp) {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t margin = std::chrono::nanoseconds(SETTLED_AFTER).count();
  return now - stamp.modified_ns > margin && now - stamp.changed_ns > margin;
}

// Threads for the answers: one may wait on a slow account database while the
// other answers.
constexpr int ANSWER_THREADS = 2;

}  // namespace

CountdownAnswerers::CountdownAnswerers(std::shared_ptr<platform::SessionProvider> sessions)
    : sessions_(std::move(sessions)), pool_(std::make_unique<asio::thread_pool>(ANSWER_THREADS)) {}

bool CountdownAnswerers::may_answer(uid_t uid) const {
  return sessions_->running() ? has_user_session(uid) : has_live_login(uid);
}

asio::awaitable<bool> CountdownAnswerers::at_the_machine(uid_t uid) const {
  auto asking = pellmora::async::run_blocking(pool_->get_executor(), [this, uid] { return may_answer(uid); });
  co_return co_await std::move(asking);
}

pellmora::Result<std::vector<pid_t>> CountdownAnswerers::logins_of(uid_t uid) const {
  auto stamp = sessions_->login_records_stamp();
  const std::optional<platform::FileStamp> now = stamp && *stamp ? **stamp : std::optional<platform::FileStamp>();
  pellmora::MutexLock lock(mutex_);
  // One read at a time: answers that meet here take the same one.
  if (!now || read_at_ != now) {
    read_at_.reset();
    logins_.clear();
    PELLMORA_TRY(records, sessions_->login_records());
    for (const auto& record : records) logins_[record.uid].push_back(record.pid);
    if (now && settled(*now)) read_at_ = now;
  }
  const auto it = logins_.find(uid);
  return it == logins_.end() ? std::vector<pid_t>{} : it->second;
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
  auto logins = logins_of(uid);
  if (!logins) {
    warn_unread("ipc: login records could not be read", uid, logins.error());
    return false;
  }
  for (const pid_t pid : *logins) {
    auto runs_as = sessions_->process_uid(pid);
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
