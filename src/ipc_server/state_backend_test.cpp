/*
 * Tests `StateBackend` through a real connection handler on one end of a local socket pair, with
 * the test acting as the client and speaking the line-based JSON protocol. The tests cover the
 * handshake and the sentences sent back when no command queue, enrollment context or shutdown
 * supervisor is set. They check that kept status and snapshot encodings follow each kind of state
 * change. They also cover a settings edit followed by a stale repeat, and options such as a short
 * command limit and a fake probe reaching the handlers.
 */
#include "state_backend.hpp"

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <config/test_support.hpp>
#include "config_context.hpp"
#include "conn.hpp"
#include "test_support.hpp"
#include <pellmora/log.hpp>
#include <pellmora_ipc/codec.hpp>
#include <pellmora_ipc/line_reader.hpp>

namespace pellmora_agent::ipc_server::backend {
namespace {

using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;
using config::testing::read_file;
using config::testing::TempDir;
using config::testing::write_file;
using testing::run_op;

// The stored config carries an SNMP community, so the tests can check that views and raw answers
// never show it.
constexpr std::string_view STORED = R"({
  "source": "mock",
  "shutdown": {"enabled": false, "mains_device_id": null, "max_on_battery_min": 10, "countdown_s": 60},
  "snmp": {"targets": [{"host": "10.0.0.5", "community": "stored-community"}]}
})";

// The trailing newline ends the line the server reads; `response` has none because `next` returns
// lines without it.
std::string request(std::uint64_t id, const std::string& req) {
  return R"({"t":"request","id":)" + std::to_string(id) + R"(,"req":)" + req + "}\n";
}
std::string response(std::uint64_t id, const std::string& res) {
  return R"({"t":"response","id":)" + std::to_string(id) + R"(,"res":)" + res + "}";
}
std::string error_response(std::uint64_t id, std::string_view sentence) {
  return response(id, R"({"t":"error","message":")" + std::string(sentence) + R"("})");
}

// The agent's backend behind a real connection handler on one end of a socket
// pair; the test is the client on the other end.
class Agent {
 public:
  // `reader_` is built from `client_`, which works because `client_` is declared before it. The
  // config file and its context are set before the handler starts, so the first request already
  // sees them.
  explicit Agent(BackendOptions options, bool privileged = true) : reader_(client_, 1 << 20) {
    write_file(file, STORED);
    shared->set_config_context(std::make_shared<const config_patch::ConfigContext>(config_patch::ConfigContext{file}));
    Socket server(io_);
    asio::local::connect_pair(server, client_);
    PeerIdentity peer{"pid=77", privileged};
    // The completion handler rethrows, so an exception in the connection coroutine escapes the
    // test's `run` instead of passing silently.
    asio::co_spawn(io_,
                   conn::handle_connection_with_timeout(std::move(server), std::move(peer),
                                                        make_backend(shared, std::move(options)), "0.5.3",
                                                        conn::HANDSHAKE_TIMEOUT),
                   [](std::exception_ptr e, std::error_code) {
                     if (e) std::rethrow_exception(e);
                   });
    // The handshake happens in the constructor, so every test starts after the welcome line.
    send(R"({"t":"hello","protocol_version":1})"
         "\n");
    welcome = next();
  }

  void send(const std::string& bytes) { asio::write(client_, asio::buffer(bytes)); }
  std::string next() {
    auto line = run_op(io_, reader_.next());
    // A run that ends, a read error or end of stream all yield a marker string, so a failed
    // `EXPECT_EQ` shows readable text instead of crashing.
    if (!line || !line->has_value() || !line->value()) return "<no line>";
    return *line->value();
  }
  std::string ask(std::uint64_t id, const std::string& req) {
    send(request(id, req));
    return next();
  }

  TempDir dir;
  std::filesystem::path file = dir / "config.json";
  std::shared_ptr<SharedState> shared = SharedState::create();
  std::string welcome;

