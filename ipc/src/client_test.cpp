/*
 * Drives run_client_with against a scripted FakeAgent reached by socket path. The tests check the
 * ClientEvents it emits and the lines the agent received. collect() runs the client and an event
 * consumer on one io_context, feeds owner requests after the first Connected, and stops at an
 * event count or after a 10 s guard. Scripts are step vectors joined with then(), one script per
 * connection in order. The cancellation test runs the client on a thread of its own instead and
 * cancels it from the test thread.
 */
#include <pellmora_ipc/client.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include <pellmora_ipc/testing/fake_agent.hpp>

namespace pellmora_ipc::client {
namespace {

namespace st = testing::steps;
using testing::FakeAgent;
using testing::Step;
using namespace std::chrono_literals;

// Short back-off so reconnect cases finish quickly. Poll, request and greeting limits are long
// enough that no tick or timeout fires unless a test lowers them.
Timing fast_timing() {
  Timing t;
  t.poll_period = 30s;
  t.request_timeout = 20s;
  t.greeting_timeout = 20s;
  t.backoff_base = 10ms;
  t.backoff_cap = 40ms;
  return t;
}

// Takes the first list by value and appends the second to that copy.
std::vector<Step> then(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Answers the four opening requests: subscribe, snapshot, status, notice.
std::vector<Step> opening_answers() {
  // In the order the Session stages its opening batch, so each answer goes out with the id of its
  // request.
  return {
      st::answer(R"({"t":"ok"})"), st::answer(R"({"t":"snapshot","devices":[]})"),
      st::answer(
          R"({"t":"service_status","agent_version":"0.5.3","agent_id":null,"enrolled":false,"cloud_url":"https://c","cloud_reachable":false,"last_ship_ts":null,"buffer_depth":0,"source":"mock","source_unavailable":null,"tick_interval_s":30,"branding":{"product_name":null,"accent_color":null},"shutdown":null})"),
      st::answer(R"({"t":"shutdown_notice","notice":null})")};
}

// Runs the client until `count` events arrived (or 10 s passed), feeding it
// `requests` right after the first Connected event.
std::vector<ClientEvent> collect(Opener opener, std::size_t count, Timing timing = fast_timing(),
                                 std::vector<ClientRequest> requests = {}, bool close_requests = false) {
  asio::io_context io;
  auto [event_tx, event_rx] = pellmora::async::queue::channel<ClientEvent>();
  auto [request_tx, request_rx] = pellmora::async::queue::channel<ClientRequest>();
  pellmora::async::CancellationToken cancel;
  std::vector<ClientEvent> events;

  // An exception from either coroutine is rethrown out of io.run(), which fails the test.
  asio::co_spawn(io, run_client_with(std::move(event_tx), std::move(request_rx), cancel, std::move(opener), timing),
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  asio::co_spawn(
      io,
      [&, rx = std::move(event_rx), tx = std::optional(std::move(request_tx))]() mutable -> asio::awaitable<void> {
        bool fed = false;
        // Ends on the count or on a closed event queue; either way io.stop() halts the client
        // wherever it stands.
        while (events.size() < count) {
          auto ev = co_await rx.recv();
          if (!ev) break;
          events.push_back(std::move(*ev));
          // Requests are fed once, after the first Connected, so they reach the first session
          // right after its opening batch and take ids from 5 on.
          if (!fed && std::holds_alternative<ClientEvent::Connected>(events.back().kind)) {
            fed = true;
            for (auto& r : requests) (void)tx->send(std::move(r));
            if (close_requests) tx.reset();  // the last sender gone closes the channel
          }
        }
        io.stop();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // Stops a hung case after 10 s, so collect returns short and the size assertion reports it.
  asio::steady_timer guard(io, 10s);
  guard.async_wait([&](std::error_code ec) {
    // Only a real expiry stops the loop; a cancelled wait passes an error code.
    if (!ec) io.stop();
  });
  io.run();
  return events;
}

// Opens the channel at the given path instead of the default one.
Opener at(const std::string& path) {
  return [path](const asio::any_io_executor& ex) { return transport::open_channel_at(ex, path); };
}

// Leaves the remaining Disconnected fields at their defaults.
ClientEvent disconnected(DisconnectClass cls, std::string_view text) {
  return {ClientEvent::Disconnected{cls, std::string(text)}};
}

// Each case expects the same Disconnected twice; the second comes from the reconnect after the 10
// ms back-off. A denial with id 0 is not a Welcome and is expected as an incompatible protocol.
TEST(SessionClient, GreetingFailures) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    ClientEvent expected;
  };
  const std::vector<Case> cases = {
      {"closed before the welcome",
       {st::read_line(), st::close()},
       disconnected(DisconnectClass::GreetingFailed, ENDED_BEFORE_WELCOME)},
      {"other protocol version", st::greet(2), disconnected(DisconnectClass::GreetingFailed, INCOMPATIBLE_PROTOCOL)},
      {"refused greeting",
       {st::read_line(), st::write(R"({"t":"response","id":0,"res":{"t":"denied","reason":2}})"
                                   "\n")},
       disconnected(DisconnectClass::GreetingFailed, INCOMPATIBLE_PROTOCOL)},
      {"blank greeting",
       {st::read_line(), st::write("\n")},
       disconnected(DisconnectClass::GreetingFailed, INCOMPATIBLE_PROTOCOL)},
      {"greeting not UTF-8",
       {st::read_line(), st::write("\xfe\n")},
       disconnected(DisconnectClass::OtherFailure, "stream did not contain valid UTF-8")},
  };
  for (const auto& c : cases) {
    FakeAgent agent({c.script});
    auto events = collect(at(agent.path()), 2);
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0], c.expected) << c.name;
    EXPECT_EQ(events[1], c.expected) << c.name << " (the next attempt fails alike)";
  }
}

// The last field, true here, is the unanswered flag, which greet sets because the hello was sent.
TEST(SessionClient, SilentAgentIsGivenUpAfterTheGreetingLimit) {
  FakeAgent agent({{st::read_line(), st::hold()}});
  auto timing = fast_timing();
  timing.greeting_timeout = 100ms;
  auto events = collect(at(agent.path()), 1, timing);
  ASSERT_EQ(events.size(), 1u);
  // Not a failed greeting: nothing says the agent speaks another version.
  EXPECT_EQ(events[0], (ClientEvent{ClientEvent::Disconnected{DisconnectClass::OtherFailure,
                                                              std::string(NO_WELCOME_IN_TIME), false, true}}));
}

// Subscribe's Ok emits nothing, so three answer events follow Connected. The blank line, the junk
// line and the unmatched id 77 emit nothing either, which leaves the push, the close and the
// second Connected at seven events in all.
TEST(SessionClient, OpeningRequestsPushesAndTheEndOfAConnection) {
  // First connection: welcome, the four answers, a blank line, junk, a push,
  // an unmatched error, then the agent closes with nothing outstanding.
  auto first = then(st::greet(1, false), opening_answers());
  first =
      then(first, {st::write("   \n"), st::write("not json\n"),
                   st::write(R"({"t":"push","push":{"t":"event","device_uid":"u1","event_type":1,"severity":2,"ts":9}})"
                             "\n"),
                   st::write(R"({"t":"response","id":77,"res":{"t":"error","message":"late"}})"
                             "\n"),
                   st::close()});
  // Second connection: the ids start again at 1.
  auto second = then(st::greet(), {st::read_line(), st::hold()});
  FakeAgent agent({first, second});

  auto events = collect(at(agent.path()), 7);
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0], (ClientEvent{ClientEvent::Connected{false, "0.5.3"}}));
  EXPECT_TRUE(std::holds_alternative<ClientEvent::Snapshot>(events[1].kind));
  EXPECT_TRUE(std::holds_alternative<ClientEvent::ServiceStatus>(events[2].kind));
  EXPECT_EQ(events[3], (ClientEvent{ClientEvent::ShutdownNotice{std::nullopt}}));
  ASSERT_TRUE(std::holds_alternative<ClientEvent::Push>(events[4].kind));
  EXPECT_EQ(events[5], disconnected(DisconnectClass::ClosedByAgent, CONNECTION_CLOSED));
  EXPECT_EQ(events[6], (ClientEvent{ClientEvent::Connected{true, "0.5.3"}}));

