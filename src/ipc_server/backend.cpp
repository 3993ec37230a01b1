#include "backend.hpp"

#include <algorithm>
#include <limits>

#include <pellmora/json_writer.hpp>
#include "log_target.hpp"
#include <pellmora/log.hpp>

namespace pellmora_agent::ipc_server::backend {
namespace {

template <class T>
async::watch::Sender<T> watch_sender(T initial) {
  // The first receiver goes at once: senders here store with send_replace,
  // which keeps the value also while nobody listens.
  return async::watch::channel<T>(std::move(initial)).first;
}

void redact_members(pellmora::json::Value& object, std::string_view key) {
  if (!object.is_object()) return;
  for (auto& m : object.members) {
    if (m.key != key || m.value.is_null()) continue;
    m.value = pellmora::json::Value{};
    m.value.kind = pellmora::json::Kind::String;
    m.value.text = "[redacted]";
  }
}

}  // namespace

std::string redact_config_text(std::string_view text) {
  auto parsed = pellmora::json::parse(text);
  if (!parsed || !parsed->is_object()) {
    pellmora::log::warn(LOG_TARGET, "configuration text is not a JSON object; serving an empty one");
    return "{}";
  }
  pellmora::json::Value root = std::move(*parsed);
  for (auto& m : root.members) {
    if (m.key != "snmp" || !m.value.is_object()) continue;
    for (auto& t : m.value.members) {
      if (t.key != "targets" || t.value.kind != pellmora::json::Kind::Array) continue;
      for (auto& target : t.value.items) {
        redact_members(target, "community");
        for (auto& tm : target.members) {
          if (tm.key != "v3") continue;
          redact_members(tm.value, "auth_key");
          redact_members(tm.value, "priv_key");
        }
      }
    }
  }
  std::string out;
  pellmora::json::Writer w(out);
  pellmora::json::write_value(w, root);
  return out;
}

SharedState::SharedState(Private)
    : push_tx_(async::broadcast::channel<Push>(PUSH_CAPACITY).first),
      enrolled_tx_(watch_sender<std::optional<std::string>>(std::nullopt)),
      reconfig_tx_(watch_sender<std::uint64_t>(0)),
      shutdown_settings_tx_(watch_sender<ShutdownSettings>(ShutdownSettings{})) {}

std::shared_ptr<SharedState> SharedState::create() { return std::make_shared<SharedState>(Private{}); }

void SharedState::set_config_raw(std::string_view text) {
  owner_.check();
  config_raw_ = redact_config_text(text);
}

void SharedState::set_brand(Brand brand) {
  owner_.check();
  status_text_.reset();
  brand_ = std::move(brand);
  // Without a status the brand reaches clients with the first one published.
  if (service_status_) set_service_status(*service_status_);
}

void SharedState::set_service_status(ServiceStatus status) {
  owner_.check();
  status_text_.reset();
  status.branding = brand_;
  status.shutdown = shutdown_status();
  status.stored_source = status.source_override ? stored_source_ : std::nullopt;
  if (held_reason_ && status.stored_source) status.source_unavailable = held_reason_(*status.stored_source);
  service_status_ = status;
  push_tx_.send(Push{std::move(status)});
}

void SharedState::set_stored_source(std::string_view name) {
  owner_.check();
  if (stored_source_ == name) return;
  stored_source_ = std::string(name);
  // A save that stores a source while an override holds may change no mode,
  // so no new status would say it: store the held one again.
  if (service_status_ && service_status_->source_override) set_service_status(*service_status_);
}

void SharedState::set_held_reason(HeldReason reason) {
  owner_.check();
  held_reason_ = std::move(reason);
}

void SharedState::set_devices(std::vector<DeviceView> views) {
  owner_.check();
  snapshot_text_.reset();
  for (auto& view : views) {
    if (view.state) continue;
    auto held = std::find_if(devices_.begin(), devices_.end(),
                             [&](const DeviceView& d) { return d.device_uid == view.device_uid; });
    if (held != devices_.end()) view.state = held->state;
  }
  devices_ = std::move(views);
}

void SharedState::set_device_state(const std::string& device_uid, DeviceState state) {
  owner_.check();
  auto held =
      std::find_if(devices_.begin(), devices_.end(), [&](const DeviceView& d) { return d.device_uid == device_uid; });
  if (held == devices_.end()) {
    pellmora::log::debug(LOG_TARGET, "ipc: state for unknown device dropped", {{"device_uid", device_uid}});
    return;
  }
  held->state = state;
  snapshot_text_.reset();
  push_tx_.send(Push{Push::Sample{device_uid, std::move(state)}});
}

void SharedState::push_event(const std::string& device_uid, std::uint8_t event_type, std::uint8_t severity,
                             std::int64_t ts) {
  owner_.check();
  push_tx_.send(Push{Push::Event{device_uid, event_type, severity, ts}});
}

void SharedState::push_shutdown(const ShutdownNotice& notice) {
  owner_.check();
  push_tx_.send(Push{notice});
}

void SharedState::set_shutdown_settings(ShutdownSettings settings) {
  owner_.check();
  status_text_.reset();
  shutdown_settings_tx_.send_replace(std::move(settings));
  // The held status carries the summary of the settings it was stored with:
  // store it again, so that clients (and the settings window's shutdown line)
  // see a saved change at once instead of at the next publication.
  if (service_status_) set_service_status(*service_status_);
}

ShutdownStatus SharedState::shutdown_status() const {
  owner_.check();
  auto s = shutdown_settings_tx_.borrow();
  // The supervisor's own test: "on" in a status means a countdown can start.
  if (s.armed()) return ShutdownStatus{true, s.mains_device_id};
  return ShutdownStatus{false, std::nullopt};
}

void SharedState::bump_reconfig() {
  owner_.check();
  reconfig_tx_.send_modify([](std::uint64_t& n) { n = next_generation(n); });
}

void SharedState::publish_enrolled(std::string cloud_url) {
  owner_.check();
  enrolled_tx_.send_replace(std::move(cloud_url));
}

}  // namespace pellmora_agent::ipc_server::backend
