/*
 * Tests for the watch command. They feed follow() a scripted list of session-client events through
 * a queue that is closed once filled, so each run ends with the closed-queue outcome. They compare
 * the printed text or JSON lines, and the outcome, against literal expectations. A FakeClock fixed
 * at NOW supplies `now`, so every line stamped at `now` starts with AT, while samples and events
 * carry their own times. The later tests run the whole watch_with with an interrupt source and a
 * client runner: a LineWatcher raises SIGINT once a chosen number of lines has been flushed, and
 * one test points the real session client at a FakeAgent socket to follow it through a
 * disconnection and failed reconnections.
 */
#include "watch.hpp"

#include <algorithm>
#include <csignal>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include <pellmora/async/time.hpp>
#include <pellmora/testing/fake_clock.hpp>
#include <pellmora_ipc/codec.hpp>
#include <pellmora_ipc/testing/fake_agent.hpp>

namespace pellmora_agent::cli_client::watch {
namespace {

using namespace test;
using pellmora_ipc::client::DisconnectClass;
using pellmora_ipc::client::RequestKind;
using pellmora_ipc::payload::Push;
using E = ClientEvent;

constexpr std::int64_t NOW = 1740816900;  // 2025-03-01T08:15:00Z
// The prefix of every text line stamped at `now`: the time, then two spaces, then the sentence.
const std::string AT = "2025-03-01T08:15:00Z  ";

// Records in their wire form, read by the pipe's own reader.
template <class T>
T from_json(const std::string& json) {
  auto v = pellmora::json::parse(json);
  // Fixture text is fixed, so a literal that does not parse or read stops the test binary at once
  // instead of letting a test run with a half-built record.
  if (!v) std::abort();
  auto r = T::read(*v);
  if (!r) std::abort();
  return std::move(*r);
}

// The baseline status: not enrolled, mock source and a 30 s sampling interval. That interval makes
// the old-reading threshold three times 30, or 90 s, in AnOldReadingIsShownWithItsAge.
pellmora_ipc::payload::ServiceStatus status() {
  return from_json<pellmora_ipc::payload::ServiceStatus>(
      R"({"agent_version":"0.5.3","agent_id":null,"enrolled":false,"cloud_url":"https://cloud.example","cloud_reachable":false,)"
      R"("last_ship_ts":null,"buffer_depth":0,"source":"mock","source_unavailable":null,"tick_interval_s":30,)"
      R"("branding":{"product_name":null,"accent_color":null},"shutdown":null})");
}
// For statuses that differ from the baseline in fields the digest watches, written in the same
// wire form.
pellmora_ipc::payload::ServiceStatus status_with(const std::string& json) {
  return from_json<pellmora_ipc::payload::ServiceStatus>(json);
}

// Only uid, model and vendor are set, so the device carries whatever state DeviceView gives by
// default unless a test assigns one.
pellmora_ipc::payload::DeviceView device(const std::string& uid, std::optional<std::string> model,
                                         std::optional<std::string> vendor = std::nullopt) {
  pellmora_ipc::payload::DeviceView d;
  d.device_uid = uid;
  d.model = std::move(model);
  d.vendor = std::move(vendor);
  return d;
}

// Only the time and the status flags are set; every other reading keeps its default, which the
// JSON test shows as null.
pellmora_ipc::payload::DeviceState reading(std::int64_t ts, std::uint32_t flags) {
  pellmora_ipc::payload::DeviceState s;
  s.ts = ts;
  s.status_flags = flags;
  return s;
}

// Each helper wraps one payload in its ClientEvent alternative; the agent version given here is
// the one every "connected to" line shows.
E connected(bool privileged) { return {E::Connected{privileged, "0.5.3"}}; }
E snapshot(std::vector<pellmora_ipc::payload::DeviceView> devices) { return {E::Snapshot{std::move(devices)}}; }
E service(pellmora_ipc::payload::ServiceStatus s) { return {E::ServiceStatus{std::move(s)}}; }
E push(Push::Kind kind) { return {E::Push{Push{std::move(kind)}}}; }
E failed(RequestKind kind, std::string text) { return {E::RequestFailed{kind, std::nullopt, std::move(text)}}; }
E gone(DisconnectClass cls, std::string text) { return {E::Disconnected{cls, std::move(text)}}; }

// Phase and cause are cast from plain numbers so the cases can name them compactly. The deadline
// is NOW plus `left`, so left = 125 renders as "time left 2 min 5 s" and a negative `left` renders
// as "time is up".
pellmora_ipc::shutdown::ShutdownNotice notice(int phase, int cause, std::int64_t left, bool can_defer) {
  pellmora_ipc::shutdown::ShutdownNotice n;
  n.episode = 3;
  n.phase = static_cast<pellmora_ipc::shutdown::ShutdownPhase>(phase);
  n.cause = static_cast<pellmora_ipc::shutdown::ShutdownCause>(cause);
  n.device_uid = "ups-1";
  n.deadline_ts = NOW + left;
  n.can_defer = can_defer;
  return n;
}

// Feeds `events` to the loop, then closes the queue; what the user sees.
Seen follow_events(std::vector<ClientEvent> events, bool json) {
  // Every event is queued before the loop starts; the loop reads them in order.
  auto [tx, rx] = pellmora::async::queue::channel<ClientEvent>();
  for (auto& e : events) (void)tx.send(std::move(e));
  {
    // Moving the sender into this scope destroys it, which closes the queue. After the last event
    // the receiver then sees the end, and follow returns the STOPPED outcome instead of waiting
    // for more.
    auto drop = std::move(tx);
  }
  // A token that nobody cancels, so only the closed queue can end the loop.
  const pellmora::async::CancellationToken interrupt;
  std::ostringstream out;
  // A fixed clock, so every `now`-stamped line reads AT.
  const pellmora::Clock clock = pellmora::testing::FakeClock(NOW).clock();
  const auto outcome = run(follow(rx, interrupt, json, out, clock));
  return seen(out.str(), outcome);
}

// What the command says when the client's queue closes on its own; every follow_events run that is
// not ended earlier finishes with this and code 1.
const std::string STOPPED = "The local client stopped without saying why; this stream is over.\n";

TEST(Watch, TextLinesAndWhatIsPrintedOnlyOnChange) {
  // Taken 80 s before NOW, so its line is stamped 08:13:40Z. These three flags together read "low
  // battery, on battery, discharging".
  auto s = reading(NOW - 80, 0x2 | 0x4 | 0x20);
  // Numbers are rounded for the text line: charge 42.5 shows as 43%, runtime 725 s as "12 min 5
  // s", load 12.4 as 12%, output 229.96 as "230.0 V".
  s.battery_charge = 42.5;
  s.battery_runtime_s = 725;
  s.load_pct = 12.4;
  // Zero is a reading, not an absence: it still prints as "input 0.0 V".
  s.input_voltage = 0.0;
  s.output_voltage = 229.96;
  s.temperature = 24.5;
  s.battery_voltage = 13.1;  // not shown in the text line
  s.input_frequency = 50;
  // This status sets fields the digest holds (enrolled, reachable, source, source_unavailable,
  // shutdown), so printing it is expected; source_unavailable adds the WARNING clause.
  auto enrolled = status_with(
      R"({"agent_version":"0.5.3","agent_id":"a1","enrolled":true,"cloud_url":"https://cloud.example","cloud_reachable":true,)"
      R"("last_ship_ts":5,"buffer_depth":0,"source":"usb","source_unavailable":"no UPS on the USB bus","tick_interval_s":30,)"
      R"("branding":{"product_name":null,"accent_color":null},"shutdown":{"enabled":true,"mains_device_id":"u"}})");
  // This copy changes only buffer depth, last ship time and agent id, none of which ServiceDigest
  // keeps, so pushing it prints nothing.
  auto enrolled_busier = enrolled;
  enrolled_busier.buffer_depth = 40;
  enrolled_busier.last_ship_ts = 99;
  enrolled_busier.agent_id = "other";

  // Devices are listed as uid, then the model in parentheses, or the vendor when there is no
  // model, or the bare uid when there is neither. Event type 1 with severity 3 reads as "switched
  // to battery (critical)", while the unknown type 42 falls back to its number and raw severity. A
  // disconnection printed once is not printed again for the same class and detail until a new
  // connection is made. That is why the last NotRunning line appears again after connected(false).
  const std::vector<ClientEvent> events = {
      connected(true),
      snapshot({device("usb:serial:1", "X"), device("snmp:h", std::nullopt, "APC"), device("u3", std::nullopt)}),
      service(status()),
      {E::ShutdownNotice{std::nullopt}},  // the client's own poll: never printed
      push(Push::Sample{"usb:serial:1", s}),
      push(Push::Sample{"u3", reading(NOW - 50, 0x400)}),
      snapshot({device("usb:serial:1", "Y"), device("snmp:h", "B"), device("u3", "Z")}),  // same uids: nothing
      service(status()),                                                                  // same digest: nothing
      service(enrolled),
      push(enrolled_busier),  // differs only outside the digest: nothing
      push(Push::Event{"usb:serial:1", 1, 3, NOW - 7}),
      push(Push::Event{"usb:serial:1", 42, 9, NOW - 6}),
      push(notice(1, 1, 125, true)),
      push(notice(2, 2, -5, false)),
      push(notice(4, 1, 0, false)),
      failed(RequestKind::Snapshot, "reading the UPS state: no answer within the timeout"),
      failed(RequestKind::ConfigView, "the agent closed"),
      gone(DisconnectClass::ClosedByAgent, "the connection was closed"),
      gone(DisconnectClass::NotRunning, "Connection refused (os error 111)"),
      gone(DisconnectClass::NotRunning, "Connection refused (os error 111)"),  // one line per distinct reason
      gone(DisconnectClass::OtherFailure, "Resource temporarily unavailable (os error 11)"),
      connected(false),
      snapshot({device("usb:serial:1", "X")}),  // the list is shown again after a reconnection
      service(enrolled),
      gone(DisconnectClass::NotRunning, "Connection refused (os error 111)"),
  };
  // After the reconnection, the device list and the unchanged enrolled status are printed again,
  // as if seen for the first time.
  const std::string text =
      AT + "connected to pellmora-agent 0.5.3 (privileged session)\n" + AT +
      "watching 3 UPS: usb:serial:1 (X), snmp:h (APC), u3\n" + AT +
      "agent 0.5.3: not enrolled; cloud not reachable; source mock\n"
      "2025-03-01T08:13:40Z  usb:serial:1: low battery, on battery, discharging; battery 43%, runtime 12 min 5 s, "
      "load 12%, input 0.0 V, output 230.0 V, temperature 24.5 C\n"
      "2025-03-01T08:14:10Z  u3: no status reported\n" +
      AT +
      "agent 0.5.3: enrolled with https://cloud.example; cloud reachable; source usb; WARNING - source "
      "unavailable: no UPS on the USB bus\n"
      "2025-03-01T08:14:53Z  usb:serial:1 EVENT: switched to battery (critical)\n"
      "2025-03-01T08:14:54Z  usb:serial:1 EVENT: event type 42 (severity 9)\n" +
      AT +
      "SHUTDOWN: Mains power is out and the battery of UPS \"ups-1\" is about to run out. time left 2 min 5 s; "
      "answer with \"pellmora-agent shutdown defer\" or \"pellmora-agent shutdown ignore\"\n" +
      AT +
      "SHUTDOWN: UPS \"ups-1\" has been on battery for too long. time is up; the one postponement is spent; "
      "\"pellmora-agent shutdown ignore\" is still available\n" +
      AT + "SHUTDOWN: The countdown was cancelled: mains power came back before it ran out.\n" + AT +
      "TROUBLE reading the UPS state: no answer within the timeout\n" + AT +
      "TROUBLE reading the configuration: the agent closed\n" + AT +
      "DISCONNECTED - the connection ended (the connection was closed). This stream is not live; whatever the "
      "agent reports meanwhile is lost. Reconnecting.\n" +
      AT +
      "DISCONNECTED - the service is not running (Connection refused (os error 111)). This stream is not live; "
      "whatever the agent reports meanwhile is lost. Reconnecting.\n" +
      AT +
      "DISCONNECTED - unknown reason (Resource temporarily unavailable (os error 11)). This stream is not live; "
      "whatever the agent reports meanwhile is lost. Reconnecting.\n" +
      AT + "connected to pellmora-agent 0.5.3 (unprivileged session)\n" + AT + "watching 1 UPS: usb:serial:1 (X)\n" +
      AT +
      "agent 0.5.3: enrolled with https://cloud.example; cloud reachable; source usb; WARNING - source "
      "unavailable: no UPS on the USB bus\n" +
      AT +
      "DISCONNECTED - the service is not running (Connection refused (os error 111)). This stream is not live; "
      "whatever the agent reports meanwhile is lost. Reconnecting.\n";
  // Only the closed queue ends this run; none of the disconnections ends it, because a connection
  // had already been made.
  EXPECT_EQ(follow_events(events, false), (Seen{text, STOPPED, 1}));
}

TEST(Watch, JsonLines) {
  // One second before NOW, so both its "ts" fields read 1740816899; load 10 is written as 10.0 and
  // every unset reading as null.
  auto s = reading(NOW - 1, 0x1);
  s.load_pct = 10;
  const std::vector<ClientEvent> events = {
      connected(true),
      snapshot({}),
      service(status()),
      push(Push::Sample{"u", s}),
      push(Push::Event{"u", 2, 1, NOW - 2}),
      push(notice(1, 2, 60, true)),
      failed(RequestKind::ServiceStatus, "reading the diagnostics: not enough privileges"),
      gone(DisconnectClass::ClosedByAgent, "the connection was closed"),
  };
  // The service_status item repeats the status record's own wire fields inside the event object,
  // after its "t" tag.
  const std::string status_fields =
      R"("agent_version":"0.5.3","agent_id":null,"enrolled":false,"cloud_url":"https://cloud.example","cloud_reachable":false,)"
      R"("last_ship_ts":null,"buffer_depth":0,"source":"mock","source_unavailable":null,"tick_interval_s":30,)"
      R"("branding":{"product_name":null,"accent_color":null},"shutdown":null)";
  // Samples and events are stamped with their own times, everything else with NOW. The shutdown
  // deadline is NOW + 60. The trouble item's "what" comes from the request kind. The disconnection
  // reason is written as the class's number.
  const std::string lines =
      R"({"ts":1740816900,"event":{"t":"connected","agent_version":"0.5.3","privileged":true}})"
      "\n"
      R"({"ts":1740816900,"event":{"t":"snapshot","devices":[]}})"
      "\n"
      R"({"ts":1740816900,"event":{"t":"service_status",)" +
      status_fields + "}}\n" +
      R"({"ts":1740816899,"event":{"t":"sample","device_uid":"u","state":{"ts":1740816899,"status_flags":1,"load_pct":10.0,"battery_charge":null,"battery_runtime_s":null,"battery_voltage":null,"input_voltage":null,"output_voltage":null,"input_frequency":null,"output_frequency":null,"temperature":null}}})"
      "\n"
      R"({"ts":1740816898,"event":{"t":"event","device_uid":"u","event_type":2,"severity":1,"ts":1740816898}})"
      "\n"
      R"({"ts":1740816900,"event":{"t":"shutdown","episode":3,"phase":1,"cause":2,"device_uid":"ups-1","deadline_ts":1740816960,"can_defer":true}})"
      "\n"
      R"({"ts":1740816900,"event":{"t":"trouble","what":"reading the diagnostics","reason":"reading the diagnostics: not enough privileges"}})"
      "\n"
      R"({"ts":1740816900,"event":{"t":"disconnected","reason":4,"detail":"the connection was closed"}})"
      "\n";
  EXPECT_EQ(follow_events(events, true), (Seen{lines, STOPPED, 1}));
}

// A UPS that stops answering keeps its last reading: once that is older than
// three sampling intervals it is shown again, once, with its age, in text and
// in JSON; a fresh reading ends that, and a new connection tells it anew.
TEST(Watch, AnOldReadingIsShownWithItsAge) {
  // Builds a device whose snapshot already carries a last reading, so the command has something to
  // call old.
  auto with_state = [](std::string uid, pellmora_ipc::payload::DeviceState s) {
    auto d = device(uid, std::nullopt);
    d.state = s;
    return d;
  };
  // 162 s old, past the 90 s threshold: once the status gives the interval it is told as "2 min 42
  // s ago", stamped with its own time.
  const auto silent = reading(NOW - 162, 0x1);  // 2025-03-01T08:12:18Z
  // Only 20 s old, under the threshold, so it is never told again.
  const auto recent = reading(NOW - 20, 0x1);
  // The old reading is told only after service(status()), since before that the interval is
  // unknown. The NOW-100 sample is already 100 s old when it arrives, so it is printed once, as an
  // old reading stamped 08:13:20Z, instead of as a plain line. The following fresh sample prints
  // normally.
  const std::vector<ClientEvent> events = {
      connected(true),
      snapshot({with_state("snmp:host:10.0.0.7:161", silent), with_state("usb:serial:1", recent)}),
      service(status()),                                      // the interval (30 s) is known from here on
      push(Push::Sample{"usb:serial:1", reading(NOW, 0x1)}),  // not news about the silent one
      push(Push::Sample{"snmp:host:10.0.0.7:161", reading(NOW - 100, 0x2)}),  // arrives old
      push(Push::Sample{"snmp:host:10.0.0.7:161", reading(NOW, 0x2)}),
      gone(DisconnectClass::ClosedByAgent, "the connection was closed"),
      connected(true),
      snapshot({with_state("snmp:host:10.0.0.7:161", silent)}),
      service(status()),
  };
  const std::string told =
      "2025-03-01T08:12:18Z  snmp:host:10.0.0.7:161: on mains; WARNING - last reading 2 min 42 s ago, "
      "none newer since\n";
  // After the reconnection the same silent reading is told again, because the new connection
  // starts its list of readings already told as old afresh.
  const std::string text =
      AT + "connected to pellmora-agent 0.5.3 (privileged session)\n" + AT +
      "watching 2 UPS: snmp:host:10.0.0.7:161, usb:serial:1\n" + AT +
      "agent 0.5.3: not enrolled; cloud not reachable; source mock\n" + told + AT +
      "usb:serial:1: on mains\n"
      "2025-03-01T08:13:20Z  snmp:host:10.0.0.7:161: on battery; WARNING - last reading 1 min 40 s ago, none newer "
      "since\n" +
      AT + "snmp:host:10.0.0.7:161: on battery\n" + AT +
      "DISCONNECTED - the connection ended (the connection was closed). This stream is not live; whatever the "
      "agent reports meanwhile is lost. Reconnecting.\n" +
      AT + "connected to pellmora-agent 0.5.3 (privileged session)\n" + AT +
      "watching 1 UPS: snmp:host:10.0.0.7:161\n" + AT +
      "agent 0.5.3: not enrolled; cloud not reachable; source mock\n" + told;
  EXPECT_EQ(follow_events(events, false), (Seen{text, STOPPED, 1}));

  // JSON gives the old reading as a sample whose ts is NOW − 162 = 1740816738, with an extra
  // "age_s" of 162.
  const std::vector<ClientEvent> json_events = {connected(true), snapshot({with_state("u", silent)}),
                                                service(status())};
  // Only the tail is checked; the earlier lines are the same as in JsonLines.
  const std::string last = follow_events(json_events, true).out;
  EXPECT_TRUE(
      last.ends_with(R"({"ts":1740816738,"event":{"t":"sample","device_uid":"u","state":{"ts":1740816738,)"
                     R"("status_flags":1,"load_pct":null,"battery_charge":null,"battery_runtime_s":null,)"
                     R"("battery_voltage":null,"input_voltage":null,"output_voltage":null,"input_frequency":null,)"
                     R"("output_frequency":null,"temperature":null},"age_s":162}})"
                     "\n"))
      << last;
}

TEST(Watch, EndsOfTheStream) {
  struct Case {
    const char* name;
    std::vector<ClientEvent> events;
    Seen expected;
  };
  // A disconnection before any connection ends the stream with an outcome instead of a
  // "Reconnecting" line. Not running, and a socket owned by something else, end with code 3. A
  // greeting failure or any other failure ends with 1. The refusal flagged with true passes its
  // text through and ends with 3. A refused subscription ends with 1 even after connecting, since
  // nothing could arrive.
  const std::vector<Case> cases = {
      {"no service to begin with",
       {gone(DisconnectClass::NotRunning, "No such file or directory (os error 2)")},
       {"", std::string(NOT_ANSWERING) + "\n", 3}},
      {"a socket owned by something else",
       {gone(DisconnectClass::AccessRefused, "the pipe is not owned by a SYSTEM process; refusing to talk to it")},
       {"", std::string(NOT_THE_SERVICE) + "\n", 3}},
      {"another protocol version",
       {gone(DisconnectClass::GreetingFailed, "versione di protocollo non compatibile")},
       {"", std::string(PROTOCOL_MISMATCH) + "\n", 1}},
      {"turned away for holding too many connections",
       {E{E::Disconnected{DisconnectClass::ClosedByAgent,
                          "The agent refused the connection: this account holds too many connections already.", true}}},
       {"", "The agent refused the connection: this account holds too many connections already.\n", 3}},
      {"any other first failure",
       {gone(DisconnectClass::OtherFailure, "Too many open files (os error 24)")},
       {"", "Too many open files (os error 24)\n", 1}},
      {"the subscription refused",
       {connected(false), failed(RequestKind::Subscribe, "subscribing to updates: not enough privileges")},
       {AT + "connected to pellmora-agent 0.5.3 (unprivileged session)\n",
        "The agent accepted the connection but refused the subscription (subscribing to updates: not enough "
        "privileges), so nothing would ever arrive on this stream.\n",
        1}},
      {"the client's queue closes", {}, {"", STOPPED, 1}},
  };
  for (const auto& c : cases) {
    // Names the case in any failure message, since all cases share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(follow_events(c.events, false), c.expected);
  }
}

TEST(Watch, TimeWithoutACalendarDateIsANumber) {
  // The largest time has no calendar date, so the line shows the raw number; severity 1 reads as
  // "info".
  const WatchItem item{WatchItem::Event{"u", 1, 1, std::numeric_limits<std::int64_t>::max()}};
  EXPECT_EQ(render::render_watch_line(item, NOW), "9223372036854775807  u EVENT: switched to battery (info)");
  const WatchItem broken{WatchItem::Trouble{"x", "\xff"}};
  // A reason the JSON writer cannot write comes out as an empty object rather than as a broken
  // line.
  EXPECT_EQ(render::render_watch_json(broken, NOW), "{}");
}

// ---- The whole command: interrupt, session client --------------------------------

// Calls `on_line` with the number of lines written so far, at each flush.
class LineWatcher : public std::stringbuf {
 public:
  // Used as the output buffer so a test can act at a given point in the output; it depends on each
  // written line being flushed.
  explicit LineWatcher(std::function<void(std::size_t)> on_line) : on_line_(std::move(on_line)) {}

