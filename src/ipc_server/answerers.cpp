#include "answerers.hpp"

#include <string_view>

#include "log_target.hpp"
#include <pellmora/log.hpp>

namespace pellmora_agent::ipc_server {

namespace {}

CountdownAnswerers::CountdownAnswerers(std::shared_ptr<platform::SessionProvider> sessions)
    : sessions_(std::move(sessions)), logind_(sessions_->running()) {}

bool CountdownAnswerers::may_answer(uid_t uid) const {
  if (!logind_) return true;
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

std::shared_ptr<const CountdownAnswerers> logind_answerers() {
  auto answerers = std::make_shared<const CountdownAnswerers>(platform::logind_sessions());
  if (answerers->everyone()) {
    pellmora::log::info(ANSWERERS_LOG_TARGET,
                        "ipc: logind is not running; every local user may answer a shutdown countdown");
  }
  return answerers;
}

}  // namespace pellmora_agent::ipc_server
