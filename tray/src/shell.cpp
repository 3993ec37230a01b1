/*
 * Drives the tray's visible side from the resident state. The optional notification-area icon, the
 * desktop notifier and at most one countdown window belong to the Shell. Each sync call sets the
 * icon's brand, tooltip and health only when they change. It turns the user's countdown answer
 * into AnswerShutdown requests, and it opens, raises or rebuilds the window to match the notice
 * the resident is showing. It returns the requests for the caller to send.
 */
#include "shell.hpp"

#include "log_target.hpp"
#include <pellmora/log.hpp>
#include <pellmora_theme/theme.hpp>
#include "tray.hpp"

namespace pellmora_tray::app {

namespace {
using pellmora_chrome::countdown::Answer;
using pellmora_ipc::client::ClientRequest;
}  // namespace

// When no icon can be made, the Shell runs with a null icon. Every icon use below checks for that,
// and Desktop::raise then only logs the alert.
Shell Shell::create(std::string product_name, std::shared_ptr<notify::Notifier> notifier) {
  std::unique_ptr<tray::Icon> icon;
  if (auto made = tray::Tray::create(product_name, std::move(notifier))) {
    icon = std::move(*made);
  } else {
    pellmora::log::warn(LOG_TARGET, "no notification-area icon; carrying on without one",
                        {{"error", made.error().message}});
  }
  return Shell(std::move(product_name), std::move(icon), pellmora_chrome::font::resolve());
}

Shell::Shell(std::string product_name, std::unique_ptr<tray::Icon> icon, pellmora_chrome::font::Fonts fonts)
    : product_name_(std::move(product_name)), icon_(std::move(icon)), fonts_(fonts) {}

// The alert is logged before it is shown, so each one leaves a record whether or not an icon
// exists.
void Shell::notify(const state::Alert& alert) {
  pellmora::log::info(LOG_TARGET, "notifying", {{"title", alert.title}, {"critical", alert.critical}});
  desktop_.raise(icon_.get(), alert);
}

// Safe to call with no window open. It closes the window, then drops it, so the identity check
// below can no longer match.
void Shell::close_countdown() {
  if (!countdown_) return;
  countdown_->second.close();
  countdown_.reset();
}

std::vector<ClientRequest> Shell::sync(state::Resident& resident, std::int64_t now) {
  const std::string name = pellmora_theme::product_name(resident.service_status);
  if (name != product_name_) {
    product_name_ = name;
    if (icon_) icon_->set_brand(name);
  }
  const auto stale = resident.stale_age(now);
  std::string tip = notify::tooltip_text(name, stale, resident.connected);
  if (tip != tooltip_) {
    tooltip_ = tip;
    if (icon_) icon_->set_tooltip(tip);
  }
  const tray::Health health = resident.health_at(now);
  if (health != health_) {
    health_ = health;
    if (icon_) icon_->set_health(health);
  }

  std::vector<ClientRequest> requests;
  if (countdown_) {
    // Either answer closes the window. A Postpone sends a request only if the held notice allows
    // deferring. If the resident still shows a notice afterwards, the block below opens a fresh
    // window, because countdown_ is now empty.
    const std::optional<Answer> answer = *countdown_->second.answer;
    const auto& held = resident.dialog.showing;
    if (answer == Answer::Postpone) {
      if (held && held->can_defer) {
        requests.push_back({ClientRequest::AnswerShutdown{held->episode, true}});
        resident.answered(true);
      }
      close_countdown();
    } else if (answer == Answer::Ignore) {
      if (held) {
        requests.push_back({ClientRequest::AnswerShutdown{held->episode, false}});
        resident.answered(false);
      }
      close_countdown();
    }
  }

  if (!resident.dialog.showing) {
    close_countdown();
  } else {
    const auto& notice = *resident.dialog.showing;
    // A window is kept only while episode, deadline and can_defer all match. A postponement that
    // moves the deadline rebuilds the window. A plain change only raises the existing one.
    const Built identity{notice.episode, notice.deadline_ts, notice.can_defer};
    if (countdown_ && countdown_->first == identity) {
      if (resident.dialog.changed) {
        resident.dialog.changed = false;
        countdown_->second.raise();
      }
    } else {
      close_countdown();
      pellmora_chrome::countdown::Countdown countdown{notice, resident.countdown_device_label(),
                                                      resident.service_status, fonts_};
      countdown_.emplace(identity, countdown.open());
      // The new window already shows the current notice, so the pending change is consumed here.
      resident.dialog.changed = false;
    }
  }

  if (countdown_) {
    // The answer failure is set on every sync, and nullopt removes a note shown earlier.
    std::optional<pellmora_chrome::countdown::AnswerFailure> failure;
    if (const auto* f = resident.answer_failure())
      failure = pellmora_chrome::countdown::AnswerFailure{f->text, f->refused, f->final};
    countdown_->second.set_answer_failure(std::move(failure));
    countdown_->second.set_connected(resident.connected);
    countdown_->second.tick(now);
  }
  return requests;
}

}  // namespace pellmora_tray::app
