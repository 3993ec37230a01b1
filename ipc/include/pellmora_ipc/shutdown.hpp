// What the three programs say to each other about the automatic shutdown: the
// notice of one episode, the settings summary inside the service status, the
// tray's countdown-window state and the seconds left on a countdown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pellmora/json.hpp>
#include <pellmora/json_writer.hpp>

namespace pellmora_ipc::shutdown {

namespace json = pellmora::json;

enum class ShutdownPhase : std::uint8_t {
  Counting = 1,   // the countdown runs, no postponement used yet
  Deferred = 2,   // the countdown runs after its one postponement
  Ignored = 3,    // a user ignored it: no shutdown for this power failure
  Cancelled = 4,  // ended before the deadline without a shutdown
  Expired = 5,    // the deadline was reached and the power-off started
};

enum class ShutdownCause : std::uint8_t {
  LowBattery = 1,
  TimeCap = 2,
};

std::string_view to_string(ShutdownPhase phase);
std::string_view to_string(ShutdownCause cause);
// Reads the JSON number form; "unknown ShutdownPhase: n" outside 1-5.
json::Read<ShutdownPhase> read_phase(const json::Value& v);
json::Read<ShutdownCause> read_cause(const json::Value& v);

// One shutdown episode as the clients see it.
struct ShutdownNotice {
  std::uint64_t episode = 0;
  ShutdownPhase phase = ShutdownPhase::Counting;
  ShutdownCause cause = ShutdownCause::LowBattery;
  std::string device_uid;
  std::int64_t deadline_ts = 0;  // seconds since the Unix epoch; 0 in a Cancelled notice
  bool can_defer = false;

  bool operator==(const ShutdownNotice&) const = default;

  static json::Read<ShutdownNotice> read(const json::Value& v);
  void write(json::Writer& w) const;
  // The six keys alone, for objects that carry them beside a tag.
  void write_fields(json::Writer& w) const;
};

// The automatic-shutdown summary inside the service status.
struct ShutdownStatus {
  bool enabled = false;
  std::optional<std::string> mains_device_id;

  bool operator==(const ShutdownStatus&) const = default;

  static json::Read<ShutdownStatus> read(const json::Value& v);
  void write(json::Writer& w) const;
};

// Diagnostic text forms, for logs and unexpected answers.
std::string to_string(const ShutdownNotice& notice);
std::string to_string(const ShutdownStatus& status);

// The state a desktop program keeps for its countdown window.
struct ShutdownDialog {
  // The notice the window should show; only ever Counting or Deferred.
  std::optional<ShutdownNotice> showing;
  // Set when a notice of an episode the dialog did not hold just before
  // arrives; the owner clears it once the window is in front or rebuilt.
  bool changed = false;

  // Brings the dialog up to date with the agent's current notice (none when
  // the agent has none); true when the dialog holds a notice afterwards.
  bool sync(const std::optional<ShutdownNotice>& notice);
  // The same for a notice that arrived as a push.
  bool apply(const ShutdownNotice& notice);
  // Forgets the held notice once the user has answered the countdown.
  void answered();
};

// Whole seconds from `now` to `deadline` (both seconds since the epoch), 0 when
// the deadline has passed, capped at the largest 32-bit value.
std::uint32_t countdown_seconds(std::int64_t deadline, std::int64_t now);

}  // namespace pellmora_ipc::shutdown