  const auto lines = agent.received(0);
  // The hello plus the four opening requests. No poll is sent, because the poll period is 30 s.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], R"({"t":"request","id":1,"req":{"t":"subscribe"}})");
  EXPECT_EQ(lines[4], R"({"t":"request","id":4,"req":{"t":"get_shutdown_notice"}})");
  // The second session's opening line is checked once it has arrived.
  ASSERT_TRUE(agent.wait_for_lines(1, 2));
  EXPECT_EQ(agent.received(1)[1], R"({"t":"request","id":1,"req":{"t":"subscribe"}})");
}

// Six requests are outstanding at the close: the opening four, set_config and the command. The
// failures come in the PendingTable's iteration order, so their texts are compared as a multiset.
TEST(SessionClient, OutstandingRequestsFailWhenTheAgentCloses) {
  // The agent reads the opening requests, a set_config and a command, answers nothing, closes.
  auto script = then(st::greet(), {st::read_line(), st::read_line(), st::read_line(), st::read_line(), st::read_line(),
                                   st::read_line(), st::close()});
  FakeAgent agent({script});
  std::vector<ClientRequest> requests{{ClientRequest::SetConfig{}}, {ClientRequest::SendCommand{"mock-online", 4}}};
  auto events = collect(at(agent.path()), 8, fast_timing(), requests);
  ASSERT_EQ(events.size(), 8u);
  std::multiset<std::string> failures;
  for (std::size_t i = 1; i < 7; ++i) {
    auto* f = std::get_if<ClientEvent::RequestFailed>(&events[i].kind);
    ASSERT_NE(f, nullptr) << i;
    failures.insert(f->text);
    EXPECT_TRUE(f->unanswered) << f->text;
    // The failed command keeps what it was, so the window can name it; no other kind has a code.
    if (f->kind == RequestKind::Command) {
      EXPECT_EQ(f->device_uid, "mock-online");
      EXPECT_EQ(f->command_code, 4);
    } else {
      EXPECT_EQ(f->command_code, 0) << f->text;
    }
  }
  EXPECT_EQ(failures.count("saving the configuration: the connection was interrupted"), 1u);
  EXPECT_EQ(failures.count("sending a command to the UPS: the connection was interrupted"), 1u);
  EXPECT_EQ(failures.count("subscribing to updates: the connection was interrupted"), 1u);
  EXPECT_EQ(events[7], disconnected(DisconnectClass::ClosedByAgent, CONNECTION_CLOSED));
}

// Ids 5 to 8 go to the owner's four requests. The denial (reason 1) fails the first command, the
// Ok completes the second, the warning rides on ConfigSaved, and the final Ok for the shutdown
// answer emits nothing.
TEST(SessionClient, AnswersToOwnerRequests) {
  auto script = then(st::greet(1, false), opening_answers());
  script = then(script, {st::answer(R"({"t":"denied","reason":1})"), st::answer(R"({"t":"ok"})"),
                         st::answer(R"({"t":"ok_with_warning","message":"restart needed"})"),
                         st::answer(R"({"t":"ok"})"), st::hold()});
  FakeAgent agent({script});
  std::vector<ClientRequest> requests{{ClientRequest::SendCommand{"mock-online", 3}},
                                      {ClientRequest::SendCommand{"mock-online", 1}},
                                      {ClientRequest::SetConfig{}},
                                      {ClientRequest::AnswerShutdown{4, true}}};
  auto events = collect(at(agent.path()), 7, fast_timing(), requests);
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[4], (ClientEvent{ClientEvent::RequestFailed{RequestKind::Command, "mock-online",
                                                               "sending a command to the UPS: not enough privileges", 3,
                                                               message::DenyReason::NotPrivileged}}));
  EXPECT_EQ(events[5], (ClientEvent{ClientEvent::CommandDone{"mock-online", 1}}));
  EXPECT_EQ(events[6], (ClientEvent{ClientEvent::ConfigSaved{"restart needed"}}));
  ASSERT_TRUE(agent.wait_for_lines(0, 9));
  EXPECT_EQ(agent.received(0)[8], R"({"t":"request","id":8,"req":{"t":"shutdown_defer","episode":4}})");
}

