// The session client on a runtime thread of its own, its events drained and
// applied on this thread the way the window's loop does: a scripted agent on a
// real socket, through the real client, into the console and its texts.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <pellmora_ipc/client.hpp>
#include <pellmora_ipc/codec.hpp>
#include <pellmora_ipc/testing/fake_agent.hpp>
#include <pellmora_settings/state.hpp>
#include <pellmora_settings/words.hpp>

namespace pellmora_settings::state {
namespace {

namespace st = pellmora_ipc::testing::steps;
namespace client = pellmora_ipc::client;
using pellmora_ipc::message::Response;
using pellmora_ipc::message::ServerMessage;
using pellmora_ipc::payload::DeviceState;
using pellmora_ipc::payload::DeviceView;
using pellmora_ipc::testing::FakeAgent;
using pellmora_ipc::testing::Step;
using namespace std::chrono_literals;

std::string line_of(ServerMessage message) {
  auto line = pellmora_ipc::codec::encode_line(message);
  EXPECT_TRUE(line.has_value());
  return line.value_or("");
}

// The "res" object of a response, for steps::answer, which sends it under the request's own id.
Step answer(Response res) {
  const std::string line = line_of({ServerMessage::Response{0, std::move(res)}});
  const auto start = line.find("\"res\":") + 6;
  return st::answer(line.substr(start, line.rfind('}') - start));
}

Step push(pellmora_ipc::payload::Push push) {
  return st::write(line_of({ServerMessage::Push{std::move(push)}}) + "\n");
}

DeviceView ups() {
  DeviceView d;
  d.device_uid = "usb:serial:AB12";
  d.model = "Back-UPS 700";
  d.capabilities = {"beeper_mute", "battery_test_quick"};
  return d;
}

DeviceState on_battery() {
  DeviceState s;
  s.ts = 1'700'000'000;
  s.status_flags = 0x2 | 0x20;
  s.battery_charge = 87.5;
  return s;
}

// The program's shape in small: the client on a runtime thread, the console on this one.
class Session {
 public:
  explicit Session(const std::string& path) {
    client::Timing timing;
    timing.backoff_base = 10ms;
    timing.backoff_cap = 40ms;
    auto opener = [path](const asio::any_io_executor& ex) {
      return pellmora_ipc::transport::open_channel_at(ex, path);
    };
    asio::co_spawn(
        io_, client::run_client_with(std::move(events_.first), std::move(requests_.second), cancel_, opener, timing),
        asio::detached);
    runtime_ = std::thread([this] { io_.run(); });
  }
  // As the program closes: cancel, then stop the runtime rather than wait on a
  // live connection, and join before anything the client uses is destroyed.
  ~Session() {
    cancel_.cancel();
    io_.stop();
    runtime_.join();
  }

  void send(client::ClientRequest request) { (void)requests_.first.send(std::move(request)); }

  // Drains and applies events until `done` holds, for at most 10 s.
  bool pump_until(const std::function<bool(const Console&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done(console)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      while (auto event = events_.second.try_recv()) console.apply(std::move(*event));
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  Console console;

 private:
  asio::io_context io_;
  pellmora::async::CancellationToken cancel_;
  // The client takes the events' sender and the requests' receiver.
  std::pair<pellmora::async::queue::Sender<client::ClientEvent>, pellmora::async::queue::Receiver<client::ClientEvent>>
      events_ = pellmora::async::queue::channel<client::ClientEvent>();
  std::pair<pellmora::async::queue::Sender<client::ClientRequest>,
            pellmora::async::queue::Receiver<client::ClientRequest>>
      requests_ = pellmora::async::queue::channel<client::ClientRequest>();
  std::thread runtime_;
};

TEST(ConsoleSession, ScriptedAgentThroughTheRealClient) {
  pellmora_ipc::payload::ServiceStatus status;
  status.agent_version = "0.5.3";
  status.shutdown = pellmora_ipc::shutdown::ShutdownStatus{true, "usb:serial:AB12"};
  std::vector<Step> script = st::greet(1, true);
  for (Step s : {answer({Response::Ok{}}), answer({pellmora_ipc::payload::SnapshotPayload{{ups()}}}), answer({status}),
                 answer({Response::ShutdownNotice{}}),
                 push({pellmora_ipc::payload::Push::Sample{"usb:serial:AB12", on_battery()}}),
                 push({pellmora_ipc::payload::Push::Event{"usb:serial:AB12", 1, 2, 1'700'000'000}}),
                 // The mute command fails, the configuration save succeeds with a warning.
                 answer({Response::Error{"the UPS did not answer"}}),
                 answer({Response::OkWithWarning{"restart needed"}}), st::hold()}) {
    script.push_back(std::move(s));
  }
  FakeAgent agent({script});
  Session session(agent.path());

  ASSERT_TRUE(session.pump_until([](const Console& c) { return !c.events.empty(); }));
  const Console& c = session.console;
  EXPECT_EQ(c.link, (Link{Connected{true, "0.5.3"}}));
  EXPECT_EQ(words::connection_summary(c.link), "live (agent 0.5.3, privileged session)");
  ASSERT_EQ(c.devices.size(), 1u);
  EXPECT_EQ(c.devices[0].state, on_battery());
  EXPECT_EQ(words::status_text(c.devices[0].state->status_flags), "On battery, Discharging");
  EXPECT_EQ(words::buttons_for(c.devices[0].capabilities), (std::vector<std::uint8_t>{3, 4}));
  EXPECT_EQ(protection_of(c.status), (Protection{Protection::On{"usb:serial:AB12"}}));
  EXPECT_EQ(words::protection_on(c.device_label("usb:serial:AB12")),
            "Automatic shutdown: on, powered by \u201CBack-UPS 700\u201D.");

  session.send({client::ClientRequest::SendCommand{"usb:serial:AB12", 3}});
  session.send({client::ClientRequest::SetConfig{}});
  ASSERT_TRUE(session.pump_until([](const Console& c) { return c.command && c.save_result; }));
  // The failed command names itself on the card's outcome line.
  ASSERT_FALSE(c.command->success);
  EXPECT_EQ(c.command->device_uid, "usb:serial:AB12");
  EXPECT_EQ(words::command_failed(c.command->code, c.command->text), "Mute beeper failed: the UPS did not answer.");
  EXPECT_TRUE(command_outcome_visible(*c.command, now()));
  EXPECT_EQ(c.save_result, (ResultRecord{"restart needed", 1, true}));
}

TEST(ConsoleSession, NoAgentIsNotRunning) {
  const std::string path = "/nonexistent-pellmora-test/agent.sock";
  Session session(path);
  ASSERT_TRUE(session.pump_until([](const Console& c) { return std::holds_alternative<Down>(c.link); }));
  EXPECT_EQ(std::get<Down>(session.console.link).cls, client::DisconnectClass::NotRunning);
  EXPECT_EQ(words::connection_summary(session.console.link),
            "interrupted \u2014 The UPS agent service does not appear to be running on this computer.");
}

}  // namespace
}  // namespace pellmora_settings::state