 private:
  // Declared before `client_` and `reader_`, which are built on it.
  asio::io_context io_;
  Socket client_{io_};
  pellmora_ipc::LineReader<Socket> reader_;
};

TEST(StateBackend, ClientsSeeTheAnswersAndSentencesOverTheSocket) {
  pellmora::log::ScopedSink quiet(std::make_shared<pellmora::log::MemorySink>());
  Agent agent(BackendOptions{});
  // `Agent` defaults to a privileged peer, and the welcome says so.
  EXPECT_EQ(agent.welcome, R"({"t":"welcome","protocol_version":1,"agent_version":"0.5.3","privileged":true})");

  struct Exchange {
    std::string req;
    std::string expected;
  };
  // With a fresh `SharedState`, the requests that need a queue, an enrollment context or a running
  // shutdown are each answered with their sentence.
  const Exchange exchanges[] = {
      {R"({"t":"get_config_raw"})", response(1, R"({"t":"config_raw","json":"{}"})")},
      {R"({"t":"get_snapshot"})", response(2, R"({"t":"snapshot","devices":[]})")},
      {R"({"t":"send_command","device_uid":"ups","kind":1})", error_response(3, NO_COMMAND_QUEUE)},
      {R"({"t":"enroll","blob":"UPS1AAAA"})", error_response(4, NO_ENROLL_CONTEXT)},
      {R"({"t":"shutdown_defer","episode":1})", error_response(5, NO_SHUTDOWN_RUNNING)},
      {R"({"t":"shutdown_ignore","episode":1})", error_response(6, NO_SHUTDOWN_RUNNING)},
      {R"({"t":"get_shutdown_notice"})", error_response(7, NO_SHUTDOWN_SUPERVISOR)},
  };
  std::uint64_t id = 0;
  // Ids run from 1 to 7 in order, matching the ids written into the expected responses.
  for (const auto& e : exchanges) EXPECT_EQ(agent.ask(++id, e.req), e.expected) << e.req;
}

// Status and snapshot answers are kept encoded between changes: after each
// kind of change a client sees exactly what encoding the state afresh gives.
TEST(StateBackend, KeptAnswersFollowEveryChangeOfTheState) {
  pellmora::log::ScopedSink quiet(std::make_shared<pellmora::log::MemorySink>());
  Agent agent(BackendOptions{});
  std::uint64_t id = 0;
  // Encodes the response afresh from the current state, so equality shows the kept encoding is
  // still up to date.
  auto fresh = [&](std::uint64_t n, pellmora_ipc::message::Response res) {
    const pellmora_ipc::message::ServerMessage m{pellmora_ipc::message::ServerMessage::Response{n, std::move(res)}};
    return *pellmora_ipc::codec::encode_line(m);
  };
  auto expect_current = [&](std::string_view step) {
    ++id;
    EXPECT_EQ(agent.ask(id, R"({"t":"get_service_status"})"), fresh(id, {service_status(*agent.shared)})) << step;
    ++id;
    EXPECT_EQ(agent.ask(id, R"({"t":"get_snapshot"})"), fresh(id, {snapshot(*agent.shared)})) << step;
  };
  expect_current("before any publication");
  // Asking twice without a change checks that the kept answer served again still matches.
  expect_current("asked again, unchanged");

  agent.shared->set_shutdown_settings({true, "ups", 10, 60});
  expect_current("shutdown settings");
  DeviceView ups;
  ups.device_uid = "ups";
  agent.shared->set_devices({ups});
  expect_current("device list");
  DeviceState reading;
  reading.ts = 1700000000;
  reading.status_flags = 0x2;
  agent.shared->set_device_state("ups", reading);
  expect_current("device reading");
  ServiceStatus status;
  status.agent_version = "0.5.3";
  status.source = "mock";
  agent.shared->set_service_status(status);
  expect_current("status");
  Brand brand;
  brand.raw_product_name = "Acme Guard";
  agent.shared->set_brand(brand);
  expect_current("brand");
  // The brand must appear in the status answer, not only match a fresh encoding.
  EXPECT_NE(agent.ask(++id, R"({"t":"get_service_status"})").find("Acme Guard"), std::string::npos);
}