// With a 50 ms timeout, all four opening requests fail during the agent's one-second pause. The
// late snapshot (id 2) is still forwarded; the late error (id 3) finds no entry and is only
// logged.
TEST(SessionClient, UnansweredRequestsTimeOutAndLateSnapshotsStillCount) {
  // The opening requests are read but answered only after their time ran out.
  auto script =
      then(st::greet(), {st::read_line(), st::read_line(), st::read_line(), st::read_line(), st::pause(1000ms),
                         st::write(R"({"t":"response","id":2,"res":{"t":"snapshot","devices":[]}})"
                                   "\n"),
                         st::write(R"({"t":"response","id":3,"res":{"t":"error","message":"late"}})"
                                   "\n"),
                         st::hold()});
  FakeAgent agent({script});
  auto timing = fast_timing();
  timing.request_timeout = 50ms;
  auto events = collect(at(agent.path()), 6, timing);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<ClientEvent::Connected>(events[0].kind));
  std::multiset<std::string> failures;
  for (std::size_t i = 1; i < 5; ++i) {
    auto* f = std::get_if<ClientEvent::RequestFailed>(&events[i].kind);
    ASSERT_NE(f, nullptr) << i;
    failures.insert(f->text);
    EXPECT_TRUE(f->unanswered) << f->text;
  }
  EXPECT_EQ(failures.count("reading the UPS state: no answer within the timeout"), 1u);
  EXPECT_EQ(failures.count("checking the automatic shutdown: no answer within the timeout"), 1u);
  // A late snapshot still counts; a late error is only logged.
  EXPECT_TRUE(std::holds_alternative<ClientEvent::Snapshot>(events[5].kind));
}

