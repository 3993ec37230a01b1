/*
 * Folds the client's events into Resident, the tray's picture of the agent, and derives from it
 * the icon's health, the age of old readings, UPS labels and power-event alerts. apply is the one
 * entry point for events. A shutdown notice goes through the dialog and then on_notice, and a
 * failed countdown answer goes through on_answer_failed. answered keeps the user's choice in
 * pending_ until its fate is known. A failure of that answer becomes failed_, which answer_failure
 * shows only for the held notice of the same episode, and which a new connection, a new answer or
 * a notice that settles the matter drops.
 */
#include "state.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "log_target.hpp"
#include <pellmora/log.hpp>

namespace pellmora_tray::state {

namespace {

using pellmora_ipc::client::RequestKind;
using pellmora_ipc::payload::Push;

// health_of tests these bits before the battery and mains bits, so an alarm bit wins: flags 0x2 |
// 0x8 give Alarm, not OnBattery.
constexpr std::uint32_t ALARM_FLAGS = 0x3C8;  // replace battery, overload, bypass, output off, fault
constexpr std::uint32_t BATTERY_FLAGS = 0x6;  // on battery, low battery
constexpr std::uint32_t MAINS_FLAG = 0x1;

// Maps one device's flags to a Health; flags with none of these bits, such as 0x10 alone, give
// Unknown.
Health health_of(std::uint32_t flags) {
  if ((flags & ALARM_FLAGS) != 0) return Health::Alarm;
  if ((flags & BATTERY_FLAGS) != 0) return Health::OnBattery;
  if ((flags & MAINS_FLAG) != 0) return Health::Online;
  return Health::Unknown;
}

// The countdown still offers its one postponement.
bool postponable(const pellmora_ipc::shutdown::ShutdownNotice& n) {
  // A Deferred notice has used its postponement even if can_defer is still set; a Counting notice
  // with can_defer false is not postponable either.
  return n.can_defer && n.phase != pellmora_ipc::shutdown::ShutdownPhase::Deferred;
}
}  // namespace

// Only a pushed power event can yield an Alert; every other event just changes state and returns
// none. Disconnected keeps devices and service status, so the last known values stay for labels
// and tooltip.
std::optional<Alert> Resident::apply(ClientEvent event) {
  return std::visit(
      [&](auto& e) -> std::optional<Alert> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ClientEvent::Connected>) {
          connected = true;
          // Episode numbers restart with each agent run, so a failure note from an earlier
          // connection would name the wrong countdown; connecting drops it.
          failed_.reset();
        } else if constexpr (std::is_same_v<E, ClientEvent::Disconnected>) {
          connected = false;
        } else if constexpr (std::is_same_v<E, ClientEvent::Snapshot>) {
          // A snapshot replaces the whole list, so devices it no longer names are gone.
          devices = std::move(e.devices);
        } else if constexpr (std::is_same_v<E, ClientEvent::ServiceStatus>) {
          service_status = std::move(e.status);
        } else if constexpr (std::is_same_v<E, ClientEvent::ShutdownNotice>) {
          // Both the polled and the pushed notice run on_notice after the dialog is updated, so
          // on_notice judges the notice now held.
          dialog.sync(e.notice);
          on_notice();
        } else if constexpr (std::is_same_v<E, ClientEvent::RequestFailed>) {
          if (e.kind == RequestKind::ShutdownAnswer) on_answer_failed(e);
        } else if constexpr (std::is_same_v<E, ClientEvent::Push>) {
          return std::visit(
              [&](auto& p) -> std::optional<Alert> {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, Push::Sample>) {
                  const auto found = std::find_if(devices.begin(), devices.end(),
                                                  [&](const auto& d) { return d.device_uid == p.device_uid; });
                  // A sample for a device missing from the last snapshot is dropped, not added.
                  if (found != devices.end()) found->state = std::move(p.state);
                } else if constexpr (std::is_same_v<P, Push::Event>) {
                  return on_event(p);
                } else if constexpr (std::is_same_v<P, pellmora_ipc::payload::ServiceStatus>) {
                  service_status = std::move(p);
                } else {
                  dialog.apply(p);
                  on_notice();
                }
                return std::nullopt;
              },
              e.push.kind);
        }
        return std::nullopt;
      },
      event.kind);
}

// Yields an alert only when the coalescer lets this UPS and event type through; message_for can
// still give none for a type with no message.
std::optional<Alert> Resident::on_event(const Push::Event& event) {
  // The agent's own time of the event, not the local clock: a burst that sat
  // in a queue is still judged by when it happened.
  if (!coalescer_.should_notify(event.device_uid, event.event_type, event.ts)) return std::nullopt;
  return notify::message_for(event.event_type, device_label(event.device_uid));
}