TEST(StateBackend, AnEditFromTheSettingsWindowAndAStaleSecondOne) {
  pellmora::log::ScopedSink quiet(std::make_shared<pellmora::log::MemorySink>());
  Agent agent(BackendOptions{});
  const std::string view = agent.ask(1, R"({"t":"get_config_view"})");
  ASSERT_TRUE(view.find(R"("community_set":true)") != std::string::npos) << view;
  EXPECT_EQ(view.find("stored-community"), std::string::npos);
  // 12 is the length of `"based_on":"`, so `at` points at the first character of the token.
  const auto at = view.find(R"("based_on":")") + 12;
  const std::string based_on = view.substr(at, view.find('"', at) - at);

  const std::string patch =
      R"({"t":"set_config","patch":{"based_on":")" + based_on +
      R"(","shutdown":{"enabled":true,"mains_device_id":"mock-onbattery","max_on_battery_min":5,"countdown_s":60}}})";
  EXPECT_EQ(agent.ask(2, patch), response(2, R"({"t":"ok"})"));
  EXPECT_EQ(agent.shared->shutdown_status(), (ShutdownStatus{true, "mock-onbattery"}));
  // Sending the same patch again fails, because its `based_on` was taken before the first edit
  // changed the file.
  EXPECT_EQ(agent.ask(3, patch),
            error_response(3, "The configuration has changed since you opened it. Reload it and try again."));

  const std::string raw = agent.ask(4, R"({"t":"get_config_raw"})");
  // After the edit, the raw file shows the community as `[redacted]` instead of the stored value.
  EXPECT_NE(raw.find("[redacted]"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("stored-community"), std::string::npos) << raw;
}

TEST(StateBackend, OptionsReachTheHandlers) {
  pellmora::log::ScopedSink quiet(std::make_shared<pellmora::log::MemorySink>());
  BackendOptions options;
  // Nothing reads `rx` while the command waits, so the 20ms limit expires and the queued command
  // is left marked abandoned.
  options.command_answer_limit = 20ms;
  // The fake probe echoes the target host as `sysname`, so the answer proves the probe from the
  // options was called.
  options.probe = [](const config::SnmpTarget& target, ProbeParams) -> asio::awaitable<BackendResult<SnmpProbeResult>> {
    SnmpProbeResult result;
    result.outcome = pellmora_ipc::config::ProbeOutcome::Reachable;
    result.sysname = target.host;
    co_return result;
  };
  Agent agent(std::move(options));
  auto [tx, rx] = pellmora::async::queue::channel<LocalCommand>();
  agent.shared->set_command_sender(tx);
  EXPECT_EQ(agent.ask(1, R"({"t":"send_command","device_uid":"ups","kind":2})"), error_response(1, COMMAND_TIMED_OUT));
  auto queued = rx.try_recv();
  ASSERT_TRUE(queued);
  EXPECT_TRUE(queued->abandoned());

  const std::string view = agent.ask(2, R"({"t":"get_config_view"})");
  const auto at = view.find(R"("based_on":")") + 12;
  const std::string based_on = view.substr(at, view.find('"', at) - at);
  EXPECT_EQ(
      agent.ask(3,
                R"({"t":"test_snmp_target","target":{"from":0,"host":"10.0.0.5","port":161,"version":1},"based_on":")" +
                    based_on + R"("})"),
      response(3, R"({"t":"snmp_probe","outcome":1,"vendor":null,"model":null,"sysname":"10.0.0.5"})"));
}

}  // namespace
}  // namespace pellmora_agent::ipc_server::backend
