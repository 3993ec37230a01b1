// The decision maker of the automatic shutdown: it owns the one Episode, reads
// the current settings at every step, and turns each step into the notice that
// pipe clients see and the outcome recorded for the cloud. At the end of a
// countdown it records the outcome and asks for the power-off (or leaves the
// request to its owner, who makes it off the agent's thread).
//
// Used only by the local loop's task (through the protector), so it needs no
// lock; all operations are synchronous and take `now` in Unix seconds.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <pellmora/async/watch.hpp>
#include <pellmora_ipc/shutdown.hpp>
#include "decide.hpp"
#include "episode.hpp"
#include "halt.hpp"

namespace pellmora_agent::shutdown::supervisor {

using pellmora_ipc::shutdown::ShutdownNotice;
namespace ep = pellmora_agent::shutdown::episode;

// The power-off an expired countdown asks for, when its owner makes the
// request itself (Supervisor::power_off_by_owner).
struct PowerOff {
  std::string reason;
  ShutdownEvent expired;

  bool operator==(const PowerOff&) const = default;
};

// The result of one step that changed something.
struct Report {
  ShutdownNotice notice;
  std::optional<ShutdownEvent> event;  // postponed, ignored, cancelled: recorded by the protector
  std::optional<PowerOff> power_off;   // the request still to make, when its owner makes it

  bool operator==(const Report&) const = default;
};

// "UPS {uid}: low battery, automatic shutdown (pellmora-agent)" and the time-cap forms.
std::string power_off_reason(decide::Cause cause, std::uint32_t max_on_battery_min, std::string_view uid);

// Built field by field by its owner.
struct Supervisor {
  ep::Episode episode;
  pellmora::async::watch::Receiver<decide::ShutdownSettings> settings;
  std::shared_ptr<halt::Halt> halt;
  std::shared_ptr<halt::ShutdownRecorder> recorder;
  // False: an expired countdown's step asks `halt` at once. True: the step
  // records the outcome and leaves the request in Report::power_off, so the
  // owner can make it off its own thread and then call complete_power_off.
  bool power_off_by_owner = false;

  std::optional<Report> observe(std::string_view device_uid, std::uint32_t status_flags, std::int64_t now);
  std::optional<Report> tick(std::int64_t now);
  std::optional<Report> defer(std::uint64_t episode_number, std::int64_t now);
  std::optional<Report> ignore(std::uint64_t episode_number);

  // A user's answer from the pipe: the report of the applied step, or the one
  // sentence that tells the user why nothing was done.
  std::expected<Report, std::string> answer(std::uint64_t episode_number, bool defer, std::int64_t now);

  // What clients are told when they ask: none while idle or on battery.
  std::optional<ShutdownNotice> notice_now() const;
  // Logs what came of a power-off request and records a refusal with its error.
  void complete_power_off(const PowerOff& request, const std::expected<void, std::string>& done);
  // A running countdown's notice for periodic re-broadcast (always phase Counting).
  std::optional<ShutdownNotice> current_notice() const;
  // The armed UPS under the current settings, exactly as configured.
  std::optional<std::string> armed_device() const;

 private:
  std::optional<Report> act(const ep::EpisodeAction& action, std::uint32_t max_on_battery_min, const std::string& uid);
  PowerOff power_off(const ep::EpisodeAction& action, std::uint32_t max_on_battery_min, const std::string& uid);
  std::string step_uid(const decide::ShutdownSettings& s) const;
};

}  // namespace pellmora_agent::shutdown::supervisor