// The notice held now is the one answered; with nothing held no answer is pending, and a later
// failure is then ignored. Clearing failed_ lets a new answer replace the note about the previous
// one.
void Resident::answered(bool defer) {
  pending_ = dialog.showing ? std::optional<Pending>(Pending{*dialog.showing, defer}) : std::nullopt;
  failed_.reset();
  dialog.answered();
}

const Resident::AnswerFailure* Resident::answer_failure() const {
  // The episode check matters because failed_ can outlive its countdown: after a refusal for
  // episode 7, a notice for 8 leaves failed_ set, yet this returns null.
  if (!failed_ || !dialog.showing || dialog.showing->episode != failed_->what.episode) return nullptr;
  return &failed_->what;
}

// The agent's word on the countdown is believed over what the tray remembers
// of an answer: once the countdown has ended, or shows a postponement that
// got no reply in force, asking the user to answer again would mislead.
void Resident::on_notice() {
  // Records that the agent spoke after the answer, so on_answer_failed can tell a countdown that
  // ended from one not reported since.
  if (pending_) pending_->heard_since = true;
  if (!failed_) return;
  const auto& held = dialog.showing;
  // Nothing held means the countdown ended, so no failure note is kept.
  if (!held) {
    failed_.reset();
  } else if (held->episode == failed_->what.episode && failed_->postpone_unconfirmed && !postponable(*held)) {
    pellmora::log::info(LOG_TARGET, "the agent reports the postponement that got no reply; the countdown goes on",
                        {{"episode", static_cast<unsigned long long>(held->episode)}});
    failed_.reset();
  }
}

void Resident::on_answer_failed(const ClientEvent::RequestFailed& failed) {
  // A failure with no pending answer, such as a second report for the same answer, changes
  // nothing.
  if (!pending_) return;
  const Pending answer = std::move(*pending_);
  pending_.reset();
  const bool refused = !failed.unanswered;
  const auto& held = dialog.showing;
  // A newer countdown has a window of its own; one that ended since needs no answer.
  if (held && held->episode != answer.notice.episode) return;
  if (!held && answer.heard_since) return;
  // The agent already reports the postponement in force: the reply, not the answer, went astray.
  if (held && !refused && answer.defer && postponable(answer.notice) && !postponable(*held)) return;
  // final is set only for a refusal with NotPrivileged; postpone_unconfirmed only for an
  // unanswered Postpone to a notice that still allowed one, which on_notice may clear later.
  failed_ = Failed{AnswerFailure{answer.notice.episode, failed.text, refused,
                                 refused && failed.denied == pellmora_ipc::message::DenyReason::NotPrivileged},
                   !refused && answer.defer && postponable(answer.notice)};
  pellmora::log::warn(LOG_TARGET,
                      held ? "the countdown answer failed; saying so in the countdown window"
                           : "the countdown answer did not reach the agent; showing the countdown again",
                      {{"error", failed.text}, {"episode", static_cast<unsigned long long>(answer.notice.episode)}});
  // With nothing held, the answered notice is held again so the user can answer once more; changed
  // tells the shell to act on the dialog in its next pass.
  if (!held) dialog.showing = answer.notice;
  dialog.changed = true;
}

// Unreachable whenever disconnected, whatever the devices say. Otherwise std::max keeps the worst
// reading by Health's order, which the tests show puts OnBattery and Alarm above Online and Online
// above Unknown. Devices without a reading are skipped, so an empty list gives Unknown.
Health Resident::health() const {
  if (!connected) return Health::Unreachable;
  Health worst = Health::Unknown;
  for (const auto& d : devices) {
    if (!d.state) continue;
    worst = std::max(worst, health_of(d.state->status_flags));
  }
  return worst;
}

// Needs the service status for the tick interval and takes the largest age among old readings, so
// one old UPS makes the result old. With a 30 s interval, a reading 90 s old gives none; at 91 s
// it gives 91.
std::optional<std::int64_t> Resident::stale_age(std::int64_t now) const {
  if (!connected || !service_status) return std::nullopt;
  std::optional<std::int64_t> oldest;
  for (const auto& d : devices) {
    if (!d.state) continue;
    const auto age = pellmora_ipc::payload::stale_age(*d.state, service_status->tick_interval_s, now);
    if (age && (!oldest || *age > *oldest)) oldest = age;
  }
  return oldest;
}

Health Resident::health_at(std::int64_t now) const { return stale_age(now) ? Health::Unreachable : health(); }

// Model, then vendor, then the uid; a present but empty model is returned empty, and an unknown
// uid comes back as given.
std::string Resident::device_label(std::string_view device_uid) const {
  const auto found =
      std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.device_uid == device_uid; });
  if (found == devices.end()) return std::string(device_uid);
  if (found->model) return *found->model;
  if (found->vendor) return *found->vendor;
  return found->device_uid;
}

std::string Resident::countdown_device_label() const {
  if (!dialog.showing) return {};
  return device_label(dialog.showing->device_uid);
}

}  // namespace pellmora_tray::state
