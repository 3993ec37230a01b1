#include "supervisor.hpp"

#include <pellmora/log.hpp>
#include "log_target.hpp"

namespace pellmora_agent::shutdown::supervisor {
namespace {

using ep::ActionKind;
using pellmora_ipc::shutdown::ShutdownCause;
using pellmora_ipc::shutdown::ShutdownPhase;

ShutdownCause wire(decide::Cause c) { return static_cast<ShutdownCause>(static_cast<std::uint8_t>(c)); }

std::optional<ShutdownOutcome> recorded_outcome(ActionKind kind) {
  switch (kind) {
    case ActionKind::Deferred: return ShutdownOutcome::Deferred;
    case ActionKind::Ignored: return ShutdownOutcome::Ignored;
    case ActionKind::Cancelled: return ShutdownOutcome::Cancelled;
    default: return std::nullopt;
  }
}

ShutdownPhase phase_of(ActionKind kind) {
  switch (kind) {
    case ActionKind::Deferred: return ShutdownPhase::Deferred;
    case ActionKind::Ignored: return ShutdownPhase::Ignored;
    case ActionKind::Cancelled: return ShutdownPhase::Cancelled;
    case ActionKind::Expired: return ShutdownPhase::Expired;
    default: return ShutdownPhase::Counting;
  }
}

}  // namespace

std::string power_off_reason(decide::Cause cause, std::uint32_t max_on_battery_min, std::string_view uid) {
  std::string text = "UPS " + std::string(uid) + ": ";
  if (cause == decide::Cause::LowBattery) {
    text += "low battery";
  } else if (max_on_battery_min == 1) {
    text += "1 minute on battery";
  } else {
    text += std::to_string(max_on_battery_min) + " minutes on battery";
  }
  return text + ", automatic shutdown (pellmora-agent)";
}

std::string Supervisor::step_uid(const decide::ShutdownSettings& s) const {
  if (episode.device_uid) return *episode.device_uid;
  return s.mains_device_id.value_or("");
}

std::optional<Report> Supervisor::observe(std::string_view device_uid, std::uint32_t status_flags, std::int64_t now) {
  const auto s = settings.borrow();
  // Taken before the step, so an episode the step ends still names its UPS.
  const std::string uid = episode.device_uid ? *episode.device_uid : std::string(device_uid);
  const auto action = episode.observe(s, {device_uid, status_flags}, now);
  return act(action, s.max_on_battery_min, uid);
}

std::optional<Report> Supervisor::tick(std::int64_t now) {
  const auto s = settings.borrow();
  const std::string uid = step_uid(s);
  return act(episode.tick(s, now), s.max_on_battery_min, uid);
}

std::optional<Report> Supervisor::defer(std::uint64_t episode_number, std::int64_t now) {
  const auto s = settings.borrow();
  const std::string uid = step_uid(s);
  return act(episode.defer(episode_number, s.countdown_s, now), s.max_on_battery_min, uid);
}

std::optional<Report> Supervisor::ignore(std::uint64_t episode_number) {
  const auto s = settings.borrow();
  const std::string uid = step_uid(s);
  return act(episode.ignore(episode_number), s.max_on_battery_min, uid);
}

std::expected<Report, std::string> Supervisor::answer(std::uint64_t episode_number, bool defer_it, std::int64_t now) {
  if (auto refused = episode.refusal(episode_number, defer_it)) {
    return std::unexpected(std::string(ep::refusal_message(*refused, defer_it)));
  }
  auto report = defer_it ? defer(episode_number, now) : ignore(episode_number);
  if (!report) return std::unexpected(std::string(ep::refusal_message(ep::Refusal::NoCountdown, defer_it)));
  return std::move(*report);
}

std::optional<Report> Supervisor::act(const ep::EpisodeAction& action, std::uint32_t max_on_battery_min,
                                      const std::string& uid) {
  if (action.kind == ActionKind::Nothing) return std::nullopt;

  const auto* countdown = std::get_if<ep::state::Countdown>(&episode.state);
  Report report;
  report.notice.episode = action.episode;
  report.notice.phase = phase_of(action.kind);
  report.notice.cause = wire(action.cause);
  report.notice.device_uid = uid;
  const bool runs = action.kind == ActionKind::Started || action.kind == ActionKind::Deferred;
  report.notice.deadline_ts = runs ? action.deadline : 0;
  report.notice.can_defer = !(countdown != nullptr && countdown->deferred);

  if (auto outcome = recorded_outcome(action.kind)) {
    report.event = ShutdownEvent{uid, action.episode, action.cause, *outcome, std::nullopt};
  }
  if (action.kind == ActionKind::Expired) {
    auto request = power_off(action, max_on_battery_min, uid);
    if (power_off_by_owner) {
      report.power_off = std::move(request);
    } else {
      complete_power_off(request, halt->power_off(request.reason));
    }
  }
  return report;
}

PowerOff Supervisor::power_off(const ep::EpisodeAction& action, std::uint32_t max_on_battery_min,
                               const std::string& uid) {
  PowerOff request{power_off_reason(action.cause, max_on_battery_min, uid),
                   ShutdownEvent{uid, action.episode, action.cause, ShutdownOutcome::Expired, std::nullopt}};
  // Recorded first: the machine may go down the moment the request is accepted.
  recorder->record(request.expired);
  return request;
}

void Supervisor::complete_power_off(const PowerOff& request, const std::expected<void, std::string>& done) {
  const auto& e = request.expired;
  if (done) {
    pellmora::log::warn(LOG_TARGET, "shutdown requested from the operating system",
                        {{"uid", e.device_uid}, {"episode", e.episode}, {"cause", decide::cause_name(e.cause)}});
    return;
  }
  pellmora::log::error(LOG_TARGET, "the operating system refused the shutdown request",
                       {{"uid", e.device_uid}, {"episode", e.episode}, {"error", done.error()}});
  ShutdownEvent refused = e;
  refused.error = done.error();
  recorder->record(refused);
}

std::optional<ShutdownNotice> Supervisor::notice_now() const {
  ShutdownNotice n;
  n.episode = episode.counter;
  n.device_uid = episode.device_uid.value_or("");
  if (const auto* c = std::get_if<ep::state::Countdown>(&episode.state)) {
    n.phase = c->deferred ? ShutdownPhase::Deferred : ShutdownPhase::Counting;
    n.cause = wire(c->cause);
    n.deadline_ts = c->deadline;
    n.can_defer = !c->deferred;
    return n;
  }
  const bool ignored = std::holds_alternative<ep::state::Ignored>(episode.state);
  const bool expired = std::holds_alternative<ep::state::Expired>(episode.state);
  if (!ignored && !expired) return std::nullopt;
  n.phase = ignored ? ShutdownPhase::Ignored : ShutdownPhase::Expired;
  n.cause = wire(episode.last_cause.value_or(decide::Cause::TimeCap));
  n.deadline_ts = 0;
  n.can_defer = true;
  return n;
}

std::optional<ShutdownNotice> Supervisor::current_notice() const {
  const auto* c = std::get_if<ep::state::Countdown>(&episode.state);
  if (c == nullptr) return std::nullopt;
  // Always Counting, even after a postponement: can_defer false tells that one apart.
  return ShutdownNotice{episode.counter, ShutdownPhase::Counting,
                        wire(c->cause),  episode.device_uid.value_or(""),
                        c->deadline,     !c->deferred};
}

std::optional<std::string> Supervisor::armed_device() const {
  const auto s = settings.borrow();
  if (!s.armed()) return std::nullopt;
  return s.mains_device_id;
}

}  // namespace pellmora_agent::shutdown::supervisor
