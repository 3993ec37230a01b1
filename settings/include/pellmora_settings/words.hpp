// The settings window's fixed texts that carry meaning, and the formatters
// that turn readings and times into display text. Pages and dialogs use these
// and never spell the texts themselves. Every function is pure and total.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pellmora_ipc/config.hpp>
#include <pellmora_ipc/connect.hpp>
#include "state.hpp"

namespace pellmora_settings::words {

// What a formatter shows for a missing value.
inline constexpr std::string_view MISSING = "\u2014";

// The bounds the shutdown-block messages quote; the agent enforces the same ones.
inline constexpr std::uint32_t COUNTDOWN_MIN_S = 10;
inline constexpr std::uint32_t COUNTDOWN_MAX_S = 300;
inline constexpr std::uint32_t ON_BATTERY_MIN_MIN = 1;
inline constexpr std::uint32_t ON_BATTERY_MAX_MIN = 120;

struct UpsCommand {
  std::uint8_t code;
  std::string_view token;  // as a device's capabilities list carries it
  std::string_view name;
};
// In the order the cards show their buttons.
inline constexpr UpsCommand COMMANDS[] = {
    {1, "beeper_enable", "Enable beeper"},
    {2, "beeper_disable", "Disable beeper"},
    {3, "beeper_mute", "Mute beeper"},
    {4, "battery_test_quick", "Quick battery test"},
    {5, "battery_test_deep", "Deep battery test"},
    {6, "battery_test_cancel", "Cancel battery test"},
};

// The Status page while the agent does not answer and nothing of it is
// known yet: no "last known values", and how to start it when it is not running.
inline constexpr std::string_view NOT_ANSWERING = "The UPS service is not answering.";
inline constexpr std::string_view HOW_TO_START = "Start it with \u201Csudo pellmora-agent service start\u201D.";

// "Unknown command" for a code outside the table.
std::string_view command_name(std::uint8_t code);
// "Unknown event" for a type outside 1 to 10.
std::string_view event_label(std::uint8_t event_type);
// What the window says about a lost or refused connection; "Cannot
// communicate with the agent." for every other failure.
std::string_view disconnect_text(pellmora_ipc::client::DisconnectClass cls);
// The same for a link that is down: an agent that took the connection but
// never greeted it is said not to answer, whatever the class.
std::string_view disconnect_text(const state::Down& down);
inline constexpr std::string_view ACCEPTED_BUT_SILENT =
    "The agent accepted the connection but is not answering: it may be stopped or overloaded.";

// The command codes whose token is exactly one of the capabilities, in table order.
std::vector<std::uint8_t> buttons_for(const std::vector<std::string>& capabilities);
// The labels of the set bits, in display order (most serious first, not bit order).
std::vector<std::string_view> flag_labels(std::uint32_t flags);
std::string status_text(std::uint32_t flags);
// A device card's status line: "Status: " and the status text; a reading
// older than three sampling intervals (the service status's interval, 0 when
// unknown) at `now` adds its age: "Status: On mains (last reading 2 min ago)".
std::string status_line(const pellmora_ipc::payload::DeviceState& state, std::uint64_t tick_interval_s,
                        std::int64_t now);

std::string command_failed(std::uint8_t code, const std::optional<std::string>& text);
std::string command_succeeded(std::uint8_t code);
std::string connection_summary(const state::Link& link);
// The same for the console: a live link to an agent whose requests run out
// of time is not called live.
std::string connection_summary(const state::Console& console);
// The Status page's detail under its banner while the link is open but the
// agent does not answer.
inline constexpr std::string_view OPEN_BUT_SILENT =
    "The connection to the agent is open, but its answers no longer arrive in time.";
// The Configuration header: the cloud the agent is enrolled with, and below
// it whether that cloud answers now (the status's cloud_reachable).
std::string enrolled_with(std::string_view host);
std::string_view cloud_answering(bool reachable);
// The same line while the agent does not answer: its last status no longer
// tells whether the cloud answers.
inline constexpr std::string_view CLOUD_UNKNOWN =
    "Whether the cloud is answering is not known while the agent is not answering.";
// Whether the last status still tells what the agent sees now: only while
// the link is live and the agent answers its requests.
bool status_current(const state::Console& console);
// The Diagnostics card's "Cloud reachable": "Yes" or "No" from the status
// while it is current, "Not known" otherwise, as the header says.
std::string_view cloud_reachable(const state::Console& console);
std::string agent_id(std::string_view id);
std::string protection_on(std::string_view ups_label);
std::string destination_prompt(const pellmora_ipc::connect::ConnectionInfo& info);
// An enrolment's outcome shown away from its closed dialog, named as the
// cloud connection's; a success without a message of its own says so.
std::string cloud_outcome(bool success, const std::optional<std::string>& text);
// The editor's note on the source, said above the choices: on a stored
// source the window does not offer, and whenever the agent reads another
// source than the stored one, as `config show` says it. `running` is the
// source the agent reads now (the service status's, empty while none is
// known), which an override (--source, UPS_SOURCE) may hold over the stored
// one.
struct SourceNote {
  std::string text;
  bool warning = false;  // amber: the stored configuration reads no UPS
};
// `held_by` is what holds the running source over the stored one, as the
// agent was given it ("UPS_SOURCE=unset", "--source snmp"; the service
// status's source_override): while it holds, a stored choice is not read.
std::optional<SourceNote> source_note(pellmora_ipc::config::SourceChoice stored, std::string_view running,
                                      const std::optional<std::string>& held_by = std::nullopt);
// Whether the agent reads another source than the stored one: an override
// holds, or a change of source waits for a restart of the service.
bool reads_other_source(pellmora_ipc::config::SourceChoice stored, std::string_view running);
std::string source_change_notice(pellmora_ipc::config::SourceChoice stored, pellmora_ipc::config::SourceChoice chosen);
// The same, said of what the agent does while it reads `running`: while it
// reads another source than the stored one, a saved choice does not change
// what it reads until the service is restarted without the override.
std::string source_change_notice(pellmora_ipc::config::SourceChoice stored, pellmora_ipc::config::SourceChoice chosen,
                                 std::string_view running, const std::optional<std::string>& held_by = std::nullopt);
// The Diagnostics card's source: the one the agent reads, and what holds it
// over the stored one while an override does ("unset, held by UPS_SOURCE=unset
// over the stored source"), or that none is stored when the agent says so.
std::string source_value(const pellmora_ipc::payload::ServiceStatus& status);
std::string shutdown_error(std::uint8_t code);

// Rounded half away from zero; saturates at the ends of the range, 0 for NaN.
std::int64_t whole(double value);
std::string pct(std::optional<double> value);
std::string volts(std::optional<double> value);
std::string celsius(std::optional<double> value);
std::string runtime_human(std::optional<std::uint32_t> seconds);
std::string since(std::optional<std::int64_t> time, std::int64_t now);
// "<age>  —  <device>  —  <event>" for the Diagnostics card.
std::string event_line(const state::EventLine& line, const state::Console& console, std::int64_t now);

}  // namespace pellmora_settings::words
