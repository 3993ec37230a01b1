// The state machine that follows one power failure of the armed UPS.
//
// Pure data: the caller passes the settings, the reading and the current time
// (Unix seconds) and gets back what happened. The supervisor owns one Episode
// and turns its actions into notices, recorded outcomes and the power-off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cause.hpp"
#include "decide.hpp"

namespace pellmora_agent::shutdown::episode {

using decide::Cause;
using decide::ShutdownSettings;

// The two status flags the automatic shutdown looks at.
inline constexpr std::uint32_t ON_BATTERY = 0x2;
inline constexpr std::uint32_t LOW_BATTERY = 0x4;

namespace state {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct OnBattery {
  std::int64_t since = 0;  // when the episode began
  bool operator==(const OnBattery&) const = default;
};
struct Countdown {
  std::int64_t deadline = 0;
  Cause cause = Cause::TimeCap;
  bool deferred = false;  // the one postponement has been used
  bool operator==(const Countdown&) const = default;
};
struct Ignored {
  bool operator==(const Ignored&) const = default;
};
struct Expired {
  bool operator==(const Expired&) const = default;
};
}  // namespace state

// The five states, numbered 1 to 5 in this order (variant index + 1).
using EpisodeState = std::variant<state::Idle, state::OnBattery, state::Countdown, state::Ignored, state::Expired>;

std::string_view state_name(const EpisodeState& s);

enum class ActionKind : std::uint8_t { Nothing, Started, Deferred, Ignored, Cancelled, Expired };

std::string_view action_name(ActionKind kind);

// What one step did. `episode` and `cause` are set for every kind but Nothing;
// `deadline` only for Started and Deferred.
struct EpisodeAction {
  ActionKind kind = ActionKind::Nothing;
  std::uint64_t episode = 0;
  std::int64_t deadline = 0;
  Cause cause = Cause::TimeCap;

  bool operator==(const EpisodeAction&) const = default;

  static EpisodeAction nothing() { return {}; }
};

// One reading of one UPS: its uid and its status flags.
struct Reading {
  std::string_view device_uid;
  std::uint32_t status_flags = 0;
};

// Why a user's postpone or ignore answer was not applied.
enum class Refusal : std::uint8_t {
  NoCountdown,       // no countdown runs at all
  StaleEpisode,      // the answer names another episode than the current one
  AlreadyPostponed,  // postpone asked a second time in one countdown
};

// One sentence for the user who sent the answer.
std::string_view refusal_message(Refusal refusal, bool defer);

struct Episode {
  std::optional<std::string> device_uid;  // the UPS whose power failure this follows
  EpisodeState state = state::Idle{};
  std::uint64_t counter = 0;        // episodes begun so far; the current one's number
  std::int64_t last_seen = 0;       // latest reading of the armed UPS
  std::optional<Cause> last_cause;  // kept after an ignored or expired countdown

  bool operator==(const Episode&) const = default;

  bool idle() const { return std::holds_alternative<state::Idle>(state); }

  EpisodeAction observe(const ShutdownSettings& settings, Reading reading, std::int64_t now);
  EpisodeAction tick(const ShutdownSettings& settings, std::int64_t now);
  EpisodeAction start_countdown(std::uint32_t countdown_s, std::string_view device_uid, std::int64_t now);

  // A user's answers; both only act on the current episode's countdown.
  EpisodeAction defer(std::uint64_t episode, std::uint32_t countdown_s, std::int64_t now);
  EpisodeAction ignore(std::uint64_t episode);
  // Why defer (or ignore) for this episode number would be refused; none when it would act.
  std::optional<Refusal> refusal(std::uint64_t episode, bool defer) const;

  // The wall clock the instants are read from was set by `seconds` (NTP, a
  // resumed machine): every instant the episode holds moves along, so the
  // time on battery, the time left to a deadline and the time since the last
  // reading stay what they were.
  void shift(std::int64_t seconds);

 private:
  void reset();
  void begin(std::string_view uid);
  EpisodeAction start(Cause cause, std::int64_t deadline);
  // Ends a non-idle episode because the settings no longer protect it.
  EpisodeAction drop();
};

// Saturating signed arithmetic for the episode's instants and durations.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

}  // namespace pellmora_agent::shutdown::episode
