#include "episode.hpp"

#include <limits>

namespace pellmora_agent::shutdown::episode {
namespace {

std::int64_t cap_seconds(const ShutdownSettings& s) { return static_cast<std::int64_t>(s.max_on_battery_min) * 60; }

// Only exact, untrimmed equality counts: a uid with a stray blank names no UPS.
bool names(const ShutdownSettings& s, std::string_view uid) { return s.mains_device_id && *s.mains_device_id == uid; }

}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::string_view state_name(const EpisodeState& s) {
  static constexpr std::string_view NAMES[] = {"Idle", "OnBattery", "Countdown", "Ignored", "Expired"};
  return NAMES[s.index()];
}

std::string_view action_name(ActionKind kind) {
  switch (kind) {
    case ActionKind::Nothing: return "Nothing";
    case ActionKind::Started: return "Started";
    case ActionKind::Deferred: return "Deferred";
    case ActionKind::Ignored: return "Ignored";
    case ActionKind::Cancelled: return "Cancelled";
    case ActionKind::Expired: return "Expired";
  }
  return "?";
}

std::string_view refusal_message(Refusal refusal, bool defer) {
  switch (refusal) {
    case Refusal::NoCountdown:
      return defer ? "No shutdown is running that could be postponed."
                   : "No shutdown is running that could be ignored.";
    case Refusal::StaleEpisode: return "That shutdown countdown is over; answer the one that is running now.";
    case Refusal::AlreadyPostponed:
      return "This shutdown has already been postponed once and cannot be postponed again.";
  }
  return "The answer was not applied.";
}

void Episode::reset() {
  device_uid.reset();
  state = state::Idle{};
  last_seen = 0;
  last_cause.reset();
}

void Episode::begin(std::string_view uid) {
  ++counter;
  device_uid = std::string(uid);
}

EpisodeAction Episode::start(Cause cause, std::int64_t deadline) {
  state = state::Countdown{deadline, cause, false};
  last_cause = cause;
  return {ActionKind::Started, counter, deadline, cause};
}

EpisodeAction Episode::drop() {
  EpisodeAction action;
  if (const auto* c = std::get_if<state::Countdown>(&state)) action = {ActionKind::Cancelled, counter, 0, c->cause};
  reset();
  return action;
}

EpisodeAction Episode::observe(const ShutdownSettings& settings, Reading reading, std::int64_t now) {
  if (!settings.armed()) return idle() ? EpisodeAction::nothing() : drop();
  // Other UPSes never touch the episode; the settings' id decides, not the episode's.
  if (!names(settings, reading.device_uid)) return EpisodeAction::nothing();

  const bool on_battery = (reading.status_flags & ON_BATTERY) != 0;
  const bool low = (reading.status_flags & LOW_BATTERY) != 0;

  if (!on_battery) {  // on mains, whatever the low-battery flag says
    last_seen = now;
    if (idle()) return EpisodeAction::nothing();
    return drop();
  }

  last_seen = now;
  if (idle()) {
    begin(reading.device_uid);
    if (low) return start(Cause::LowBattery, saturating_add(now, settings.countdown_s));
    state = state::OnBattery{now};
    return EpisodeAction::nothing();
  }
  if (const auto* on = std::get_if<state::OnBattery>(&state)) {
    if (low) return start(Cause::LowBattery, saturating_add(now, settings.countdown_s));
    if (saturating_sub(now, on->since) >= cap_seconds(settings))
      return start(Cause::TimeCap, saturating_add(now, settings.countdown_s));
  }
  // A countdown already running keeps its cause and deadline, even on a low-battery reading.
  return EpisodeAction::nothing();
}

EpisodeAction Episode::tick(const ShutdownSettings& settings, std::int64_t now) {
  if (!device_uid || !settings.armed() || !names(settings, *device_uid)) {
    return idle() ? EpisodeAction::nothing() : drop();
  }
  if (const auto* on = std::get_if<state::OnBattery>(&state)) {
    if (saturating_sub(now, on->since) >= cap_seconds(settings)) {
      const std::string uid = *device_uid;
      return start_countdown(settings.countdown_s, uid, now);
    }
    return EpisodeAction::nothing();
  }
  if (const auto* c = std::get_if<state::Countdown>(&state)) {
    if (now < c->deadline) return EpisodeAction::nothing();
    const Cause cause = c->cause;
    state = state::Expired{};
    return {ActionKind::Expired, counter, 0, cause};
  }
  if (std::holds_alternative<state::Ignored>(state) || std::holds_alternative<state::Expired>(state)) {
    // Forgotten once the armed UPS has stopped reporting on battery for the cap.
    if (saturating_sub(now, last_seen) >= cap_seconds(settings)) reset();
  }
  return EpisodeAction::nothing();
}

EpisodeAction Episode::start_countdown(std::uint32_t countdown_s, std::string_view uid, std::int64_t now) {
  if (idle()) begin(uid);
  return start(Cause::TimeCap, saturating_add(now, countdown_s));
}

std::optional<Refusal> Episode::refusal(std::uint64_t episode, bool defer) const {
  const auto* c = std::get_if<state::Countdown>(&state);
  if (episode != counter) return c != nullptr ? Refusal::StaleEpisode : Refusal::NoCountdown;
  if (c == nullptr) return Refusal::NoCountdown;
  if (defer && c->deferred) return Refusal::AlreadyPostponed;
  return std::nullopt;
}

EpisodeAction Episode::defer(std::uint64_t episode, std::uint32_t countdown_s, std::int64_t now) {
  if (refusal(episode, true)) return EpisodeAction::nothing();
  auto& c = std::get<state::Countdown>(state);
  // Counted from the answer, not from the old deadline.
  c.deadline = saturating_add(now, countdown_s);
  c.deferred = true;
  return {ActionKind::Deferred, counter, c.deadline, c.cause};
}

void Episode::shift(std::int64_t seconds) {
  if (idle()) return;  // an idle episode holds no instant that is read again
  last_seen = saturating_add(last_seen, seconds);
  if (auto* on = std::get_if<state::OnBattery>(&state)) on->since = saturating_add(on->since, seconds);
  if (auto* c = std::get_if<state::Countdown>(&state)) c->deadline = saturating_add(c->deadline, seconds);
}

EpisodeAction Episode::ignore(std::uint64_t episode) {
  if (refusal(episode, false)) return EpisodeAction::nothing();
  const Cause cause = std::get<state::Countdown>(state).cause;
  state = state::Ignored{};
  return {ActionKind::Ignored, counter, 0, cause};
}

}  // namespace pellmora_agent::shutdown::episode
