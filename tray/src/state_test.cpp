/*
 * Drives Resident through apply and answered only, the way the tray feeds it. Helpers build
 * devices, events and notices, and most tests are case tables that replay a sequence into a fresh
 * Resident and check health, labels, alerts, the held notice and answer_failure. The answer tests
 * all start from a connected Resident holding a counting notice for episode 7 that the user has
 * just answered. They then vary what the agent reports before and after that answer fails.
 */
#include "state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <pellmora/log.hpp>

namespace pellmora_tray::state {
namespace {

using pellmora_ipc::client::RequestKind;
using pellmora_ipc::payload::DeviceState;
using pellmora_ipc::payload::DeviceView;
using pellmora_ipc::payload::Push;
using pellmora_ipc::shutdown::ShutdownNotice;
using pellmora_ipc::shutdown::ShutdownPhase;

// A reading with the given timestamp and flags; device uses timestamp 1 and sample timestamp 2.
DeviceState readings(std::int64_t ts, std::uint32_t flags) {
  DeviceState s;
  s.ts = ts;
  s.status_flags = flags;
  return s;
}

// flags none builds a device with no reading, which health skips.
DeviceView device(std::string uid, std::optional<std::uint32_t> flags, std::optional<std::string> model = {},
                  std::optional<std::string> vendor = {}) {
  DeviceView d;
  d.device_uid = std::move(uid);
  d.model = std::move(model);
  d.vendor = std::move(vendor);
  if (flags) d.state = readings(1, *flags);
  return d;
}

ClientEvent connected() { return {ClientEvent::Connected{}}; }
// The Resident only reads that this is a disconnect; the class and text are not used by it.
ClientEvent disconnected() {
  return {ClientEvent::Disconnected{pellmora_ipc::client::DisconnectClass::NotRunning, "gone"}};
}
ClientEvent snapshot(std::vector<DeviceView> devices) { return {ClientEvent::Snapshot{std::move(devices)}}; }
// A pushed power event whose ts is the agent's time, which the coalescer judges by.
ClientEvent power_event(std::string uid, std::uint8_t type, std::int64_t ts) {
  return {ClientEvent::Push{Push{Push::Event{std::move(uid), type, 2, ts}}}};
}
ClientEvent sample(std::string uid, std::uint32_t flags) {
  return {ClientEvent::Push{Push{Push::Sample{std::move(uid), readings(2, flags)}}}};
}
// A postponable notice for the mock UPS with deadline 5000; the answer tests vary its phase.
ShutdownNotice notice(std::uint64_t episode, ShutdownPhase phase = ShutdownPhase::Counting) {
  return ShutdownNotice{episode, phase, pellmora_ipc::shutdown::ShutdownCause::TimeCap, "mock-onbattery", 5000, true};
}

// The snapshot is applied before Connected, so these cases also show that connecting keeps the
// device list.
TEST(Resident, HealthIsTheWorstReadingWhileConnected) {
  struct Case {
    std::string name;
    bool connected;
    std::vector<DeviceView> devices;
    Health health;
  };
  const std::vector<Case> cases = {
      {"not connected", false, {device("a", 0x2)}, Health::Unreachable},
      {"connected, no device", true, {}, Health::Unknown},
      {"connected, no reading", true, {device("a", std::nullopt)}, Health::Unknown},
      {"on mains", true, {device("a", 0x1 | 0x10)}, Health::Online},
      {"no flag known", true, {device("a", 0x10)}, Health::Unknown},
      {"one on battery", true, {device("a", 0x1), device("b", 0x2)}, Health::OnBattery},
      {"low battery alone", true, {device("a", 0x4)}, Health::OnBattery},
      {"mains and fault", true, {device("a", 0x1), device("b", 0x1 | 0x200)}, Health::Alarm},
      {"battery with replace", true, {device("a", 0x2 | 0x8)}, Health::Alarm},
      {"overload", true, {device("a", 0x1 | 0x40)}, Health::Alarm},
      {"bypass", true, {device("a", 0x80)}, Health::Alarm},
      {"output off", true, {device("a", 0x100)}, Health::Alarm},
  };
  for (const auto& c : cases) {
    Resident r;
    r.apply(snapshot(c.devices));
    if (c.connected) r.apply(connected());
    EXPECT_EQ(r.health(), c.health) << c.name;
  }
}

// Only Connected and Disconnected move the flag; after reconnecting, the kept devices show at
// once.
TEST(Resident, ConnectionFlagFollowsOnlyConnectAndDisconnect) {
  Resident r;
  r.apply(snapshot({device("a", 0x2)}));
  EXPECT_EQ(r.health(), Health::Unreachable) << "a device list does not mean connected";
  r.apply(connected());
  EXPECT_EQ(r.health(), Health::OnBattery);
  r.apply(disconnected());
  EXPECT_EQ(r.health(), Health::Unreachable);
  EXPECT_EQ(r.devices.size(), 1U) << "last known values stay";
  r.apply(connected());
  EXPECT_EQ(r.health(), Health::OnBattery) << "before any new device list";
}

// "zzz" is not in the snapshot, and its 0x200 bit would give Alarm, so OnBattery shows the sample
// was dropped.
TEST(Resident, SamplesUpdateKnownDevicesOnly) {
  Resident r;
  r.apply(connected());
  r.apply(snapshot({device("a", 0x1)}));
  r.apply(sample("a", 0x2));
  EXPECT_EQ(r.health(), Health::OnBattery);
  r.apply(sample("zzz", 0x200));
  EXPECT_EQ(r.devices.size(), 1U);
  EXPECT_EQ(r.health(), Health::OnBattery);
}

TEST(Resident, LabelsPreferModelThenVendorThenUid) {
  Resident r;
  r.apply(snapshot({device("a", 0x1, "Back-UPS 700", "APC"), device("b", 0x1, std::nullopt, "Eaton"), device("c", 0x1),
                    device("d", 0x1, "", "Vendor")}));
  EXPECT_EQ(r.device_label("a"), "Back-UPS 700");
  EXPECT_EQ(r.device_label("b"), "Eaton");
  EXPECT_EQ(r.device_label("c"), "c");
  EXPECT_EQ(r.device_label("d"), "") << "an empty model is used as it is";
  EXPECT_EQ(r.device_label("missing"), "missing");
  EXPECT_EQ(r.countdown_device_label(), "");
}

// Alerts are limited per UPS, event type and minute of the agent's time: "a" type 1 alerts at
// 1000, not at 1059, and again at 1060, while another type or UPS alerts at 1059 anyway. The step
// at 1030 alerts too, even though its time is before the 1060 alert. Types 0, 6, 9, 10 and 11 have
// no message and give none.
TEST(Resident, PowerEventsRaiseOneAlertPerUpsKindAndMinute) {
  struct Step {
    std::string uid;
    std::uint8_t type;
    std::int64_t ts;
    std::optional<std::string> title;
  };
  const std::vector<Step> steps = {
      {"a", 1, 1000, "On battery"}, {"a", 1, 1059, std::nullopt},  {"a", 3, 1059, "Battery low"},
      {"b", 1, 1059, "On battery"}, {"a", 1, 1060, "On battery"},  {"a", 1, 1030, "On battery"},
      {"a", 6, 2000, std::nullopt}, {"a", 9, 2000, std::nullopt},  {"a", 10, 2000, std::nullopt},
      {"a", 0, 2000, std::nullopt}, {"a", 11, 2000, std::nullopt}, {"a", 2, 2000, "Back on mains"},
  };
  // Catches log records to show that event types without a message log nothing.
  const auto sink = std::make_shared<pellmora::log::MemorySink>();
  const pellmora::log::ScopedSink scoped(sink);
  Resident r;
  r.apply(snapshot({device("a", 0x1, "Back-UPS 700")}));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto alert = r.apply(power_event(steps[i].uid, steps[i].type, steps[i].ts));
    EXPECT_EQ(alert ? std::optional(alert->title) : std::nullopt, steps[i].title) << "step " << i;
  }
  EXPECT_TRUE(sink->records().empty()) << "events without a message log nothing";
  // Types 4 and 7 are new for these UPSes, so both alert; "a" is named by its model and "b",
  // unknown to the snapshot, by its uid.
  const auto first = r.apply(power_event("a", 4, 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "Back-UPS 700 reported a fault.");
  const auto other = r.apply(power_event("b", 7, 0));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->text, "Lost communication with b.");
}

// The whole message_for table, with X as the device label; a type without an entry gives none.
TEST(Resident, MessageTable) {
  struct Case {
    std::uint8_t type;
    std::optional<Alert> alert;
  };
  const Case cases[] = {
      {1, Alert{"On battery", "X switched to battery power.", true}},
      {2, Alert{"Back on mains", "X is back on mains power.", false}},
      {3, Alert{"Battery low", "The battery in X is running out.", true}},
      {4, Alert{"Fault", "X reported a fault.", true}},
      {5, Alert{"Replace the battery", "The battery in X needs replacing.", false}},
      {6, std::nullopt},
      {7, Alert{"Not answering", "Lost communication with X.", true}},
      {8, Alert{"Answering again", "Communication with X is back.", false}},
      {9, std::nullopt},
      {10, std::nullopt},
      {255, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::message_for(c.type, "X"), c.alert) << int(c.type);
  EXPECT_EQ(notify::message_for(1, "{}")->text, "{} switched to battery power.") << "a label is never a format";
}

// After answered the notice is hidden; only a failed ShutdownAnswer, not a failed snapshot
// request, holds it again and sets changed.
TEST(Resident, NoticeIsHeldWhileCountingAndAFailedAnswerBringsItBack) {
  Resident r;
  r.apply(snapshot({device("mock-onbattery", 0x2, "Sim UPS")}));
  r.apply({ClientEvent::Push{Push{notice(7)}}});
  ASSERT_TRUE(r.dialog.showing);
  EXPECT_EQ(r.countdown_device_label(), "Sim UPS");

  r.answered(true);
  EXPECT_FALSE(r.dialog.showing);
  r.apply({ClientEvent::RequestFailed{RequestKind::Snapshot, std::nullopt, "other"}});
  EXPECT_FALSE(r.dialog.showing) << "only a failed answer counts";
  r.apply({ClientEvent::RequestFailed{RequestKind::ShutdownAnswer, std::nullopt, "no answer within the timeout"}});
  ASSERT_TRUE(r.dialog.showing);
  EXPECT_EQ(r.dialog.showing->episode, 7U);
  EXPECT_TRUE(r.dialog.changed);

  // A newer word from the agent wins over the answer that was lost.
  r.answered(false);
  // The Ignored notice leaves nothing held and marks the pending answer as heard since, so the
  // following failure is dropped and the countdown does not come back.
  r.apply({ClientEvent::ShutdownNotice{notice(7, ShutdownPhase::Ignored)}});
  r.apply({ClientEvent::RequestFailed{RequestKind::ShutdownAnswer, std::nullopt, "the connection was interrupted"}});
  EXPECT_FALSE(r.dialog.showing);

  // A notice for another episode is held; a null notice clears it.
  r.apply({ClientEvent::ShutdownNotice{notice(8)}});
  EXPECT_TRUE(r.dialog.showing);
  r.apply({ClientEvent::ShutdownNotice{std::nullopt}});
  EXPECT_FALSE(r.dialog.showing);
}

// What became of a failed countdown answer. The agent's refusal stays with its
// own countdown of its own run: episode numbers start again with each run, and
// a new connection may be to a new run. A reply that never came is not called
// a refusal, and a later answer replaces what the earlier one met.
TEST(Resident, AFailedAnswerIsKeptOnlyForItsCountdownOfThisRun) {
  using pellmora_ipc::message::DenyReason;
  // unanswered true means no reply came; false is a refusal, with denied carrying the agent's
  // reason.
  const auto failed = [](std::string text, std::optional<DenyReason> denied = {}, bool unanswered = false) {
    return ClientEvent{
        ClientEvent::RequestFailed{RequestKind::ShutdownAnswer, std::nullopt, std::move(text), 0, denied, unanswered}};
  };
  const std::string SUPERVISOR = "no countdown to postpone is running";
  const std::string PRIVILEGE = "answering the automatic shutdown: not enough privileges";
  const std::string INTERRUPTED = "answering the automatic shutdown: the connection was interrupted";
  const std::string TIMED_OUT = "answering the automatic shutdown: no answer within the timeout";
  const ClientEvent refused = failed(SUPERVISOR);
  const ClientEvent not_privileged = failed(PRIVILEGE, DenyReason::NotPrivileged);
  const ClientEvent counting{ClientEvent::ShutdownNotice{notice(7)}};
  // The notice after an accepted Postpone: Deferred, a deadline 300 s later, and no further
  // postponement.
  auto later = notice(7, ShutdownPhase::Deferred);
  later.deadline_ts += 300;
  later.can_defer = false;
  const ClientEvent deferred{ClientEvent::Push{Push{later}}};
  const std::optional<ClientEvent> ANSWER;  // the user answers the held notice

  struct Case {
    std::string name;
    std::vector<std::optional<ClientEvent>> steps;
    std::optional<Resident::AnswerFailure> failure;
  };
  // The restart case differs from a plain poll only by the reconnect, which drops the refusal.
  // After "another episode", failed_ still names episode 7 because a notice does not clear a
  // refusal, but answer_failure finds 8 held and returns null.
  const std::vector<Case> cases = {
      {"refused by the agent", {refused}, Resident::AnswerFailure{7, SUPERVISOR, true, false}},
      {"refused for want of privilege", {not_privileged}, Resident::AnswerFailure{7, PRIVILEGE, true, true}},
      {"the connection broke", {failed(INTERRUPTED, {}, true)}, Resident::AnswerFailure{7, INTERRUPTED, false, false}},
      {"no reply in time", {failed(TIMED_OUT, {}, true)}, Resident::AnswerFailure{7, TIMED_OUT, false, false}},
      {"refused, then the same countdown polled", {refused, counting}, Resident::AnswerFailure{7, SUPERVISOR, true}},
      {"refused, then the agent restarts and counts an episode 7 of its own",
       {refused, disconnected(), connected(), counting},
       std::nullopt},
      {"refused, then a later answer is accepted", {refused, ANSWER, deferred}, std::nullopt},
      {"refused, then a later answer is refused for want of privilege",
       {refused, ANSWER, not_privileged},
       Resident::AnswerFailure{7, PRIVILEGE, true, true}},
      {"refused, then another episode", {refused, ClientEvent{ClientEvent::ShutdownNotice{notice(8)}}}, std::nullopt},
  };
  // Each run answers the counting notice 7 with Postpone. A notice must be held after the steps,
  // since a failure with nothing held holds its notice again.
  for (const Case& c : cases) {
    Resident r;
    r.apply(connected());
    r.apply(counting);
    r.answered(true);
    for (const auto& step : c.steps) {
      if (step) {
        r.apply(*step);
      } else {
        r.answered(true);
      }
    }
    ASSERT_TRUE(r.dialog.showing) << c.name;
    const auto* got = r.answer_failure();
    // A failure must be present exactly when the case expects one, then match field by field.
    ASSERT_EQ(got != nullptr, c.failure.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->episode, c.failure->episode) << c.name;
    EXPECT_EQ(got->text, c.failure->text) << c.name;
    EXPECT_EQ(got->refused, c.failure->refused) << c.name;
    EXPECT_EQ(got->final, c.failure->final) << c.name;
  }
}

// What the agent reports of the countdown is believed over what the tray
// remembers of an answer. An answer whose reply never came may still have
// been carried out: the agent, stalled, takes it up later. Its notice then
// shows the postponement in force, and asking the user to answer again
// would lead to an Ignore of a countdown already postponed. A refusal is
// the agent's own word and stays, also when a notice came before it.
TEST(Resident, TheAgentsNoticeIsBelievedOverTheTraysMemoryOfAnAnswer) {
  using pellmora_ipc::message::DenyReason;
  const auto failed = [](std::string text, std::optional<DenyReason> denied = {}, bool unanswered = false) {
    return ClientEvent{
        ClientEvent::RequestFailed{RequestKind::ShutdownAnswer, std::nullopt, std::move(text), 0, denied, unanswered}};
  };
  // A pushed notice goes through dialog.apply rather than sync, and on_notice runs after it just
  // the same.
  const auto push = [](ShutdownNotice n) { return ClientEvent{ClientEvent::Push{Push{std::move(n)}}}; };
  const std::string TIMED_OUT = "answering the automatic shutdown: no answer within the timeout";
  const std::string SUPERVISOR = "no countdown to postpone is running";
  const std::string ALREADY = "This shutdown has already been postponed once and cannot be postponed again.";
  const std::string PRIVILEGE = "answering the automatic shutdown: not enough privileges";
  // An unanswered failure, the only kind a later notice can clear, and then only for a Postpone.
  const ClientEvent timed_out = failed(TIMED_OUT, {}, true);
  auto moved = notice(7, ShutdownPhase::Deferred);
  moved.deadline_ts += 300;
  moved.can_defer = false;
  // Between its own changes the agent announces a postponed countdown as
  // Counting that can no longer be postponed.
  auto moved_again = moved;
  moved_again.phase = ShutdownPhase::Counting;
  const ClientEvent deferred = push(moved);
  const ClientEvent counting = push(notice(7));

  struct Case {
    std::string name;
    bool defer;  // the answer: Postpone, or Ignore
    std::vector<ClientEvent> steps;
    std::optional<bool> held;  // whether the held notice may be postponed; none: nothing held
    std::optional<Resident::AnswerFailure> failure;
  };
  // In the first case the timeout finds nothing held, so failed_ is set with postpone_unconfirmed
  // and notice 7 is held again; the Deferred push is not postponable, so on_notice drops the
  // failure. In the fourth case the Deferred notice comes first, and on_answer_failed skips the
  // failure, since the answered notice allowed Postpone and the held one does not. Refusals are
  // never skipped this way, which keeps the ALREADY and PRIVILEGE failures.
  const std::vector<Case> cases = {
      {"Postpone got no reply, then the stalled agent carries it out", true, {timed_out, deferred}, false, {}},
      {"Postpone got no reply, then the agent announces the postponed countdown",
       true,
       {timed_out, push(moved_again)},
       false,
       {}},
      {"Postpone got no reply, then the poll shows it postponed",
       true,
       {timed_out, ClientEvent{ClientEvent::ShutdownNotice{moved}}},
       false,
       {}},
      {"Postpone got no reply after the agent reported it in force", true, {deferred, timed_out}, false, {}},
      {"Postpone got no reply and the countdown may still be postponed",
       true,
       {timed_out, counting},
       true,
       Resident::AnswerFailure{7, TIMED_OUT, false, false}},
      {"Ignore got no reply, then the countdown ends as ignored",
       false,
       {timed_out, push(notice(7, ShutdownPhase::Ignored))},
       std::nullopt,
       {}},
      {"Ignore got no reply and the countdown goes on",
       false,
       {timed_out, counting},
       true,
       Resident::AnswerFailure{7, TIMED_OUT, false, false}},
      {"the countdown is announced again, then the agent refuses the answer",
       true,
       {counting, failed(SUPERVISOR)},
       true,
       Resident::AnswerFailure{7, SUPERVISOR, true, false}},
      {"the countdown is announced again, then the agent refuses the account",
       false,
       {counting, failed(PRIVILEGE, DenyReason::NotPrivileged)},
       true,
       Resident::AnswerFailure{7, PRIVILEGE, true, true}},
      {"another account postpones, then the agent refuses this Postpone",
       true,
       {deferred, failed(ALREADY)},
       false,
       Resident::AnswerFailure{7, ALREADY, true, false}},
      {"refused for want of privilege, then another account postpones",
       true,
       {failed(PRIVILEGE, DenyReason::NotPrivileged), deferred},
       false,
       Resident::AnswerFailure{7, PRIVILEGE, true, true}},
      {"the agent moves on to another countdown, then refuses the answer",
       true,
       {push(notice(8)), failed(SUPERVISOR)},
       true,
       {}},
      {"the countdown ends, then the answer is refused",
       true,
       {ClientEvent{ClientEvent::ShutdownNotice{std::nullopt}}, failed(SUPERVISOR)},
       std::nullopt,
       {}},
  };
  // Each case answers the counting notice 7 with its own choice and replays its steps; can_defer
  // is checked only when a notice is both expected and held.
  for (const Case& c : cases) {
    Resident r;
    r.apply(connected());
    r.apply(counting);
    r.answered(c.defer);
    for (const auto& step : c.steps) r.apply(step);
    EXPECT_EQ(r.dialog.showing.has_value(), c.held.has_value()) << c.name;
    if (c.held && r.dialog.showing) {
      EXPECT_EQ(r.dialog.showing->can_defer, *c.held) << c.name;
    }
    const auto* got = r.answer_failure();
    EXPECT_EQ(got != nullptr, c.failure.has_value()) << c.name << (got ? ": still says " + got->text : "");
    if (!got || !c.failure) continue;
    EXPECT_EQ(got->episode, c.failure->episode) << c.name;
    EXPECT_EQ(got->text, c.failure->text) << c.name;
    EXPECT_EQ(got->refused, c.failure->refused) << c.name;
    EXPECT_EQ(got->final, c.failure->final) << c.name;
  }
}

}  // namespace
}  // namespace pellmora_tray::state
