#include <pellmora_settings/state.hpp>

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include <pellmora/clock.hpp>
#include <pellmora_theme/theme.hpp>

namespace pellmora_settings::state {

namespace {

using pellmora_ipc::client::ClientEvent;
using pellmora_ipc::client::RequestKind;
using pellmora_ipc::payload::Push;

void apply_push(Console& console, Push push) {
  std::visit(
      [&](auto& body) {
        using B = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<B, Push::Sample>) {
          // A reading of a UPS the last snapshot did not list waits for the next snapshot.
          auto it = std::ranges::find(console.devices, body.device_uid, &pellmora_ipc::payload::DeviceView::device_uid);
          if (it != console.devices.end()) it->state = std::move(body.state);
        } else if constexpr (std::is_same_v<B, Push::Event>) {
          console.events.push_back(EventLine{std::move(body.device_uid), body.ts, body.event_type});
          while (console.events.size() > MAX_EVENTS) console.events.pop_front();
        } else if constexpr (std::is_same_v<B, pellmora_ipc::payload::ServiceStatus>) {
          // Only an answer clears request_error: a push says nothing about the request that failed.
          console.status = std::move(body);
        }
        // A shutdown notice belongs to the tray's countdown, not to this window.
      },
      push.kind);
}

void apply_failure(Console& console, ClientEvent::RequestFailed failed, std::uint64_t now_s) {
  console.request_error = failed.text;
  console.request_error_kind = failed.kind;
  switch (failed.kind) {
    case RequestKind::Command:
      console.command = CommandOutcome{failed.device_uid.value_or(""), std::move(failed.text), now_s, false,
                                       failed.device_uid ? failed.command_code : std::uint8_t{0}};
      break;
    case RequestKind::Enroll:
      console.enrol_result = ResultRecord{std::move(failed.text), ++console.enrol_count, false};
      break;
    case RequestKind::ConfigView:
      console.view_error = std::move(failed.text);
      console.view_refused = failed.denied == pellmora_ipc::message::DenyReason::NotPrivileged;
      break;
    case RequestKind::SetConfig:
      console.save_result = ResultRecord{std::move(failed.text), ++console.save_count, false, failed.unanswered};
      break;
    case RequestKind::TestSnmp: console.probe_error = ProbeError{std::move(failed.text), ++console.probe_count}; break;
    default: break;
  }
}

}  // namespace

void Console::apply(ClientEvent event) { apply_at(std::move(event), now()); }

void Console::apply_at(ClientEvent event, std::uint64_t now_s) {
  // Every event but an unanswered request shows the agent alive or the link
  // changed; only a live link can be open to a silent agent.
  const auto* failed = std::get_if<ClientEvent::RequestFailed>(&event.kind);
  not_answering = failed != nullptr && failed->unanswered && std::holds_alternative<Connected>(link);
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ClientEvent::Connected>) {
          link = Connected{e.privileged, std::move(e.agent_version)};
        } else if constexpr (std::is_same_v<E, ClientEvent::Disconnected>) {
          // Everything else stays as last known; the pages label it so.
          link = Down{e.cls, std::move(e.text), e.unanswered};
        } else if constexpr (std::is_same_v<E, ClientEvent::Snapshot>) {
          devices = std::move(e.devices);
          request_error.reset();
          request_error_kind.reset();
        } else if constexpr (std::is_same_v<E, ClientEvent::ServiceStatus>) {
          status = std::move(e.status);
          request_error.reset();
          request_error_kind.reset();
        } else if constexpr (std::is_same_v<E, ClientEvent::Push>) {
          apply_push(*this, std::move(e.push));
        } else if constexpr (std::is_same_v<E, ClientEvent::RequestFailed>) {
          apply_failure(*this, std::move(e), now_s);
        } else if constexpr (std::is_same_v<E, ClientEvent::CommandDone>) {
          command = CommandOutcome{std::move(e.device_uid), std::nullopt, now_s, true, e.code};
        } else if constexpr (std::is_same_v<E, ClientEvent::Enrolled>) {
          enrol_result = ResultRecord{std::move(e.warning), ++enrol_count, true};
        } else if constexpr (std::is_same_v<E, ClientEvent::ConfigView>) {
          view = std::move(e.view);
          ++view_count;
          view_error.reset();
          view_refused = false;
        } else if constexpr (std::is_same_v<E, ClientEvent::ConfigSaved>) {
          save_result = ResultRecord{std::move(e.warning), ++save_count, true};
        } else if constexpr (std::is_same_v<E, ClientEvent::SnmpProbe>) {
          probe = ProbeReport{std::move(e.host), e.port, std::move(e.result), ++probe_count};
        }
        // The answer to a shutdown-notice read is the tray's business.
      },
      event.kind);
}

std::string Console::device_label(std::string_view uid) const {
  auto it = std::ranges::find(devices, uid, &pellmora_ipc::payload::DeviceView::device_uid);
  if (it == devices.end()) return std::string(uid);
  // A present but empty model still wins: it is what the agent reported.
  if (it->model) return *it->model;
  if (it->vendor) return *it->vendor;
  return it->device_uid;
}

std::string Console::product_name() const { return pellmora_theme::product_name(status); }

std::uint64_t Console::probe_seq_now() const {
  const std::uint64_t report = probe ? probe->seq : 0;
  if (probe_error && probe_error->seq > report) return probe_error->seq;
  return report;
}

Protection protection_of(const std::optional<pellmora_ipc::payload::ServiceStatus>& status) {
  if (!status || !status->shutdown) return {Protection::Unknown{}};
  const auto& block = *status->shutdown;
  if (block.enabled && block.mains_device_id && !block.mains_device_id->empty()) {
    return {Protection::On{*block.mains_device_id}};
  }
  return {Protection::Off{}};
}

bool command_outcome_visible(const CommandOutcome& outcome, std::uint64_t now_s) {
  // Unsigned on purpose: an outcome from the future wraps to a huge age.
  return now_s - outcome.time < COMMAND_OUTCOME_SECONDS;
}

std::uint64_t now() {
  const std::int64_t seconds = pellmora::Clock().unix_seconds();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace pellmora_settings::state
