/*
 * Turns agent state, device readings, status bits, event numbers and source settings into the
 * sentences and values the settings window shows. Fixed tables map bits, event numbers and command
 * codes to labels, and small helpers round numbers and pick units. The source-note and notice
 * functions compare three inputs: the stored source, the source name the running agent reports,
 * and any override it names. From these they decide which one the agent actually reads. Several
 * functions build on one another: status_line calls status_text, which calls flag_labels, and
 * connection_summary for a Console falls back to the Link version, which calls disconnect_text.
 */
#include <pellmora_settings/words.hpp>

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <pellmora_ipc/client.hpp>

namespace pellmora_settings::words {

namespace {

// Pairs one status bit with its label; flag_labels tests each entry in array order.
struct FlagLabel {
  std::uint32_t bit;
  std::string_view label;
};
// The most serious conditions first, so a glance at the start of the line is enough.
constexpr FlagLabel FLAG_LABELS[] = {
    {0x200, "Fault"}, {0x4, "Battery low"},  {0x8, "Replace battery"}, {0x40, "Overload"}, {0x2, "On battery"},
    {0x80, "Bypass"}, {0x100, "Output off"}, {0x1, "On mains"},        {0x10, "Charging"}, {0x20, "Discharging"},
};

// Indexed from 1 by event_label: type 1 gives "Switched to battery" and type 10 gives "Overload
// cleared".
constexpr std::string_view EVENT_LABELS[] = {
    "Switched to battery",
    "Back on mains",
    "Battery low",
    "Fault",
    "Replace battery",
    "Battery test result",
    "Communication lost",
    "Communication restored",
    "Overload",
    "Overload cleared",
};

// One decimal unless the tenths digit rounds to 0; NaN shows as one decimal too.
std::string one_decimal_or_whole(double value, std::string_view unit) {
  // The tenths digit is taken from the fraction above the truncated value. For 230.04 the fraction
  // gives 0.4, which rounds to 0, so the result is "230 V". For 230.06 it gives 0.6, which rounds
  // to 1, so the result is "230.1 V". whole(NaN) is 0, so the isnan test is what sends NaN to the
  // one-decimal branch.
  const double truncated = std::trunc(value);
  if (whole((value - truncated) * 10.0) == 0 && !std::isnan(value)) return fmt::format("{} {}", whole(value), unit);
  return fmt::format("{:.1f} {}", value, unit);
}

}  // namespace

// Linear search of COMMANDS; the first entry with a matching code wins, and a code that matches
// none gets the fallback name.
std::string_view command_name(std::uint8_t code) {
  for (const auto& c : COMMANDS) {
    if (c.code == code) return c.name;
  }
  return "Unknown command";
}

std::string_view event_label(std::uint8_t event_type) {
  // The range is checked before subtracting one, so type 0 and any type above the table size both
  // give "Unknown event" instead of indexing outside the array.
  if (event_type >= 1 && event_type <= std::size(EVENT_LABELS)) return EVENT_LABELS[event_type - 1];
  return "Unknown event";
}

std::string_view disconnect_text(pellmora_ipc::client::DisconnectClass cls) {
  using pellmora_ipc::client::DisconnectClass;
  // OtherFailure, and any value outside the listed enumerators, leaves the switch and gets the
  // generic sentence below.
  switch (cls) {
    case DisconnectClass::NotRunning: return "The UPS agent service does not appear to be running on this computer.";
    case DisconnectClass::AccessRefused:
      return "Something on this computer is answering in place of the UPS service. It is not being used, for safety. "
             "Check that the \u201Cpellmora-agent\u201D service is running.";
    case DisconnectClass::GreetingFailed:
      return "The agent refused the connection: check that the agent and this window are the same version.";
    case DisconnectClass::ClosedByAgent: return "The connection to the agent was interrupted.";
    case DisconnectClass::OtherFailure: break;
  }
  return "Cannot communicate with the agent.";
}

std::string_view disconnect_text(const state::Down& down) {
  // Unanswered takes precedence: such a Down shows ACCEPTED_BUT_SILENT whatever its class.
  if (down.unanswered) return ACCEPTED_BUT_SILENT;
  return disconnect_text(down.cls);
}

// Codes follow COMMANDS order, not the order of capabilities. The inner break means a capability
// listed twice still adds its code once, and capabilities that match no token are ignored.
std::vector<std::uint8_t> buttons_for(const std::vector<std::string>& capabilities) {
  std::vector<std::uint8_t> codes;
  for (const auto& c : COMMANDS) {
    for (const auto& cap : capabilities) {
      if (cap == c.token) {
        codes.push_back(c.code);
        break;
      }
    }
  }
  return codes;
}

std::vector<std::string_view> flag_labels(std::uint32_t flags) {
  std::vector<std::string_view> labels;
  // Labels come out in FLAG_LABELS order, not bit order: 0x201 gives "Fault", "On mains". Bits
  // missing from the table, such as 0x400, are dropped.
  for (const auto& f : FLAG_LABELS) {
    if ((flags & f.bit) != 0) labels.push_back(f.label);
  }
  return labels;
}

std::string status_text(std::uint32_t flags) {
  const auto labels = flag_labels(flags);
  // Flags of 0, or flags with only unknown bits set, give MISSING rather than an empty string.
  if (labels.empty()) return std::string(MISSING);
  // For example, 0x12 gives "On battery, Charging".
  return fmt::format("{}", fmt::join(labels, ", "));
}

std::string command_failed(std::uint8_t code, const std::optional<std::string>& text) {
  if (text) return fmt::format("{} failed: {}.", command_name(code), *text);
  return fmt::format("{} failed.", command_name(code));
}

std::string command_succeeded(std::uint8_t code) { return fmt::format("{} succeeded.", command_name(code)); }

std::string connection_summary(const state::Link& link) {
  // Connected is tested first, then Down; any other alternative of the variant reads as
  // connecting.
  if (const auto* live = std::get_if<state::Connected>(&link)) {
    return fmt::format("live (agent {}{})", live->agent_version, live->privileged ? ", privileged session" : "");
  }
  if (const auto* down = std::get_if<state::Down>(&link)) {
    return fmt::format("interrupted \u2014 {}", disconnect_text(*down));
  }
  return "connecting\u2026";
}

std::string connection_summary(const state::Console& console) {
  // not_answering counts only while the link is Connected; when the link is down or connecting,
  // the plain link summary is used instead.
  if (const auto* live = std::get_if<state::Connected>(&console.link); live != nullptr && console.not_answering) {
    return fmt::format("not answering (agent {}): requests run out of time", live->agent_version);
  }
  return connection_summary(console.link);
}

std::string enrolled_with(std::string_view host) { return fmt::format("Enrolled with {}", host); }

std::string_view cloud_answering(bool reachable) {
  return reachable ? "The cloud is answering." : "The cloud is not answering; readings wait in the queue.";
}

bool status_current(const state::Console& console) {
  // True only when connected and answering; cloud_reachable uses this so it does not report a flag
  // from a status that is no longer current.
  return std::holds_alternative<state::Connected>(console.link) && !console.not_answering;
}

std::string_view cloud_reachable(const state::Console& console) {
  // Shows "Not known" when no status has arrived, or when the one held is not current.
  if (!console.status || !status_current(console)) return "Not known";
  return console.status->cloud_reachable ? "Yes" : "No";
}

namespace {

// The source the service status names, as said in a sentence.
std::string_view running_said(std::string_view running) {
  // Any other string, including "unset" and the empty string, reads as "no UPS".
  if (running == "mock") return "the simulated UPSes";
  if (running == "usb") return "USB";
  if (running == "snmp") return "SNMP";
  return "no UPS";
}

// The service status's name of a stored source.
std::string_view status_name(pellmora_ipc::config::SourceChoice source) {
  using pellmora_ipc::config::SourceChoice;
  // Gives the same strings the service status uses, so reads_other_source can compare them
  // directly.
  switch (source) {
    case SourceChoice::Mock: return "mock";
    case SourceChoice::Usb: return "usb";
    case SourceChoice::Snmp: return "snmp";
    case SourceChoice::Unconfigured: return "unset";
  }
  return "unset";
}

}  // namespace

bool reads_other_source(pellmora_ipc::config::SourceChoice stored, std::string_view running) {
  // An empty running name never counts as a mismatch. Stored Usb with running "snmp" gives true;
  // stored Unconfigured with running "unset" gives false.
  return !running.empty() && running != status_name(stored);
}

// The returned flag is false in only two cases: a held override where running matches the stored
// source, and a hand-set mock source the agent reads. Every other note sets it true. nullopt comes
// only when USB or SNMP is stored, no override is named, and running matches or is empty.
std::optional<SourceNote> source_note(pellmora_ipc::config::SourceChoice stored, std::string_view running,
                                      const std::optional<std::string>& held_by) {
  using pellmora_ipc::config::SourceChoice;
  // Inside this branch an override is checked before the running name, and an override reported
  // with "unset" comes first of all, because the agent then reads nothing.
  if (stored == SourceChoice::Unconfigured) {
    // Only an override makes an agent without a stored source read one: the
    // editor says so, as `config show` does, rather than deny what the Status
    // tab shows.
    if (held_by && running == "unset") {
      return SourceNote{fmt::format("No source is stored, and the agent was started with {}: it reads no UPS, "
                                    "whatever is stored below, until the service is started without it.",
                                    *held_by),
                        true};
    }
    if (held_by) {
      return SourceNote{fmt::format("No source is stored. The agent reads {} only because it was started with {}. "
                                    "Choose the source to store below.",
                                    running_said(running), *held_by),
                        true};
    }
    if (running == "mock") {
      return SourceNote{
          "No source is stored. The agent reads the simulated UPSes only because it was started with "
          "--source mock (or UPS_SOURCE=mock). Choose the source to store below.",
          true};
    }
    if (running == "usb" || running == "snmp") {
      return SourceNote{fmt::format("No source is stored. The agent reads {} only because it was started with "
                                    "--source {} (or UPS_SOURCE). Choose the source to store below.",
                                    running_said(running), running),
                        true};
    }
    return SourceNote{"No source configured: the agent is not reading any UPS. Choose one below.", true};
  }
  // Unconfigured returned above, so any stored value here other than Usb or Snmp is described as
  // the hand-set simulator.
  const std::string_view kept = stored == SourceChoice::Usb    ? "USB is stored"
                                : stored == SourceChoice::Snmp ? "SNMP is stored"
                                                               : "The simulated source is stored (set by hand in "
                                                                 "config.json; it is no longer offered here)";
  if (held_by) {
    // Named before anything is chosen: no choice below is read while it holds.
    if (!reads_other_source(stored, running)) {
      return SourceNote{fmt::format("{}, and the agent was also started with {}, which holds over any stored source "
                                    "until the service is started without it.",
                                    kept, *held_by),
                        false};
    }
    return SourceNote{fmt::format("{}, but the agent reads {} instead: it was started with {}, which holds over the "
                                  "stored source until the service is started without it.",
                                  kept, running_said(running), *held_by),
                      true};
  }
  // Reached with no override named, so agreement between stored and running means the agent reads
  // what is stored.
  if (!reads_other_source(stored, running)) {
    if (stored == SourceChoice::Mock) {
      return SourceNote{"Current source: simulated, set by hand in config.json. It is no longer offered here.", false};
    }
    return std::nullopt;
  }
  // The stored configuration names the simulator only when edited by hand:
  // otherwise only an override runs it.
  if (running == "mock") {
    return SourceNote{fmt::format("{}, but the agent reads the simulated UPSes instead: it was started with --source "
                                  "mock (or UPS_SOURCE=mock), which holds over the stored source until it is "
                                  "started without it.",
                                  kept),
                      true};
  }
  // Reached when running differs from the stored source, is not "mock", and no override is named.
  // For example, stored Usb with running "snmp" gives "USB is stored, but the agent reads SNMP
  // instead: ...".
  return SourceNote{fmt::format("{}, but the agent reads {} instead: its command line (--source) or UPS_SOURCE "
                                "overrides the stored source, or a change of source waits for a restart of the "
                                "service.",
                                kept, running_said(running)),
                    true};
}

std::string agent_id(std::string_view id) { return fmt::format("Agent {}", id); }

std::string protection_on(std::string_view ups_label) {
  return fmt::format("Automatic shutdown: on, powered by \u201C{}\u201D.", ups_label);
}

std::string destination_prompt(const pellmora_ipc::connect::ConnectionInfo& info) {
  return fmt::format("You will be connected to {}. Continue?", info.host);
}

std::string cloud_outcome(bool success, const std::optional<std::string>& text) {
  if (text) return fmt::format("Connecting to the cloud: {}", *text);
  return success ? "Connecting to the cloud: connected." : "Connecting to the cloud: could not connect.";
}

std::string source_change_notice(pellmora_ipc::config::SourceChoice stored, pellmora_ipc::config::SourceChoice chosen) {
  using pellmora_ipc::config::SourceChoice;
  // The USB reader owns its device on a thread of its own; only a restart hands it over.
  if (stored == SourceChoice::Usb || chosen == SourceChoice::Usb) {
    // Either side being USB, leaving it or moving to it, calls for a restart.
    return "This change takes effect only when the service is restarted.";
  }
  return "This change takes effect immediately, with no restart.";
}

std::string source_change_notice(pellmora_ipc::config::SourceChoice stored, pellmora_ipc::config::SourceChoice chosen,
                                 std::string_view running, const std::optional<std::string>& held_by) {
  // While an override holds, no save changes what the agent reads, whether
  // it reads the stored source, another one or none.
  if (held_by) {
    return fmt::format(
        "Once saved, this choice is stored, but the agent goes on reading {} while it runs with {}: it reads the "
        "stored source only once the service is started without it.",
        running_said(running), *held_by);
  }
  // An agent that reads no UPS waits for a restart, which the plain notice
  // already names; one that reads another source holds to it.
  if (!reads_other_source(stored, running) || running == "unset") return source_change_notice(stored, chosen);
  return fmt::format(
      "Once saved, this choice is stored, but the agent goes on reading {} until the service is restarted without "
      "--source (or UPS_SOURCE).",
      running_said(running));
}

std::string source_value(const pellmora_ipc::payload::ServiceStatus& status) {
  // With no override, the running source name is shown unchanged.
  if (!status.source_override) return status.source;
  // The agent says when none is stored: then the override holds over nothing.
  if (status.stored_source == "unset") {
    return fmt::format("{}, held by {}; no source is stored", status.source, *status.source_override);
  }
  return fmt::format("{}, held by {} over the stored source", status.source, *status.source_override);
}

std::string shutdown_error(std::uint8_t code) {
  // Codes 1 and 2 have their own messages; any other code, 0 included, gives the on-battery range
  // message.
  switch (code) {
    case 1: return "Choose which UPS powers this computer.";
    case 2: return fmt::format("The countdown must be between {} and {} seconds.", COUNTDOWN_MIN_S, COUNTDOWN_MAX_S);
    default:
      return fmt::format("The cap on minutes running on battery must be between {} and {}.", ON_BATTERY_MIN_MIN,
                         ON_BATTERY_MAX_MIN);
  }
}

// Rounds half away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN gives 0, and infinities or
// values beyond the int64 range saturate at max or min.
std::int64_t whole(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // half away from zero
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double LIMIT = 9223372036854775808.0;
  if (rounded >= LIMIT) return std::numeric_limits<std::int64_t>::max();
  // -2^63 itself is not below the limit; it passes to the cast, which yields int64 min exactly.
  if (rounded < -LIMIT) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

std::string pct(std::optional<double> value) {
  if (!value) return std::string(MISSING);
  // Rounds to a whole percent: 99.5 gives "100%".
  return fmt::format("{}%", whole(*value));
}

std::string volts(std::optional<double> value) {
  if (!value) return std::string(MISSING);
  return one_decimal_or_whole(*value, "V");
}

std::string celsius(std::optional<double> value) {
  if (!value) return std::string(MISSING);
  return one_decimal_or_whole(*value, "\u00B0C");
}

std::string runtime_human(std::optional<std::uint32_t> seconds) {
  if (!seconds) return std::string(MISSING);
  const std::uint32_t s = *seconds;
  // 59 gives "59 s", 125 gives "2 min 5 s", and 3725 gives "1 h 2 min"; the seconds are dropped
  // once the value reaches an hour.
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

std::string since(std::optional<std::int64_t> time, std::int64_t now) {
  if (!time) return "never";
  if (now <= *time) return "just now";  // a time in the future included
  // The true difference of two 64-bit times fits in 64 unsigned bits; unsigned wrap-around yields it exactly.
  const std::uint64_t d = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*time);
  // Differences of up to 4 seconds count as just now; 5 gives "5 s ago", 150 gives "2 min ago" and
  // 7200 gives "2 h ago".
  if (d <= 4) return "just now";
  if (d < 60) return fmt::format("{} s ago", d);
  if (d < 3600) return fmt::format("{} min ago", d / 60);
  return fmt::format("{} h ago", d / 3600);
}

std::string status_line(const pellmora_ipc::payload::DeviceState& state, std::uint64_t tick_interval_s,
                        std::int64_t now) {
  std::string line = "Status: " + status_text(state.status_flags);
  // The "last reading" suffix is added only when stale_age returns true for this state; otherwise
  // only the status labels are shown.
  if (pellmora_ipc::payload::stale_age(state, tick_interval_s, now))
    line += fmt::format(" (last reading {})", since(state.ts, now));
  return line;
}

std::string event_line(const state::EventLine& line, const state::Console& console, std::int64_t now) {
  // Joins the relative time, the console's label for the device and the event label, separated by
  // spaced em dashes.
  return fmt::format("{}  \u2014  {}  \u2014  {}", since(line.ts, now), console.device_label(line.device_uid),
                     event_label(line.event_type));
}

}  // namespace pellmora_settings::words
