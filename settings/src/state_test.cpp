/*
 * Tests the console state that folds client events in through apply_at, each applied with the time
 * it arrives. It covers which fields each event sets or clears, when requests that run out of time
 * mark a live link as not answering, the bounded event ring, and the probe sequence counter. It
 * also covers device labels, the product name, protection derived from the status's shutdown
 * block, how long a command outcome stays visible, and the clock. The main table test seeds a
 * fresh console, copies it as the expected state, applies the one event under test to both the
 * copy (by hand) and the console, and compares the whole consoles. Any field touched beyond the
 * stated change makes that comparison fail.
 */
#include <pellmora_settings/state.hpp>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellmora_settings::state {
namespace {

using pellmora_ipc::client::ClientEvent;
using pellmora_ipc::client::RequestKind;
using pellmora_ipc::payload::DeviceState;
using pellmora_ipc::payload::DeviceView;
using pellmora_ipc::payload::Push;
using pellmora_ipc::payload::ServiceStatus;
using E = ClientEvent;

// The seed events are applied at T0 and the event under test at T1 = T0 + 7, so anything the
// tested event stamps with its arrival time carries T1 and is told apart from the seeded T0.
constexpr std::uint64_t T0 = 1'700'000'000;
constexpr std::uint64_t T1 = T0 + 7;

// Only the uid, model and vendor are set; the optionals let the label test cover a missing model
// or vendor as well as an empty one.
DeviceView device(std::string uid, std::optional<std::string> model, std::optional<std::string> vendor) {
  DeviceView d;
  d.device_uid = std::move(uid);
  d.model = std::move(model);
  d.vendor = std::move(vendor);
  return d;
}

// Only agent_version is set, so the shutdown block and branding stay at their defaults unless a
// test fills them in.
ServiceStatus status_of(std::string version) {
  ServiceStatus s;
  s.agent_version = std::move(version);
  return s;
}

// The reading's ts is fixed and unrelated to T0 or T1, so a sample yields the same state whenever
// it is applied; only the flags and charge vary per case.
DeviceState reading(std::uint32_t flags, double charge) {
  DeviceState s;
  s.ts = 1'700'000'100;
  s.status_flags = flags;
  s.battery_charge = charge;
  return s;
}

// Views differ only in based_on, which is enough for whole-console comparisons to tell an old view
// from a new one.
pellmora_ipc::config::ConfigView view_of(std::string based_on) {
  pellmora_ipc::config::ConfigView v;
  v.based_on = std::move(based_on);
  return v;
}

// The initializer stops after the code, leaving the later RequestFailed members at their defaults,
// so this failure counts as an answer, unlike the one built by unanswered below.
E failed(RequestKind kind, std::string text, std::optional<std::string> uid = std::nullopt, std::uint8_t code = 0) {
  return {E::RequestFailed{kind, std::move(uid), std::move(text), code}};
}

// A console that already holds something in every field an event could touch,
// so that each case also shows what an event leaves alone.
std::vector<E> seed() {
  // The seeded probe is Reachable so that the probe case, with a NoResponse result on another host
  // and port, is a visible change.
  pellmora_ipc::config::SnmpProbeResult answered;
  answered.outcome = pellmora_ipc::config::ProbeOutcome::Reachable;
  // Order matters: the configuration failure follows the view, so the seeded console holds both a
  // view and a view error, and request_error is still set at the end. The seed carries one
  // enrolment, one view, one probe and no save, which is why the cases expect counts of 2, 2, 2
  // and 1.
  return {
      {E::Connected{true, "0.5.3"}},
      {E::Snapshot{{device("mock-online", "Back-UPS", "APC"), device("mock-onbattery", std::nullopt, std::nullopt)}}},
      {E::ServiceStatus{status_of("0.5.3")}},
      {E::ConfigView{view_of("old")}},
      {E::SnmpProbe{"10.0.0.5", 161, answered}},
      {E::Enrolled{std::nullopt}},
      failed(RequestKind::ConfigView, "reading the configuration: no answer within the timeout"),
      {E::CommandDone{"mock-online", 1}},
      {E::Push{{Push::Event{"mock-online", 1, 2, 1'700'000'050}}}},
  };
}

// One table row: the event under test and a function that applies, to a copy of the seeded
// console, exactly the changes the event should make.
struct Case {
  const char* name;
  E event;
  std::function<void(Console&)> change;  // what the event changes in the seeded console
};

TEST(Console, EachEventChangesExactlyItsFields) {
  // A NoResponse result, different from the seeded Reachable one, so the probe-answer case
  // replaces a real value.
  pellmora_ipc::config::SnmpProbeResult refused;
  refused.outcome = pellmora_ipc::config::ProbeOutcome::NoResponse;
  // A default notice; both shutdown-notice cases expect no field of the console to change.
  pellmora_ipc::shutdown::ShutdownNotice notice;
  const std::vector<Case> cases = {
      {"connected", {E::Connected{false, "0.6.0"}}, [](Console& c) { c.link = Connected{false, "0.6.0"}; }},
      {"disconnected keeps everything last known",
       {E::Disconnected{pellmora_ipc::client::DisconnectClass::NotRunning, "no socket"}},
       [](Console& c) { c.link = Down{pellmora_ipc::client::DisconnectClass::NotRunning, "no socket"}; }},
      {"snapshot replaces the list whole and clears the request error",
       {E::Snapshot{{device("usb:serial:9", "Eaton 5E", std::nullopt)}}},
       [](Console& c) {
         // The seeded two-device list is replaced by this one device rather than merged with it.
         c.devices = {device("usb:serial:9", "Eaton 5E", std::nullopt)};
         c.request_error.reset();
         c.request_error_kind.reset();
       }},
      {"status answer clears the request error",
       {E::ServiceStatus{status_of("0.6.0")}},
       [](Console& c) {
         // An answered status read clears the request error; the pushed-status case below, with
         // the same status, does not.
         c.status = status_of("0.6.0");
         c.request_error.reset();
         c.request_error_kind.reset();
       }},
      {"pushed status leaves the request error",
       {E::Push{{status_of("0.6.0")}}},
       [](Console& c) { c.status = status_of("0.6.0"); }},
      {"sample of a listed device",
       {E::Push{{Push::Sample{"mock-onbattery", reading(0x2, 80)}}}},
       [](Console& c) { c.devices[1].state = reading(0x2, 80); }},
      {"sample of a device not in the snapshot",
       {E::Push{{Push::Sample{"usb:serial:9", reading(0x1, 99)}}}},
       [](Console&) {}},
      {"pushed event, severity dropped",
       {E::Push{{Push::Event{"mock-onbattery", 3, 3, 1'700'000'060}}}},
       [](Console& c) { c.events.push_back({"mock-onbattery", 1'700'000'060, 3}); }},
      {"pushed shutdown notice", {E::Push{{notice}}}, [](Console&) {}},
      {"shutdown notice answer", {E::ShutdownNotice{notice}}, [](Console&) {}},
      {"failed command keeps its device and code",
       failed(RequestKind::Command, "Mute beeper: timed out", "mock-online", 3),
       [](Console& c) {
         c.request_error = "Mute beeper: timed out";
         c.request_error_kind = RequestKind::Command;
         // The outcome takes its time from the event's arrival (T1), its text from the failure,
         // success false, and the request's code 3.
         c.command = CommandOutcome{"mock-online", "Mute beeper: timed out", T1, false, 3};
       }},
      {"failed command that kept no device", failed(RequestKind::Command, "lost", std::nullopt, 3),
       [](Console& c) {
         c.request_error = "lost";
         c.request_error_kind = RequestKind::Command;
         // With no device uid the outcome gets an empty uid and code 0, not the request's code 3.
         c.command = CommandOutcome{"", "lost", T1, false, 0};
       }},
      {"failed enrolment counts", failed(RequestKind::Enroll, "bad code"),
       [](Console& c) {
         c.request_error = "bad code";
         c.request_error_kind = RequestKind::Enroll;
         // 2 because the seed already holds one Enrolled, and failures share that counter with
         // successes.
         c.enrol_count = 2;
         c.enrol_result = ResultRecord{"bad code", 2, false};
       }},
      {"failed configuration read keeps the view", failed(RequestKind::ConfigView, "denied"),
       [](Console& c) {
         c.request_error = "denied";
         c.request_error_kind = RequestKind::ConfigView;
         // The seeded view stays; only the view error takes the new text.
         c.view_error = "denied";
       }},
      {"failed save counts", failed(RequestKind::SetConfig, "invalid"),
       [](Console& c) {
         c.request_error = "invalid";
         c.request_error_kind = RequestKind::SetConfig;
         // 1 because the seed holds no save.
         c.save_count = 1;
         c.save_result = ResultRecord{"invalid", 1, false};
       }},
      {"failed SNMP test keeps the report", failed(RequestKind::TestSnmp, "timeout"),
       [](Console& c) {
         c.request_error = "timeout";
         c.request_error_kind = RequestKind::TestSnmp;
         c.probe_count = 2;
         // The seeded probe report stays in probe; the failure draws the next number, 2, into
         // probe_error.
         c.probe_error = ProbeError{"timeout", 2};
       }},
      {"failed snapshot read", failed(RequestKind::Snapshot, "reading the UPS state: lost"),
       [](Console& c) {
         c.request_error = "reading the UPS state: lost";
         // A failed snapshot keeps the seeded device list; only the shared request error changes.
         c.request_error_kind = RequestKind::Snapshot;
       }},
      {"failed shutdown answer", failed(RequestKind::ShutdownAnswer, "denied"),
       [](Console& c) {
         c.request_error = "denied";
         c.request_error_kind = RequestKind::ShutdownAnswer;
       }},
      {"command done",
       {E::CommandDone{"mock-onbattery", 4}},
       [](Console& c) { c.command = CommandOutcome{"mock-onbattery", std::nullopt, T1, true, 4}; }},
      {"enrolled with a warning",
       {E::Enrolled{"restart the service"}},
       [](Console& c) {
         c.enrol_count = 2;
         // An enrolment that comes back with a warning still counts as a success, carrying the
         // warning as its text.
         c.enrol_result = ResultRecord{"restart the service", 2, true};
       }},
      {"configuration view clears its error",
       {E::ConfigView{view_of("new")}},
       [](Console& c) {
         c.view = view_of("new");
         c.view_count = 2;
         // view_count rises from the seeded 1, and the seeded view error is cleared.
         c.view_error.reset();
       }},
      {"saved",
       {E::ConfigSaved{std::nullopt}},
       [](Console& c) {
         c.save_count = 1;
         // A save with no message is recorded as a success with no text.
         c.save_result = ResultRecord{std::nullopt, 1, true};
       }},
      {"SNMP probe answer",
       {E::SnmpProbe{"ups.local", 1161, refused}},
       [refused](Console& c) {
         c.probe_count = 2;
         // The report keeps the host and port it was asked for together with the result and the
         // sequence number 2.
         c.probe = ProbeReport{"ups.local", 1161, refused, 2};
       }},
  };
  for (const auto& c : cases) {
    Console console;
    // Each case gets a freshly seeded console at T0, so no case sees another's effects.
    for (auto e : seed()) console.apply_at(std::move(e), T0);
    // The copy is taken after seeding and before the event, so the case's change function is its
    // only difference from the console.
    Console expected = console;
    c.change(expected);
    console.apply_at(c.event, T1);
    // Whole-console equality: a stray change to any field fails the case named in the message.
    EXPECT_TRUE(console == expected) << c.name;
  }
}

// A timeout: no device, code 0, and the final flag set to mark that no answer came; compare
// failed, which leaves that flag at its default.
E unanswered(RequestKind kind) {
  return {E::RequestFailed{kind, std::nullopt, "no answer within the timeout", 0, std::nullopt, true}};
}

// A hung agent keeps its connection open: only requests that run out of time
// tell it, and anything that comes from the agent afterwards (or a new or
// lost link) ends it. A refusal is an answer.
TEST(Console, RequestsThatRunOutOfTimeOnALiveLinkMeanTheAgentIsNotAnswering) {
  // Its content is irrelevant; it only serves as a late probe answer.
  pellmora_ipc::config::SnmpProbeResult answered;
  struct Case {
    const char* name;
    std::vector<E> events;
    bool not_answering;
  };
  const std::vector<Case> cases = {
      {"a status read runs out of time", {unanswered(RequestKind::ServiceStatus)}, true},
      {"so does a save", {unanswered(RequestKind::SetConfig)}, true},
      {"a refusal is an answer", {failed(RequestKind::SetConfig, "denied")}, false},
      {"the status answer afterwards",
       {unanswered(RequestKind::Snapshot), {E::ServiceStatus{status_of("0.5.3")}}},
       false},
      {"a push afterwards", {unanswered(RequestKind::Snapshot), {E::Push{{status_of("0.5.3")}}}}, false},
      {"a late configuration view", {unanswered(RequestKind::ConfigView), {E::ConfigView{view_of("late")}}}, false},
      {"a late probe answer", {unanswered(RequestKind::TestSnmp), {E::SnmpProbe{"h", 161, answered}}}, false},
      {"a new link", {unanswered(RequestKind::Snapshot), {E::Connected{true, "0.5.3"}}}, false},
      {"a lost link",
       {unanswered(RequestKind::Snapshot), {E::Disconnected{pellmora_ipc::client::DisconnectClass::ClosedByAgent, ""}}},
       false},
      {"a request lost with the link",
       {{E::Disconnected{pellmora_ipc::client::DisconnectClass::ClosedByAgent, ""}}, unanswered(RequestKind::Snapshot)},
       false},
      {"still silent after one more",
       {unanswered(RequestKind::Snapshot), unanswered(RequestKind::ServiceStatus)},
       true},
  };
  for (const auto& c : cases) {
    Console console;
    // Every case starts from a live link; all later events arrive at T1.
    console.apply_at({E::Connected{true, "0.5.3"}}, T0);
    // Events run in the listed order, so "a request lost with the link" times out after the
    // Disconnected and must not set the flag on a Down link.
    for (const auto& e : c.events) console.apply_at(e, T1);
    EXPECT_EQ(console.not_answering, c.not_answering) << c.name;
  }
  // The save's outcome keeps that no answer came: the agent may still carry it out.
  Console console;
  console.apply_at({E::Connected{true, "0.5.3"}}, T0);
  // A timed-out save still produces a save result, marked unanswered.
  console.apply_at(unanswered(RequestKind::SetConfig), T1);
  ASSERT_TRUE(console.save_result);
  EXPECT_TRUE(console.save_result->unanswered);
  // A later refusal of a save replaces the outcome with an answered one, clearing the unanswered
  // mark.
  console.apply_at(failed(RequestKind::SetConfig, "invalid"), T1);
  EXPECT_FALSE(console.save_result->unanswered);
}

TEST(Console, StartsConnectingAndEmpty) {
  const Console c;
  // The link starts Connecting, no probe has drawn a sequence number yet, and with no status the
  // product name falls back to "UPS".
  EXPECT_EQ(c.link, Link{Connecting{}});
  EXPECT_EQ(c.probe_seq_now(), 0u);
  EXPECT_EQ(c.product_name(), "UPS");
}

TEST(Console, EventRingKeepsTheNewestTwoHundredInArrivalOrder) {
  Console c;
  // 201 pushes, one more than the ring holds, so the first (ts 1) is evicted and the rest stay in
  // arrival order.
  for (std::int64_t i = 1; i <= 201; ++i) {
    c.apply_at({E::Push{{Push::Event{"mock-online", 1, 1, i}}}}, T0);
  }
  ASSERT_EQ(c.events.size(), MAX_EVENTS);
  EXPECT_EQ(c.events.front().ts, 2);
  EXPECT_EQ(c.events.back().ts, 201);
}

TEST(Console, ProbeSequenceFollowsTheNewestOutcome) {
  Console c;
  const pellmora_ipc::config::SnmpProbeResult result;
  // Answers and failures draw from one sequence: these three answers take 1 to 3.
  for (int i = 0; i < 3; ++i) c.apply_at({E::SnmpProbe{"h", 161, result}}, T0);
  c.apply_at(failed(RequestKind::TestSnmp, "first"), T0);  // seq 4
  c.apply_at({E::SnmpProbe{"h", 161, result}}, T0);        // seq 5
  EXPECT_EQ(c.probe_seq_now(), 5u);
  c.apply_at(failed(RequestKind::TestSnmp, "second"), T0);  // seq 6, the report (5) stays
  EXPECT_EQ(c.probe_seq_now(), 6u);
  // probe_seq_now reports the newest outcome of either kind, while the report itself keeps the
  // number of the last answer.
  EXPECT_EQ(c.probe->seq, 5u);
  c.apply_at({E::SnmpProbe{"h", 161, result}}, T0);
  EXPECT_EQ(c.probe_seq_now(), 7u);
}

TEST(Console, DeviceLabelPrefersModelThenVendorThenUid) {
  Console c;
  c.apply_at({E::Snapshot{{device("a", "Back-UPS", "APC"), device("b", std::nullopt, "APC"),
                           device("c", std::nullopt, std::nullopt), device("d", "", "APC")}}},
             T0);
  struct Row {
    const char* uid;
    const char* label;
  };
  // "d" shows that an empty model still wins over the vendor, and "gone", which is not listed,
  // falls back to its uid.
  for (const auto& r : std::vector<Row>{{"a", "Back-UPS"}, {"b", "APC"}, {"c", "c"}, {"d", ""}, {"gone", "gone"}}) {
    EXPECT_EQ(c.device_label(r.uid), r.label) << r.uid;
  }
}

TEST(Console, ProductNameComesFromTheBrand) {
  Console c;
  auto branded = status_of("0.5.3");
  // Spaces and the tab at both ends are trimmed from the branded name.
  branded.branding.raw_product_name = "  Acme Power\t";
  c.apply_at({E::ServiceStatus{branded}}, T0);
  EXPECT_EQ(c.product_name(), "Acme Power");
}

TEST(Protection, FromTheStatusShutdownBlock) {
  using pellmora_ipc::shutdown::ShutdownStatus;
  struct Row {
    const char* name;
    // The outer optional says whether a status exists; the inner one is the status's own shutdown
    // block.
    std::optional<std::optional<ShutdownStatus>> block;  // outer none: no status at all
    Protection expected;
  };
  const std::vector<Row> rows = {
      {"no status", std::nullopt, {Protection::Unknown{}}},
      {"no shutdown block", std::optional<ShutdownStatus>{}, {Protection::Unknown{}}},
      {"enabled with a mains UPS", ShutdownStatus{true, "mock-online"}, {Protection::On{"mock-online"}}},
      {"enabled, empty mains id", ShutdownStatus{true, ""}, {Protection::Off{}}},
      {"enabled, no mains id", ShutdownStatus{true, std::nullopt}, {Protection::Off{}}},
      {"disabled", ShutdownStatus{false, "mock-online"}, {Protection::Off{}}},
  };
  for (const auto& r : rows) {
    std::optional<ServiceStatus> status;
    if (r.block) {
      status = status_of("0.5.3");
      status->shutdown = *r.block;
    }
    EXPECT_EQ(protection_of(status), r.expected) << r.name;
  }
}

TEST(CommandOutcome, VisibleForFiveSecondsAndNeverFromTheFuture) {
  const CommandOutcome outcome{"mock-online", std::nullopt, T0, true, 1};
  struct Row {
    std::uint64_t now;
    bool visible;
  };
  for (const auto& r :
       std::vector<Row>{{T0, true}, {T0 + 4, true}, {T0 + 5, false}, {T0 + 600, false}, {T0 - 1, false}}) {
    EXPECT_EQ(command_outcome_visible(outcome, r.now), r.visible) << r.now - T0;
  }
}

TEST(Clock, ReadsSecondsSinceTheEpoch) {
  EXPECT_GT(now(), T0);  // this code was written after November 2023
}

}  // namespace
}  // namespace pellmora_settings::state
