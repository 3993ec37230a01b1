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

constexpr std::uint32_t ALARM_FLAGS = 0x3C8;  // replace battery, overload, bypass, output off, fault
constexpr std::uint32_t BATTERY_FLAGS = 0x6;  // on battery, low battery
constexpr std::uint32_t MAINS_FLAG = 0x1;

Health health_of(std::uint32_t flags) {
  if ((flags & ALARM_FLAGS) != 0) return Health::Alarm;
  if ((flags & BATTERY_FLAGS) != 0) return Health::OnBattery;
  if ((flags & MAINS_FLAG) != 0) return Health::Online;
  return Health::Unknown;
}
}  // namespace

std::optional<Alert> Resident::apply(ClientEvent event) {
  return std::visit(
      [&](auto& e) -> std::optional<Alert> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ClientEvent::Connected>) {
          connected = true;
          answer_failure_.reset();
        } else if constexpr (std::is_same_v<E, ClientEvent::Disconnected>) {
          connected = false;
        } else if constexpr (std::is_same_v<E, ClientEvent::Snapshot>) {
          devices = std::move(e.devices);
        } else if constexpr (std::is_same_v<E, ClientEvent::ServiceStatus>) {
          service_status = std::move(e.status);
        } else if constexpr (std::is_same_v<E, ClientEvent::ShutdownNotice>) {
          awaiting_answer_.reset();
          dialog.sync(e.notice);
        } else if constexpr (std::is_same_v<E, ClientEvent::RequestFailed>) {
          if (e.kind == RequestKind::ShutdownAnswer) on_answer_failed(e);
        } else if constexpr (std::is_same_v<E, ClientEvent::Push>) {
          return std::visit(
              [&](auto& p) -> std::optional<Alert> {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, Push::Sample>) {
                  const auto found = std::find_if(devices.begin(), devices.end(),
                                                  [&](const auto& d) { return d.device_uid == p.device_uid; });
                  if (found != devices.end()) found->state = std::move(p.state);
                } else if constexpr (std::is_same_v<P, Push::Event>) {
                  return on_event(p);
                } else if constexpr (std::is_same_v<P, pellmora_ipc::payload::ServiceStatus>) {
                  service_status = std::move(p);
                } else {
                  awaiting_answer_.reset();
                  dialog.apply(p);
                }
                return std::nullopt;
              },
              e.push.kind);
        }
        return std::nullopt;
      },
      event.kind);
}

std::optional<Alert> Resident::on_event(const Push::Event& event) {
  // The agent's own time of the event, not the local clock: a burst that sat
  // in a queue is still judged by when it happened.
  if (!coalescer_.should_notify(event.device_uid, event.event_type, event.ts)) return std::nullopt;
  return notify::message_for(event.event_type, device_label(event.device_uid));
}

void Resident::answered() {
  awaiting_answer_ = dialog.showing;
  answer_failure_.reset();
  dialog.answered();
}

const Resident::AnswerFailure* Resident::answer_failure() const {
  if (!answer_failure_ || !dialog.showing || dialog.showing->episode != answer_failure_->episode) return nullptr;
  return &*answer_failure_;
}

void Resident::on_answer_failed(const ClientEvent::RequestFailed& failed) {
  if (!awaiting_answer_ || dialog.showing) return;
  const bool refused = !failed.unanswered;
  answer_failure_ = AnswerFailure{awaiting_answer_->episode, failed.text, refused,
                                  refused && failed.denied == pellmora_ipc::message::DenyReason::NotPrivileged};
  pellmora::log::warn(
      LOG_TARGET, "the countdown answer did not reach the agent; showing the countdown again",
      {{"error", failed.text}, {"episode", static_cast<unsigned long long>(awaiting_answer_->episode)}});
  dialog.showing = std::move(awaiting_answer_);
  dialog.changed = true;
  awaiting_answer_.reset();
}

Health Resident::health() const {
  if (!connected) return Health::Unreachable;
  Health worst = Health::Unknown;
  for (const auto& d : devices) {
    if (!d.state) continue;
    worst = std::max(worst, health_of(d.state->status_flags));
  }
  return worst;
}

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
