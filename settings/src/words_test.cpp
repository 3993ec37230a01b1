/*
 * Pins the user-facing wording that the settings window builds from agent data by calling the
 * words functions with fixed inputs and comparing whole strings. Most tests are tables of rows run
 * in a loop, and each row's name or inputs are streamed into the failure message so a failing case
 * can be told apart. Some tests first drive a state::Console through a sequence of client events
 * with apply_at and then read the summary it leads to. Those tests also pin how that console keeps
 * or drops what it learned. The source tests cover the ways the stored choice, the source the
 * agent runs and an override naming it can disagree.
 */
#include <pellmora_settings/words.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pellmora_settings::words {
namespace {

using pellmora_ipc::config::SourceChoice;

// Each capability string maps to one command code from 1 to 6. The result comes out sorted by
// code, with unknown strings dropped, exact letter case required and duplicates merged, so the
// first row gives {3, 4} although mute is listed first.
TEST(Words, CommandsAndTheirButtons) {
  struct Row {
    const char* name;
    std::vector<std::string> capabilities;
    std::vector<std::uint8_t> codes;
  };
  const std::vector<Row> rows = {
      {"table order, unknown token ignored", {"beeper_mute", "battery_test_quick", "x"}, {3, 4}},
      {"order of the capabilities does not matter", {"battery_test_cancel", "beeper_enable"}, {1, 6}},
      {"letter case must match", {"Beeper_Mute", "BATTERY_TEST_DEEP"}, {}},
      {"duplicates give one button", {"beeper_disable", "beeper_disable"}, {2}},
      {"all six",
       {"beeper_enable", "beeper_disable", "beeper_mute", "battery_test_quick", "battery_test_deep",
        "battery_test_cancel"},
       {1, 2, 3, 4, 5, 6}},
      {"none", {}, {}},
  };
  // The comparison is of whole vectors, order included; streaming r.name only labels the failing
  // row.
  for (const auto& r : rows) EXPECT_EQ(buttons_for(r.capabilities), r.codes) << r.name;

  // Success and failure sentences share one label per code: code 1 reads "Enable beeper", 4 "Quick
  // battery test" and 5 "Deep battery test".
  EXPECT_EQ(command_succeeded(1), "Enable beeper succeeded.");
  // A reason, when given, is appended after a colon and before the final period; without one the
  // sentence ends right after "failed".
  EXPECT_EQ(command_failed(4, "device busy"), "Quick battery test failed: device busy.");
  EXPECT_EQ(command_failed(5, std::nullopt), "Deep battery test failed.");
  // Codes outside 1 to 6, here 9 and 0, fall back to "Unknown command" and still carry a reason
  // when one is given.
  EXPECT_EQ(command_failed(9, std::nullopt), "Unknown command failed.");
  EXPECT_EQ(command_failed(0, "lost"), "Unknown command failed: lost.");
}

// The text follows a fixed display order, not bit order: 0x3 sets 0x1 (On mains) and 0x2 (On
// battery), yet it reads "On battery, On mains".
TEST(Words, StatusFlagsInDisplayOrder) {
  struct Row {
    std::uint32_t flags;
    const char* text;
  };
  // Bits above the ten named by 0x3FF are ignored, so 0x400 with the top bit gives the em dash
  // just as 0 does, and 0x1000 adds nothing in the last row.
  const std::vector<Row> rows = {
      {0x3, "On battery, On mains"},
      {0x0, "\u2014"},
      {0x400 | 0x8000'0000, "\u2014"},
      {0x1 | 0x10, "On mains, Charging"},
      {0x3FF,
       "Fault, Battery low, Replace battery, Overload, On battery, Bypass, Output off, On mains, Charging, "
       "Discharging"},
      {0x2 | 0x4 | 0x20 | 0x1000, "Battery low, On battery, Discharging"},
  };
  for (const auto& r : rows) EXPECT_EQ(status_text(r.flags), r.text) << std::hex << r.flags;
}

// A reading older than allowed gets its age appended in parentheses; the rows put that edge just
// past three reporting intervals.
TEST(Words, StatusLineTellsTheAgeOfAnOldReading) {
  // A fixed clock keeps the ages exact, since each reading's timestamp is set to NOW minus the
  // row's age.
  constexpr std::int64_t NOW = 1'700'000'000;
  struct Row {
    std::int64_t age;
    std::uint64_t interval;
    const char* text;
  };
  // With a 30 s interval, 90 s is still fresh and 91 s is not. 162 s prints "2 min" because only
  // whole minutes are shown, and 31 s with a 10 s interval stays in seconds because it is under a
  // minute. A zero interval, or a reading stamped in the future, never gets an age.
  const std::vector<Row> rows = {
      {90, 30, "Status: On mains"},
      {91, 30, "Status: On mains (last reading 1 min ago)"},
      {162, 30, "Status: On mains (last reading 2 min ago)"},
      {31, 10, "Status: On mains (last reading 31 s ago)"},
      {7300, 0, "Status: On mains"},  // no interval known
      {-60, 30, "Status: On mains"},
  };
  for (const auto& r : rows) {
    pellmora_ipc::payload::DeviceState s;
    s.ts = NOW - r.age;
    // Flag 0x1 alone reads "On mains", so every expected line starts the same way and only the
    // suffix varies.
    s.status_flags = 0x1;
    EXPECT_EQ(status_line(s, r.interval, NOW), r.text) << r.age << " " << r.interval;
  }
}

// Event codes 1 to 10 have labels; 0 and 11 fall outside that range and read "Unknown event".
TEST(Words, EventLabelsAndConnectionSummaries) {
  EXPECT_EQ(event_label(1), "Switched to battery");
  EXPECT_EQ(event_label(8), "Communication restored");
  EXPECT_EQ(event_label(10), "Overload cleared");
  EXPECT_EQ(event_label(0), "Unknown event");
  EXPECT_EQ(event_label(11), "Unknown event");

  EXPECT_EQ(connection_summary(state::Connecting{}), "connecting\u2026");
  // The boolean decides whether "privileged session" follows the agent version in the parentheses.
  EXPECT_EQ(connection_summary(state::Connected{true, "0.5.3"}), "live (agent 0.5.3, privileged session)");
  EXPECT_EQ(connection_summary(state::Connected{false, "0.5.3"}), "live (agent 0.5.3)");
  // For a Down state the text comes from the disconnect class alone; the message in the second
  // field does not appear in the summary.
  EXPECT_EQ(
      connection_summary(state::Down{pellmora_ipc::client::DisconnectClass::NotRunning, "whatever the socket said"}),
      "interrupted \u2014 The UPS agent service does not appear to be running on this computer.");
  EXPECT_EQ(connection_summary(state::Down{pellmora_ipc::client::DisconnectClass::AccessRefused, ""}),
            "interrupted \u2014 Something on this computer is answering in place of the UPS service. It is not being "
            "used, for safety. Check that the \u201Cpellmora-agent\u201D service is running.");
  // disconnect_text gives the sentence that connection_summary puts after "interrupted —", shown
  // here for the classes not covered above.
  EXPECT_EQ(disconnect_text(pellmora_ipc::client::DisconnectClass::GreetingFailed),
            "The agent refused the connection: check that the agent and this window are the same version.");
  EXPECT_EQ(disconnect_text(pellmora_ipc::client::DisconnectClass::ClosedByAgent),
            "The connection to the agent was interrupted.");
  EXPECT_EQ(disconnect_text(pellmora_ipc::client::DisconnectClass::OtherFailure), "Cannot communicate with the agent.");
}

// What the window says of the link and of the cloud, from the events the
// session client reports: an agent that never greets, or stops answering
// once connected, is said not to answer, and what its last status said of
// the cloud is no longer told as "Yes" or "No".
TEST(Words, AnAgentThatDoesNotAnswerIsSaidSoAndItsCloudIsNotKnown) {
  using pellmora_ipc::client::ClientEvent;
  using pellmora_ipc::client::DisconnectClass;
  using pellmora_ipc::client::RequestKind;
  // These two statuses differ only in cloud_reachable, so each case can show "Yes" or "No"
  // depending on the last status applied.
  pellmora_ipc::payload::ServiceStatus reachable;
  reachable.agent_version = "0.5.3";
  reachable.cloud_reachable = true;
  pellmora_ipc::payload::ServiceStatus unreachable = reachable;
  unreachable.cloud_reachable = false;
  const ClientEvent connected{ClientEvent::Connected{true, "0.5.3"}};
  // In the cases below, this failed ServiceStatus request turns a live link into "not answering"
  // and hides what the last status said of the cloud, until a later status arrives.
  const ClientEvent timed_out{
      ClientEvent::RequestFailed{RequestKind::ServiceStatus, std::nullopt, "no answer", 0, std::nullopt, true}};
  // This OtherFailure disconnect carries NO_WELCOME_IN_TIME as its text. Its summary is the
  // ACCEPTED_BUT_SILENT sentence, not the OtherFailure one from disconnect_text.
  const ClientEvent never_greeted{ClientEvent::Disconnected{
      DisconnectClass::OtherFailure, std::string(pellmora_ipc::client::NO_WELCOME_IN_TIME), false, true}};
  // The summary expected for an agent that never greets: the usual "interrupted —" prefix followed
  // by ACCEPTED_BUT_SILENT.
  const std::string silent = fmt::format("interrupted \u2014 {}", ACCEPTED_BUT_SILENT);
  struct Case {
    const char* name;
    std::vector<ClientEvent> events;
    std::string connection;
    std::string_view cloud;  // empty: no status, no row
  };
  // A status seen before a disconnect stays in the console, so the cloud reads "Not known" rather
  // than having no row. A disconnect before any status leaves no status at all. A fresh
  // ServiceStatus after the failed request restores both "live" and "Yes". On GreetingFailed, the
  // agent's own text is not shown; only the class sentence is.
  const std::vector<Case> cases = {
      {"live, the cloud answers",
       {connected, {ClientEvent::ServiceStatus{reachable}}},
       "live (agent 0.5.3, privileged session)",
       "Yes"},
      {"live, the cloud does not",
       {connected, {ClientEvent::ServiceStatus{unreachable}}},
       "live (agent 0.5.3, privileged session)",
       "No"},
      {"requests run out of time",
       {connected, {ClientEvent::ServiceStatus{reachable}}, timed_out},
       "not answering (agent 0.5.3): requests run out of time",
       "Not known"},
      {"the same with a cloud that did not answer",
       {connected, {ClientEvent::ServiceStatus{unreachable}}, timed_out},
       "not answering (agent 0.5.3): requests run out of time",
       "Not known"},
      {"opened on a stopped agent", {never_greeted}, silent, ""},
      {"stopped, then reconnected to it",
       {connected,
        {ClientEvent::ServiceStatus{reachable}},
        {ClientEvent::Disconnected{DisconnectClass::ClosedByAgent, "closed"}},
        never_greeted},
       silent,
       "Not known"},
      {"the link lost",
       {connected,
        {ClientEvent::ServiceStatus{reachable}},
        {ClientEvent::Disconnected{DisconnectClass::NotRunning, "gone"}}},
       "interrupted \u2014 The UPS agent service does not appear to be running on this computer.",
       "Not known"},
      {"another version still refuses",
       {{ClientEvent::Disconnected{DisconnectClass::GreetingFailed, "versione di protocollo non compatibile"}}},
       "interrupted \u2014 The agent refused the connection: check that the agent and this window are the same "
       "version.",
       ""},
      {"answering again",
       {connected, {ClientEvent::ServiceStatus{reachable}}, timed_out, {ClientEvent::ServiceStatus{reachable}}},
       "live (agent 0.5.3, privileged session)",
       "Yes"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh console, so no state leaks between cases.
    state::Console console;
    // Every event is applied with the same timestamp, so nothing here depends on time passing
    // between events.
    for (const auto& e : c.events) console.apply_at(e, 1'700'000'000);
    EXPECT_EQ(connection_summary(console), c.connection) << c.name;
    // cloud_reachable is only called when the console holds a status; otherwise the empty string
    // matches the cases that expect no row.
    EXPECT_EQ(console.status ? cloud_reachable(console) : "", c.cloud) << c.name;
  }
}

TEST(Words, FixedSentences) {
  // These sentences embed their argument verbatim; protection_on also wraps the UPS name in curly
  // quotes.
  EXPECT_EQ(enrolled_with("cloud.example.com:8443"), "Enrolled with cloud.example.com:8443");
  EXPECT_EQ(cloud_answering(true), "The cloud is answering.");
  EXPECT_EQ(cloud_answering(false), "The cloud is not answering; readings wait in the queue.");
  EXPECT_EQ(agent_id("ag_01"), "Agent ag_01");
  EXPECT_EQ(protection_on("Back-UPS"), "Automatic shutdown: on, powered by \u201CBack-UPS\u201D.");
  // Only the third field, the host, reaches the prompt; the URL and code in the first two fields
  // are not shown.
  EXPECT_EQ(destination_prompt({"https://cloud.example.com/x", "ABC123", "cloud.example.com"}),
            "You will be connected to cloud.example.com. Continue?");
  // The prompt takes the host from a string the dialog decoded, not from what was typed.
  auto decoded =
      pellmora_ipc::connect::decode(pellmora_ipc::connect::encode("https://ups.example.org:9443/api", "K7Q2"));
  // ASSERT stops the test here, so the dereference below never runs on an empty result.
  ASSERT_TRUE(decoded.has_value());
  // After the encode and decode round trip, the host keeps its port 9443, while the URL's scheme
  // and path are not part of it.
  EXPECT_EQ(destination_prompt(*decoded), "You will be connected to ups.example.org:9443. Continue?");

  // Codes 1, 2 and 3 name the failing field with its allowed range; code 0 gets the same sentence
  // as code 3.
  EXPECT_EQ(shutdown_error(1), "Choose which UPS powers this computer.");
  EXPECT_EQ(shutdown_error(2), "The countdown must be between 10 and 300 seconds.");
  EXPECT_EQ(shutdown_error(3), "The cap on minutes running on battery must be between 1 and 120.");
  EXPECT_EQ(shutdown_error(0), shutdown_error(3));
}

// The editor's note never denies what the agent reads: an override that
// runs a source the configuration does not store is named, as `config show`
// names it.
TEST(Words, TheSourceNoteSaysWhatTheAgentReadsAndWhy) {
  using pellmora_ipc::config::SourceChoice;
  struct Case {
    SourceChoice stored;
    std::string_view running;
    std::optional<std::string_view> starts;  // none: no note
    bool warning;
  };
  // No note appears when stored and running agree on USB or when no source is reported yet. A
  // stored mock source read as mock gets a plain note. An unset source and every disagreement give
  // a warning.
  const Case cases[] = {
      {SourceChoice::Usb, "usb", std::nullopt, false},
      {SourceChoice::Mock, "mock", "Current source: simulated, set by hand in config.json.", false},
      {SourceChoice::Unconfigured, "unset", "No source configured: the agent is not reading any UPS. Choose one below.",
       true},
      {SourceChoice::Unconfigured, "mock",
       "No source is stored. The agent reads the simulated UPSes only because it was started with --source mock", true},
      {SourceChoice::Unconfigured, "usb",
       "No source is stored. The agent reads USB only because it was started with "
       "--source usb",
       true},
      // Whatever is stored, an override that holds over it is named.
      {SourceChoice::Snmp, "mock",
       "SNMP is stored, but the agent reads the simulated UPSes instead: it was started with --source mock (or "
       "UPS_SOURCE=mock), which holds over the stored source until it is started without it.",
       true},
      {SourceChoice::Usb, "snmp",
       "USB is stored, but the agent reads SNMP instead: its command line (--source) or UPS_SOURCE overrides the "
       "stored source, or a change of source waits for a restart of the service.",
       true},
      {SourceChoice::Mock, "usb",
       "The simulated source is stored (set by hand in config.json; it is no longer "
       "offered here), but the agent reads USB instead",
       true},
      {SourceChoice::Snmp, "", std::nullopt, false},  // no status yet: nothing known to say
  };
  for (const auto& c : cases) {
    const auto note = source_note(c.stored, c.running);
    // ASSERT rather than EXPECT, because the lines below dereference the note and must not run on
    // a missing one.
    ASSERT_EQ(note.has_value(), c.starts.has_value()) << c.running;
    if (!note) continue;
    // Only the start of each note is compared, so the rest of a note may change without failing
    // these rows.
    EXPECT_TRUE(note->text.starts_with(*c.starts)) << note->text;
    EXPECT_EQ(note->warning, c.warning) << note->text;
    // The "not reading any UPS" phrase must appear exactly when the agent runs "unset", and in no
    // other note.
    EXPECT_EQ(note->text.find("not reading any UPS") != std::string::npos, c.running == "unset") << note->text;
  }
}

// While the agent reads another source than the stored one, a saved choice
// does not change what it reads: the notice never promises that it does.
TEST(Words, TheSourceChangeNoticeHoldsToWhatTheAgentReads) {
  // These are the two plain outcomes of saving a choice; the third, built by held, names the
  // source the agent goes on reading instead.
  const std::string restart = "This change takes effect only when the service is restarted.";
  const std::string immediate = "This change takes effect immediately, with no restart.";
  // This wording comes from the three-argument call and names no override; the next test passes
  // the override and expects wording that names it.
  const auto held = [](std::string_view what) {
    return fmt::format(
        "Once saved, this choice is stored, but the agent goes on reading {} until the service is restarted without "
        "--source (or UPS_SOURCE).",
        what);
  };
  struct Row {
    SourceChoice stored, chosen;
    std::string_view running;
    std::string text;
  };
  // The held sentence appears whenever the running source is a real source that differs from the
  // stored one. An empty or "unset" running value falls back to the plain rules, and so does a
  // running source equal to the stored one, as with mock and mock here.
  const std::vector<Row> rows = {
      {SourceChoice::Snmp, SourceChoice::Snmp, "snmp", immediate},
      {SourceChoice::Mock, SourceChoice::Snmp, "mock", immediate},
      {SourceChoice::Usb, SourceChoice::Snmp, "usb", restart},
      {SourceChoice::Usb, SourceChoice::Snmp, "", restart},
      {SourceChoice::Usb, SourceChoice::Snmp, "unset", restart},
      {SourceChoice::Unconfigured, SourceChoice::Snmp, "mock", held("the simulated UPSes")},
      {SourceChoice::Snmp, SourceChoice::Usb, "mock", held("the simulated UPSes")},
      {SourceChoice::Mock, SourceChoice::Snmp, "usb", held("USB")},
      {SourceChoice::Usb, SourceChoice::Snmp, "snmp", held("SNMP")},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(source_change_notice(r.stored, r.chosen, r.running), r.text)
        << pellmora_ipc::config::to_string(r.stored) << " -> " << pellmora_ipc::config::to_string(r.chosen)
        << " reading " << r.running;
  }
}

// While an override holds (UPS_SOURCE, --source) the agent reads what it
// names whatever is saved: no hint promises an effect, immediate or after a
// restart of the service, and each names the override as the agent was
// given it. Without one the hints stay as they were.
TEST(Words, WhileAnOverrideHoldsNoHintPromisesThatASavedSourceIsRead) {
  const std::string restart = "This change takes effect only when the service is restarted.";
  const std::string immediate = "This change takes effect immediately, with no restart.";
  // Here the held sentence names the override exactly as held_by gives it, an environment variable
  // or a command-line flag, instead of the generic wording above.
  const auto held = [](std::string_view what, std::string_view by) {
    return fmt::format(
        "Once saved, this choice is stored, but the agent goes on reading {} while it runs with {}: it reads the "
        "stored source only once the service is started without it.",
        what, by);
  };
  struct Row {
    std::string_view state;
    SourceChoice stored, chosen;
    std::string_view running;
    std::optional<std::string> held_by;
    std::string notice;               // on choosing `chosen`
    std::optional<std::string> note;  // above the choices; none: no note
    std::string diagnostics;          // the Diagnostics card's Source
  };
  // With held_by set, every row expects the held notice, even when the override names the source
  // already stored. Without it, the restart and immediate rules hold unchanged.
  const std::vector<Row> rows = {
      {"none", SourceChoice::Usb, SourceChoice::Snmp, "usb", std::nullopt, restart, std::nullopt, "usb"},
      {"none", SourceChoice::Snmp, SourceChoice::Mock, "snmp", std::nullopt, immediate, std::nullopt, "snmp"},
      {"UPS_SOURCE naming a source over another stored one", SourceChoice::Usb, SourceChoice::Snmp, "mock",
       "UPS_SOURCE=mock", held("the simulated UPSes", "UPS_SOURCE=mock"),
       "USB is stored, but the agent reads the simulated UPSes instead: it was started with UPS_SOURCE=mock, which "
       "holds over the stored source until the service is started without it.",
       "mock, held by UPS_SOURCE=mock over the stored source"},
      {"--source naming a source over another stored one", SourceChoice::Usb, SourceChoice::Snmp, "snmp",
       "--source snmp", held("SNMP", "--source snmp"),
       "USB is stored, but the agent reads SNMP instead: it was started with --source snmp, which holds over the "
       "stored source until the service is started without it.",
       "snmp, held by --source snmp over the stored source"},
      {"unset over a stored one", SourceChoice::Usb, SourceChoice::Snmp, "unset", "UPS_SOURCE=unset",
       held("no UPS", "UPS_SOURCE=unset"),
       "USB is stored, but the agent reads no UPS instead: it was started with UPS_SOURCE=unset, which holds over "
       "the stored source until the service is started without it.",
       "unset, held by UPS_SOURCE=unset over the stored source"},
      {"unset over a stored SNMP source", SourceChoice::Snmp, SourceChoice::Usb, "unset", "UPS_SOURCE=unset",
       held("no UPS", "UPS_SOURCE=unset"),
       "SNMP is stored, but the agent reads no UPS instead: it was started with UPS_SOURCE=unset, which holds over "
       "the stored source until the service is started without it.",
       "unset, held by UPS_SOURCE=unset over the stored source"},
      {"unset over no stored source", SourceChoice::Unconfigured, SourceChoice::Snmp, "unset", "UPS_SOURCE=unset",
       held("no UPS", "UPS_SOURCE=unset"),
       "No source is stored, and the agent was started with UPS_SOURCE=unset: it reads no UPS, whatever is stored "
       "below, until the service is started without it.",
       "unset, held by UPS_SOURCE=unset; no source is stored"},
      {"an override equal to the stored one", SourceChoice::Snmp, SourceChoice::Usb, "snmp", "UPS_SOURCE=snmp",
       held("SNMP", "UPS_SOURCE=snmp"),
       "SNMP is stored, and the agent was also started with UPS_SOURCE=snmp, which holds over any stored source "
       "until the service is started without it.",
       "snmp, held by UPS_SOURCE=snmp over the stored source"},
      {"an override equal to the stored one", SourceChoice::Usb, SourceChoice::Snmp, "usb", "--source usb",
       held("USB", "--source usb"),
       "USB is stored, and the agent was also started with --source usb, which holds over any stored source until "
       "the service is started without it.",
       "usb, held by --source usb over the stored source"},
  };
  for (const auto& r : rows) {
    // SCOPED_TRACE attaches the row's label and its stored and chosen sources to every failure
    // reported inside this loop body.
    SCOPED_TRACE(fmt::format("{}: {} -> {}", r.state, pellmora_ipc::config::to_string(r.stored),
                             pellmora_ipc::config::to_string(r.chosen)));
    EXPECT_EQ(source_change_notice(r.stored, r.chosen, r.running, r.held_by), r.notice);
    const auto note = source_note(r.stored, r.running, r.held_by);
    // The note's text is compared as an optional, so "no note" and "a note" are told apart in one
    // check.
    EXPECT_EQ(note ? std::optional<std::string>(note->text) : std::nullopt, r.note);
    // This status is built the way the agent reports one: the running source, the override if any,
    // and, beside an override, the stored source.
    pellmora_ipc::payload::ServiceStatus status;
    status.source = std::string(r.running);
    status.source_override = r.held_by;
    // Beside an override the agent says what is stored, as the status names sources.
    if (r.held_by) {
      // The rows with an override store only Unconfigured, Usb or Snmp, which is all this mapping
      // covers; Mock never reaches it.
      status.stored_source = r.stored == SourceChoice::Unconfigured ? "unset"
                             : r.stored == SourceChoice::Usb        ? "usb"
                                                                    : "snmp";
    }
    // Without an override, source_value gives the bare running source. With one, it appends "held
    // by" and the override, then "over the stored source" or "; no source is stored" depending on
    // what is stored.
    EXPECT_EQ(source_value(status), r.diagnostics);
  }
}

// When no running source is passed, the notice depends only on stored and chosen. Any change from
// or to USB needs a restart, even USB kept as USB; every other change takes effect at once.
TEST(Words, SourceChangeNeedsARestartOnlyAroundUsb) {
  const std::string restart = "This change takes effect only when the service is restarted.";
  const std::string immediate = "This change takes effect immediately, with no restart.";
  struct Row {
    SourceChoice stored, chosen;
    // This is a reference into restart or immediate; both are declared before rows in the same
    // scope, so they outlive every row.
    const std::string& text;
  };
  const std::vector<Row> rows = {
      {SourceChoice::Snmp, SourceChoice::Snmp, immediate}, {SourceChoice::Usb, SourceChoice::Snmp, restart},
      {SourceChoice::Snmp, SourceChoice::Usb, restart},    {SourceChoice::Usb, SourceChoice::Usb, restart},
      {SourceChoice::Mock, SourceChoice::Snmp, immediate}, {SourceChoice::Unconfigured, SourceChoice::Mock, immediate},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(source_change_notice(r.stored, r.chosen), r.text)
        << pellmora_ipc::config::to_string(r.stored) << " -> " << pellmora_ipc::config::to_string(r.chosen);
  }
}

TEST(Words, Readings) {
  // NaN and infinity feed the pct and volts rows. pct rounds half away from zero, so -0.5 gives
  // -1%, and clamps to the 64-bit signed range, so 1e300 and minus infinity print that range's
  // limits.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    std::string got;
    std::string want;
  };
  // volts and celsius print a whole number when the tenth is zero and one decimal otherwise:
  // 230.04 drops to "230 V", while 229.96 keeps its decimal as "230.0 V". runtime_human shows
  // seconds under a minute, minutes and seconds under an hour, and hours and minutes from an hour
  // on. 7322 s is 2 h 2 min 2 s and prints "2 h 2 min"; the largest 32-bit value, 4294967295 s,
  // prints "1193046 h 28 min".
  const std::vector<Row> rows = {
      {"pct rounds half up", pct(99.5), "100%"},
      {"pct 49.5", pct(49.5), "50%"},
      {"pct absent", pct(std::nullopt), "\u2014"},
      {"pct negative half away from zero", pct(-0.5), "-1%"},
      {"pct NaN", pct(nan), "0%"},
      {"pct saturates", pct(1e300), "9223372036854775807%"},
      {"pct saturates low", pct(-inf), "-9223372036854775808%"},
      {"volts tenths round to 0", volts(230.04), "230 V"},
      {"volts tenths", volts(230.06), "230.1 V"},
      {"volts carried to a whole", volts(229.96), "230.0 V"},
      {"volts absent", volts(std::nullopt), "\u2014"},
      {"volts NaN", volts(nan), "nan V"},
      {"celsius whole", celsius(24.0), "24 \u00B0C"},
      {"celsius tenths", celsius(24.26), "24.3 \u00B0C"},
      {"celsius negative", celsius(-3.5), "-3.5 \u00B0C"},
      {"celsius absent", celsius(std::nullopt), "\u2014"},
      {"runtime absent", runtime_human(std::nullopt), "\u2014"},
      {"runtime 0", runtime_human(0), "0 s"},
      {"runtime 59", runtime_human(59), "59 s"},
      {"runtime 60", runtime_human(60), "1 min 0 s"},
      {"runtime 3599", runtime_human(3599), "59 min 59 s"},
      {"runtime 3600", runtime_human(3600), "1 h 0 min"},
      {"runtime drops seconds", runtime_human(7322), "2 h 2 min"},
      {"runtime max", runtime_human(std::numeric_limits<std::uint32_t>::max()), "1193046 h 28 min"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

// Under 5 s, and any time in the future, reads "just now". Beyond that the largest whole unit is
// used, truncated: 7199 s is 1 h 59 min 59 s and reads "1 h ago".
TEST(Words, Ages) {
  constexpr std::int64_t NOW = 1'700'000'000;
  constexpr auto LO = std::numeric_limits<std::int64_t>::min();
  constexpr auto HI = std::numeric_limits<std::int64_t>::max();
  struct Row {
    std::optional<std::int64_t> time;
    std::int64_t now;
    const char* text;
  };
  // The LO to HI row spans 2^64 − 1 seconds, which divided by 3600 gives 5124095576030431 h; the
  // reverse span lies in the future and reads "just now".
  const std::vector<Row> rows = {
      {std::nullopt, NOW, "never"},
      {NOW - 4, NOW, "just now"},
      {NOW + 30, NOW, "just now"},
      {NOW - 5, NOW, "5 s ago"},
      {NOW - 59, NOW, "59 s ago"},
      {NOW - 60, NOW, "1 min ago"},
      {NOW - 3599, NOW, "59 min ago"},
      {NOW - 7199, NOW, "1 h ago"},
      {NOW - 7200, NOW, "2 h ago"},
      {LO, HI, "5124095576030431 h ago"},  // the widest difference does not overflow
      {HI, LO, "just now"},
  };
  for (const auto& r : rows) EXPECT_EQ(since(r.time, r.now), r.text) << (r.time ? r.now - *r.time : 0);
}

// The device name in an event line comes from the console's snapshot: a known uid shows its model,
// and an unknown uid shows the uid itself.
TEST(Words, RecentEventLine) {
  state::Console console;
  pellmora_ipc::payload::DeviceView ups;
  ups.device_uid = "usb:serial:9";
  ups.model = "Back-UPS 700";
  // A snapshot listing this one device is the only event the console needs before its model can be
  // shown.
  console.apply_at({pellmora_ipc::client::ClientEvent::Snapshot{{ups}}}, 0);
  // The event holds the device uid, a time and an event code. A time 120 s before the clock reads
  // "2 min ago", and the three parts are joined by an em dash with two spaces on each side.
  EXPECT_EQ(event_line({"usb:serial:9", 1'700'000'000, 1}, console, 1'700'000'120),
            "2 min ago  \u2014  Back-UPS 700  \u2014  Switched to battery");
  // Code 42 is outside the labelled range, so the line ends in "Unknown event", and a time equal
  // to the clock reads "just now".
  EXPECT_EQ(event_line({"snmp:host:10.0.0.5:161", 1'700'000'000, 42}, console, 1'700'000'000),
            "just now  \u2014  snmp:host:10.0.0.5:161  \u2014  Unknown event");
}

}  // namespace
}  // namespace pellmora_settings::words