 protected:
  // Called on each flush; it counts every newline in the whole buffer, so `n` is the total of
  // lines so far, not the number just added.
  int sync() override {
    const auto text = str();
    on_line_(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    // Zero tells the stream the flush succeeded.
    return 0;
  }

 private:
  std::function<void(std::size_t)> on_line_;
};

// Runs the whole command to its outcome on a fixed clock, with the interrupt source and client
// runner the test provides.
CliOutcome run_watch(bool json, const InterruptSource& interrupt, const ClientRunner& client, std::ostream& out) {
  const pellmora::Clock clock = pellmora::testing::FakeClock(NOW).clock();
  return run(watch_with(json, interrupt, client, out, clock));
}

TEST(Watch, CtrlCEndsWithSuccess) {
  // A client that connects and then waits for its token, as a quiet agent would.
  const ClientRunner client = [](pellmora_ipc::client::EventSender events, pellmora_ipc::client::RequestReceiver,
                                 pellmora::async::CancellationToken cancel) -> asio::awaitable<void> {
    (void)events.send(connected(true));
    co_await cancel.cancelled();
  };
  LineWatcher lines([](std::size_t n) {
    // Raised once the connected line is out. ctrl_c() must have installed its handler by then, or
    // SIGINT's default action would end the test process.
    if (n == 1) std::raise(SIGINT);
  });
  std::ostream out(&lines);
  const auto outcome = run_watch(false, ctrl_c(), client, out);
  // Ctrl-C ends the command as a success: nothing beyond the printed line, an empty message and
  // code 0.
  EXPECT_EQ(seen(lines.str(), outcome), (Seen{AT + "connected to pellmora-agent 0.5.3 (privileged session)\n", "", 0}));
}

TEST(Watch, AnInterruptThatCannotBeCaughtIsAFailure) {
  bool started = false;
  const ClientRunner client = [&](pellmora_ipc::client::EventSender, pellmora_ipc::client::RequestReceiver,
                                  pellmora::async::CancellationToken) -> asio::awaitable<void> {
    // Records whether the command ever started the client.
    started = true;
    co_return;
  };
  const InterruptSource refused =
      [](const asio::any_io_executor&) -> std::expected<pellmora::async::CancellationToken, std::string> {
    // The source fails as a handler that cannot be installed would, carrying the text the user
    // should see.
    return std::unexpected(
        "Ctrl-C could not be caught (Invalid argument), so this stream could not be stopped cleanly; it was not "
        "started.");
  };
  std::ostringstream out;
  const auto outcome = run_watch(false, refused, client, out);
  EXPECT_EQ(seen(out.str(), outcome), (Seen{"",
                                            "Ctrl-C could not be caught (Invalid argument), so this stream could not "
                                            "be stopped cleanly; it was not started.\n",
                                            1}));
  // When the interrupt cannot be armed, the client is never started.
  EXPECT_FALSE(started);
}

TEST(Watch, FollowsAScriptedAgentAcrossItsLoss) {
  namespace st = pellmora_ipc::testing::steps;
  // The first connection is greeted and answered, pushes one sample, then closes. Each answer is
  // given in the order listed, one per request the client makes after the greeting.
  auto first = st::greet(1, true);
  for (
      const char* res :
      {R"({"t":"ok"})",
       R"({"t":"snapshot","devices":[{"device_uid":"mock-onbattery","vendor":"Pellmora","model":"Simulated","serial":null,"source":1,"capabilities":[],"state":null}]})",
       R"({"t":"service_status","agent_version":"0.5.3","agent_id":null,"enrolled":false,"cloud_url":"","cloud_reachable":false,"last_ship_ts":null,"buffer_depth":0,"source":"mock","source_unavailable":null,"tick_interval_s":30,"branding":{"product_name":null,"accent_color":null},"shutdown":null})",
       R"({"t":"shutdown_notice","notice":null})"}) {
    first.push_back(st::answer(res));
  }
  first.push_back(st::write(
      R"({"t":"push","push":{"t":"sample","device_uid":"mock-onbattery","state":{"ts":1740816890,"status_flags":2,"load_pct":null,"battery_charge":80,"battery_runtime_s":null,"battery_voltage":null,"input_voltage":null,"output_voltage":null,"input_frequency":null,"output_frequency":null,"temperature":null}}})"
      "\n"));
  // Closing here makes the connection end, which the watch prints as the first DISCONNECTED line.
  first.push_back(st::close());
  // Every later attempt: the agent reads the hello and closes before its
  // welcome (reading first, so the close is an orderly end, not a reset).
  pellmora_ipc::testing::FakeAgent agent({first, {st::read_line(), st::close()}});

  const std::string path = agent.path();
  const ClientRunner client = [path](pellmora_ipc::client::EventSender events,
                                     pellmora_ipc::client::RequestReceiver requests,
                                     pellmora::async::CancellationToken cancel) {
    // Short back-off so the repeated failed reconnections happen quickly inside the test.
    pellmora_ipc::client::Timing timing;
    timing.backoff_base = std::chrono::milliseconds(5);
    timing.backoff_cap = std::chrono::milliseconds(20);
    // Connects to the fake agent's socket path instead of the agent's real one.
    const pellmora_ipc::client::Opener opener = [path](const asio::any_io_executor& ex) {
      return pellmora_ipc::transport::open_channel_at(ex, path);
    };
    return pellmora_ipc::client::run_client_with(std::move(events), std::move(requests), std::move(cancel), opener,
                                                 timing);
  };
  // Interrupted once the second disconnection line is out.
  LineWatcher lines([](std::size_t n) {
    // Six lines are the four from the first connection plus the two disconnection lines. Later
    // failed attempts repeat the same class and detail, so they print nothing and only the
    // interrupt can end the run.
    if (n == 6) std::raise(SIGINT);
  });
  std::ostream out(&lines);
  const auto outcome = run_watch(false, ctrl_c(), client, out);
  // The second disconnection is classed as a protocol mismatch: the agent closed before its
  // welcome. Its detail is the client's own text, printed as it is.
  const std::string expected =
      AT + "connected to pellmora-agent 0.5.3 (privileged session)\n" + AT +
      "watching 1 UPS: mock-onbattery (Simulated)\n" + AT +
      "agent 0.5.3: not enrolled; cloud not reachable; source mock\n"
      "2025-03-01T08:14:50Z  mock-onbattery: on battery; battery 80%\n" +
      AT +
      "DISCONNECTED - the connection ended (the connection was closed). This stream is not live; whatever the "
      "agent reports meanwhile is lost. Reconnecting.\n" +
      AT +
      "DISCONNECTED - incompatible protocol version (la connessione si è interrotta prima della risposta di "
      "benvenuto). This stream is not live; whatever the agent reports meanwhile is lost. Reconnecting.\n";
  // Interrupting while the client keeps reconnecting is still a clean end: empty message, code 0.
  EXPECT_EQ(seen(lines.str(), outcome), (Seen{expected, "", 0}));
}

}  // namespace
}  // namespace pellmora_agent::cli_client::watch