TEST(SessionClient, NoAgentMeansClassOneAndAGrowingBackOff) {
  // Uses the default Timing: a 500 ms base doubling up to a 15 s cap.
  EXPECT_EQ(backoff_after(0), 500ms);
  EXPECT_EQ(backoff_after(1), 1s);
  EXPECT_EQ(backoff_after(4), 8s);
  EXPECT_EQ(backoff_after(5), 15s);
  EXPECT_EQ(backoff_after(UINT32_MAX), 15s);

  // Three attempts at a missing path, 10, 20 and 40 ms apart, each reported as no agent running.
  auto events = collect(at("/nonexistent/pellmora.sock"), 3);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events)
    EXPECT_EQ(e, disconnected(DisconnectClass::NotRunning, "No such file or directory (os error 2)"));
}

// The owner closes while the agent keeps the connection open and every budget
// of the client is hours long: the client ends at once wherever it stands,
// and its event queue closes behind it (which ends the owner's forwarder).
TEST(SessionClient, CancellationEndsItWhileTheAgentHoldsTheConnection) {
  // Each case cancels at a different stage: in the greeting, with requests pending, and idle.
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::size_t lines_first;  // what the agent has read when the owner closes
  };
  const Case cases[] = {
      {"waiting for the welcome", {st::read_line(), st::hold()}, 1},
      {"connected with the opening requests outstanding",
       then(st::greet(), {st::read_line(), st::read_line(), st::read_line(), st::read_line(), st::hold()}), 5},
      {"connected and idle", then(then(st::greet(), opening_answers()), {st::hold()}), 5},
  };
  for (const Case& c : cases) {
    FakeAgent agent({c.script});
    Timing patient = fast_timing();
    // Hour-long budgets, so only cancellation can end the client within the 10 s wait.
    patient.poll_period = 1h;
    patient.request_timeout = 1h;
    patient.greeting_timeout = 1h;
    asio::io_context io;
    auto [event_tx, event_rx] = pellmora::async::queue::channel<ClientEvent>();
    auto [request_tx, request_rx] = pellmora::async::queue::channel<ClientRequest>();
    pellmora::async::CancellationToken cancel;
    std::promise<std::exception_ptr> ended;
    auto client = run_client_with(std::move(event_tx), std::move(request_rx), cancel, at(agent.path()), patient);
    asio::co_spawn(io, std::move(client), [&](std::exception_ptr e) { ended.set_value(e); });
    // The client runs on a runtime thread of its own, as in the programs; the
    // owner cancels from its thread.
    std::thread runtime([&] { io.run(); });

    // Waits until the agent has read the stage's lines, so the cancellation lands where the case
    // says.
    EXPECT_TRUE(agent.wait_for_lines(0, c.lines_first)) << c.name;
    cancel.cancel();
    auto done = ended.get_future();
    const bool ended_in_time = done.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended_in_time) << c.name;
    if (ended_in_time) {
      EXPECT_EQ(done.get(), nullptr) << c.name;
    } else {
      // Stops the runtime so join() cannot hang on a client that ignored the token.
      io.stop();
    }
    runtime.join();
    // try_recv yields buffered events until the queue is empty. The first error must be closed
    // rather than empty, which holds only once the client has dropped its sender.
    for (;;) {
      auto next = event_rx.try_recv();
      if (next) continue;
      EXPECT_EQ(next.error(), pellmora::async::TryRecvError::closed) << c.name;
      break;
    }
  }
}

TEST(SessionClient, DenyTexts) {
  EXPECT_EQ(deny_text(message::DenyReason::NotPrivileged, RequestKind::SetConfig),
            "saving the configuration: not enough privileges");
  EXPECT_EQ(deny_text(message::DenyReason::ProtocolMismatch, RequestKind::Snapshot),
            "reading the UPS state: incompatible protocol version");
  // Malformed has no text of its own and falls to the default branch.
  EXPECT_EQ(deny_text(message::DenyReason::Malformed, RequestKind::TestSnmp),
            "testing the SNMP target: invalid request");
}

}  // namespace
}  // namespace pellmora_ipc::client
