#include "answerers.hpp"

#include <algorithm>
#include <string_view>

#include "log_target.hpp"
#include <pellmora/log.hpp>

namespace pellmora_agent::ipc_server {

CountdownAnswerers::CountdownAnswerers(std::shared_ptr<platform::SessionProvider> sessions)
    : sessions_(std::move(sessions)) {}

bool CountdownAnswerers::may_answer(uid_t uid) const {
  return sessions_->running() ? has_user_session(uid) : has_login_record(uid);
}

bool CountdownAnswerers::has_user_session(uid_t uid) const {
  auto ids = sessions_->sessions_of_user(uid);
  if (!ids) {
    pellmora::log::warn(ANSWERERS_LOG_TARGET, "ipc: sessions of a user could not be read",
                        {{"uid", static_cast<unsigned long>(uid)}, {"error", ids.error().render()}});
    return false;
  }
  for (const auto& id : *ids) {
    // A session may end between the two questions: it then counts for nothing.
    auto info = sessions_->describe(id);
    if (info && info->uid == uid && info->klass == "user") return true;
  }
  return false;
}

bool CountdownAnswerers::has_login_record(uid_t uid) const {
  // System accounts never answer, whatever utmp holds: the rule names the
  // people at the machine, not the services it runs.
  if (uid <= sessions_->system_uid_max()) return false;
  auto records = sessions_->login_records();
  if (!records) {
    pellmora::log::warn(ANSWERERS_LOG_TARGET, "ipc: login records could not be read",
                        {{"uid", static_cast<unsigned long>(uid)}, {"error", records.error().render()}});
    return false;
  }
  return std::find(records->begin(), records->end(), uid) != records->end();
}

std::shared_ptr<const CountdownAnswerers> logind_answerers() {
  auto sessions = platform::logind_sessions();
  if (!sessions->running()) {
    pellmora::log::warn(ANSWERERS_LOG_TARGET,
                        "ipc: logind is not running; besides administrators, only users logged in at the machine "
                        "(a login record in utmp, not a system account) may answer a shutdown countdown");
  }
  return std::make_shared<const CountdownAnswerers>(std::move(sessions));
}

}  // namespace pellmora_agent::ipc_server
