// The program's session on its runtime thread, drained from this thread the
// way the GUI loop does, against a scripted agent: events arrive in order,
// requests reach the agent, and stopping never waits on an agent that holds
// the connection without answering.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <pellmora/testing/scoped_env.hpp>
#include <pellmora_ipc/codec.hpp>
#include <pellmora_ipc/testing/fake_agent.hpp>
#include <pellmora_settings/app.hpp>

namespace pellmora_settings::app {
namespace {

namespace steps = pellmora_ipc::testing::steps;
using namespace std::chrono_literals;
using pellmora_ipc::client::ClientEvent;
using pellmora_ipc::client::ClientRequest;
using pellmora_ipc::payload::Push;

std::string event_push(std::int64_t ts) {
  using pellmora_ipc::message::ServerMessage;
  auto line = pellmora_ipc::codec::encode_line(ServerMessage{ServerMessage::Push{{Push::Event{"ups", 1, 2, ts}}}});
  return line.value_or("") + "\n";
}

TEST(SettingsSession, HandsEventsOverInOrderAndStopsWithoutWaitingOnTheAgent) {
  auto script = steps::greet();
  for (std::int64_t ts = 1; ts <= 50; ++ts) script.push_back(steps::write(event_push(ts)));
  script.push_back(steps::hold());  // never answers a request
  pellmora_ipc::testing::FakeAgent agent({script});
  pellmora::testing::ScopedEnv pipe("PELLMORA_PIPE", agent.path().c_str());

  state::Console console;
  Session session;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (console.events.size() < 50 && std::chrono::steady_clock::now() < deadline) {
    for (auto& event : session.take_events()) console.apply(std::move(event));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(console.events.size(), 50U);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(console.events[i].ts, static_cast<std::int64_t>(i + 1));
  EXPECT_TRUE(std::holds_alternative<state::Connected>(console.link));

  session.send({ClientRequest::SendCommand{"ups", 1}});
  // hello, subscribe, snapshot, status, shutdown state, then the command.
  EXPECT_TRUE(agent.wait_for_lines(0, 6));

  const auto before = std::chrono::steady_clock::now();
  session.stop();
  // The runtime gets 2 s; a generous bound catches a hang, not a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  session.send({ClientRequest::Refresh{}});  // after the end: dropped, no harm
}

}  // namespace
}  // namespace pellmora_settings::app
