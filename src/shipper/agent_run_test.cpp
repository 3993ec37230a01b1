#include "agent_run.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include <pellmora/version.hpp>
#include <pellmora/async/spawn.hpp>
#include <pellmora/log.hpp>
#include <pellmora/log_fold.hpp>
#include <pellmora/testing/fake_clock.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora/testing/small_disk.hpp>
#include <pellmora_ipc/client.hpp>
#include <pellmora_ipc/oneshot.hpp>
#include <client/testing/test_cloud.hpp>
#include "enrolled_mode.hpp"
#include "test_support.hpp"

namespace pellmora_agent::shipper {
namespace {

using namespace std::chrono_literals;
namespace async = pellmora::async;
namespace client = pellmora_ipc::client;
namespace oneshot = pellmora_ipc::oneshot;
using pellmora_ipc::message::Request;
using pellmora_ipc::message::Response;
using pellmora_ipc::payload::Push;
using pellmora_ipc::shutdown::ShutdownPhase;

constexpr std::string_view NOT_ARMED = "shutdown not armed: this process is not the pellmora-agent service";

using pellmora::testing::read_file;
using pellmora::testing::write_file;

// Writes `file` until its file system has no room left.
bool fill_up(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return false;
  const std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
  return true;
}

// One agent run in this process: a temporary data folder and socket, the
// configuration written to its file, a clock the test moves, short intervals.
struct AgentRig {
  AgentRig() {
    config = config::AgentConfig::defaults();
    config.identity_path = dir / "identity.json";
    config.source = config::SourceKind::Mock;
    config_path = dir / "config.json";
    options.timing.unenrolled_interval = 20ms;
    options.timing.reread_period = 10ms;
    options.timing.read_limit = 1s;
    options.timing.clock = time.clock();
    options.environment = [](std::string_view) { return std::optional<std::string>(); };
  }

  std::filesystem::path socket() const { return dir / "agent.sock"; }

  // Runs the agent beside `driver` until both have ended. The driver cancels
  // `token`; a run that ends by itself cancels it too, so the pipe server ends.
  // Past the test watchdog the test fails.
  pellmora::Status run(asio::awaitable<void> driver) {
    write_file(config_path, *config::to_compact_json(config));
    asio::io_context context;
    io = &context;
    auto agent = [&]() -> asio::awaitable<pellmora::Status> {
      auto running = run_agent(config, config_path, token, options);
      pellmora::Status ended = co_await std::move(running);
      token.cancel();
      co_return ended;
    };
    auto ran = pellmora::testing::start(context, agent());
    pellmora::testing::start(context, std::move(driver));
    testing::run_all(context);
    io = nullptr;
    const std::optional<pellmora::Status>& ended = ran->result();
    if (!ended) return pellmora::fail("the run did not end");
    return *ended;
  }

  // A session client, as the tray runs it, on the agent's socket.
  void start_client() {
    auto [events_tx, events_rx] = async::queue::channel<client::ClientEvent>();
    auto [requests_tx, requests_rx] = async::queue::channel<client::ClientRequest>();
    events.emplace(std::move(events_rx));
    requests.emplace(std::move(requests_tx));
    client::Timing timing;
    timing.backoff_base = 10ms;
    client::Opener opener = [](const asio::any_io_executor& ex) { return pellmora_ipc::transport::open_channel(ex); };
    async::spawn_logged(
        *io, client::run_client_with(std::move(events_tx), std::move(requests_rx), token.child(), opener, timing),
        "session client");
  }

  // The next push of a kind that reaches the session client.
  template <class T>
  asio::awaitable<T> pushed() {
    for (;;) {
      auto event = co_await events->recv();
      if (!event) throw std::runtime_error("the session client ended");
      if (auto* p = std::get_if<client::ClientEvent::Push>(&event->kind)) {
        if (auto* value = std::get_if<T>(&p->push.kind)) co_return *value;
      }
    }
  }

  asio::awaitable<pellmora_ipc::shutdown::ShutdownNotice> notice_in(ShutdownPhase phase) {
    for (;;) {
      auto notice = co_await pushed<pellmora_ipc::shutdown::ShutdownNotice>();
      if (notice.phase == phase) co_return notice;
    }
  }

  asio::awaitable<ServiceStatus> status_with_source(std::string_view source) {
    for (;;) {
      auto status = co_await pushed<ServiceStatus>();
      if (status.source == source) co_return status;
    }
  }

  pellmora::testing::TempDir home{"pellmora-run"};
  std::filesystem::path dir = home.path();
  pellmora::testing::ScopedEnv data_dir{"PELLMORA_DATA_DIR", dir.c_str()};
  pellmora::testing::ScopedEnv pipe{"PELLMORA_PIPE", socket().c_str()};
  config::AgentConfig config;
  std::filesystem::path config_path;
  RunOptions options;
  pellmora::testing::FakeClock time{1000};
  async::CancellationToken token;
  asio::io_context* io = nullptr;
  std::optional<async::queue::Receiver<client::ClientEvent>> events;
  std::optional<async::queue::Sender<client::ClientRequest>> requests;
};

// One request over the socket, as the command line makes it.
// Takes the request by reference and names its copy: the g++ 12 coroutine trap (doc/architecture.md).
asio::awaitable<oneshot::Outcome> ask(const Request& request) {
  Request copy = request;
  auto exchange = oneshot::request(std::move(copy));
  co_return co_await std::move(exchange);
}

std::string error_text(const oneshot::Outcome& outcome) {
  if (!outcome) return outcome.error().message();
  if (const auto* e = std::get_if<Response::Error>(&outcome->kind)) return e->message;
  return "";
}

bool is_ok(const oneshot::Outcome& outcome) {
  return outcome && (std::holds_alternative<Response::Ok>(outcome->kind) ||
                     std::holds_alternative<Response::OkWithWarning>(outcome->kind));
}

template <class T>
std::optional<T> answer_as(const oneshot::Outcome& outcome) {
  if (!outcome) return std::nullopt;
  if (const auto* v = std::get_if<T>(&outcome->kind)) return *v;
  return std::nullopt;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AgentRun, SamplesAndPushesReachASubscribedClientWithoutAnIdentity) {
  for (const bool identity : {false}) {
    AgentRig r;
    const std::string identity_text = R"({"agent_id":"a1","client_id":"c1","client_secret":"s1"})";
    if (identity) write_file(r.config.identity_path, identity_text);
    auto sink = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::ScopedSink guard(sink);

    const auto ended = r.run([](AgentRig& r) -> asio::awaitable<void> {
      r.start_client();
      auto sample = co_await r.pushed<Push::Sample>();
      EXPECT_TRUE(sample.device_uid == "mock-online" || sample.device_uid == "mock-onbattery");
      EXPECT_EQ(sample.state.ts, 1000);

      const Request snapshot_request{Request::GetSnapshot{}};
      auto snapshot = co_await ask(snapshot_request);
      auto devices = answer_as<pellmora_ipc::payload::SnapshotPayload>(snapshot);
      EXPECT_EQ(devices ? devices->devices.size() : 0u, 2u);
      const Request asked_request{Request::GetServiceStatus{}};
      auto asked = co_await ask(asked_request);
      auto status = answer_as<ServiceStatus>(asked);
      EXPECT_TRUE(status);
      if (status) {
        EXPECT_EQ(status->source, "mock");
        EXPECT_FALSE(status->enrolled);
        EXPECT_EQ(status->agent_id, std::nullopt);
        EXPECT_EQ(status->tick_interval_s, 30u);
        EXPECT_EQ(status->agent_version, pellmora::BUILD_VERSION);
      }
      r.token.cancel();
    }(r));
    EXPECT_TRUE(ended) << ended.error().render();
    EXPECT_EQ(sink->count("not enrolled; reading the UPS locally and serving the local endpoint"), identity ? 0u : 1u);
    EXPECT_EQ(sink->count("shutdown requested; stopping the local loop"), 1u);
    EXPECT_EQ(sink->count("ipc: shutdown requested; stopping listener"), 1u);
    EXPECT_FALSE(std::filesystem::exists(r.socket()));
    if (identity) {
      EXPECT_EQ(read_file(r.config.identity_path), identity_text);
    }
  }
}

// A folded line's count is written when its minute ends, by the running
// agent's own clock, though nothing more is logged.
TEST(AgentRun, TheRunningAgentWritesAFoldedCountWhenItsMinuteEnds) {
  AgentRig r;
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  pellmora::log::Fold fold(r.time.clock());
  const auto ended =
      r.run([](AgentRig& r, pellmora::log::Fold& fold, const pellmora::log::MemorySink& sink) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) fold.emit("uid 1000", pellmora::log::Level::Info, "t", "denied");
        r.time.advance(std::chrono::minutes(1));
        while (sink.count("denied") < 2) co_await pause(20ms);
        r.token.cancel();
      }(r, fold, *sink));
  EXPECT_TRUE(ended) << ended.error().render();
  const auto records = sink->records();
  std::vector<std::string> counts;
  for (const auto& record : records) {
    if (record.message == "denied") counts.push_back(record.field("left_out"));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"", "1"}));
}

TEST(AgentRun, CountdownReachesTheClientAndOnlyOnePostponeIsAccepted) {
  AgentRig r;
  r.config.shutdown = {true, "mock-onbattery", 0, 60};
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);

  const auto ended = r.run([](AgentRig& r) -> asio::awaitable<void> {
    r.start_client();
    auto counting = co_await r.notice_in(ShutdownPhase::Counting);
    EXPECT_EQ(counting.device_uid, "mock-onbattery");
    EXPECT_EQ(counting.deadline_ts, 1060);
    EXPECT_EQ(counting.cause, pellmora_ipc::shutdown::ShutdownCause::TimeCap);
    EXPECT_TRUE(counting.can_defer);
    const Request asked_request{Request::GetShutdownNotice{}};
    auto asked = co_await ask(asked_request);
    auto current = answer_as<Response::ShutdownNotice>(asked);
    EXPECT_TRUE(current && current->notice && current->notice->episode == counting.episode);

    r.time.set(1030);
    const Request first_request{Request::ShutdownDefer{counting.episode}};
    auto first = co_await ask(first_request);
    EXPECT_TRUE(is_ok(first)) << error_text(first);
    auto deferred = co_await r.notice_in(ShutdownPhase::Deferred);
    EXPECT_EQ(deferred.deadline_ts, 1090);
    EXPECT_FALSE(deferred.can_defer);
    const Request second_request{Request::ShutdownDefer{counting.episode}};
    auto second = co_await ask(second_request);
    EXPECT_EQ(error_text(second), "This shutdown has already been postponed once and cannot be postponed again.");

    r.time.set(1090);
    auto expired = co_await r.notice_in(ShutdownPhase::Expired);
    EXPECT_EQ(expired.episode, counting.episode);
    r.token.cancel();
  }(r));
  EXPECT_TRUE(ended) << ended.error().render();
  // The test process was never armed: the power-off is refused, loudly.
  EXPECT_GE(sink->count(NOT_ARMED), 1u);
}

TEST(AgentRun, HotConfigurationChangeTakesEffectWithoutARestart) {
  AgentRig r;
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);

  const auto ended = r.run([](AgentRig& r) -> asio::awaitable<void> {
    r.start_client();
    co_await r.pushed<Push::Sample>();
    const Request viewed_request{Request::GetConfigView{}};
    auto viewed = co_await ask(viewed_request);
    auto view = answer_as<pellmora_ipc::config::ConfigView>(viewed);
    EXPECT_TRUE(view);
    pellmora_ipc::config::ConfigPatch patch;
    patch.based_on = view ? view->based_on : "";
    patch.source = pellmora_ipc::config::SourceChoice::Snmp;
    pellmora_ipc::config::SnmpTargetPatch target;
    // A closed port on this machine: the SNMP source learns nothing, and no
    // datagram leaves the loopback interface.
    target.host = "127.0.0.1";
    target.port = 1;
    patch.snmp_targets = std::vector<pellmora_ipc::config::SnmpTargetPatch>{target};
    const Request saved_request{Request::SetConfig{patch}};
    auto saved = co_await ask(saved_request);
    EXPECT_TRUE(is_ok(saved)) << error_text(saved);

    // The running agent follows: a new status names the new source...
    auto status = co_await r.status_with_source("snmp");
    EXPECT_FALSE(status.source_unavailable);
    // ...and the simulated UPSes leave the client's view once the new source has been asked.
    bool mock_shown = true;
    for (int attempt = 0; attempt < 300 && mock_shown; ++attempt) {
      const Request snapshot_request{Request::GetSnapshot{}};
      auto snapshot = co_await ask(snapshot_request);
      auto devices = answer_as<pellmora_ipc::payload::SnapshotPayload>(snapshot);
      mock_shown = !devices;
      if (devices) {
        for (const auto& d : devices->devices) mock_shown |= d.device_uid.starts_with("mock-");
      }
      if (mock_shown) co_await pause(10ms);
    }
    EXPECT_FALSE(mock_shown);
    r.token.cancel();
  }(r));
  EXPECT_TRUE(ended) << ended.error().render();
  EXPECT_EQ(sink->count("configuration changed; rebuilding the device source"), 1u);
  EXPECT_EQ(sink->count("not enrolled; reading the UPS locally and serving the local endpoint"), 1u);
  EXPECT_NE(read_file(r.config_path).find(R"("source": "snmp")"), std::string::npos) << read_file(r.config_path);
}

// Hands the run's shared state to the test, then starts the real pipe server.
PipeServerStarter keeping_state(std::shared_ptr<SharedState>& held) {
  return [&held](const asio::any_io_executor& executor, const config::AgentConfig& config,
                 std::shared_ptr<SharedState> state, async::CancellationToken cancel,
                 const asio::any_io_executor& blocking) {
    held = state;
    start_pipe_server(executor, config, std::move(state), std::move(cancel), blocking);
  };
}

// Polls until `done` holds (bounded), pausing between looks.
asio::awaitable<bool> eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) co_return true;
    co_await pause(10ms);
  }
  co_return done();
}

// --source names the source for the whole run: a re-read of the file after a
// change keeps it, whatever source the file names.
TEST(AgentRun, TheCommandLineSourceHoldsWhenTheFileIsReadAgain) {
  AgentRig r;
  r.config.source_override = config::SourceKind::Mock;
  std::shared_ptr<SharedState> held;
  r.options.pipe_server = keeping_state(held);
  std::vector<config::SourceKind> built;
  r.options.make_source = [&built](const config::AgentConfig& c, const std::filesystem::path& path) {
    built.push_back(c.source);
    return make_source(c, path, {});
  };

  const auto ended = r.run([](AgentRig& r, std::shared_ptr<SharedState>& held,
                              std::vector<config::SourceKind>& built) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return held && built.size() == 1; }));
    write_file(r.config_path, R"({"source": "snmp", "snmp": {"targets": [{"host": "127.0.0.1", "port": 1}]}})");
    held->bump_reconfig();
    EXPECT_TRUE(co_await eventually([&] { return built.size() == 2; }));
    const Request asked_request{Request::GetServiceStatus{}};
    auto asked = co_await ask(asked_request);
    auto status = answer_as<ServiceStatus>(asked);
    EXPECT_EQ(status ? status->source : "", "mock");
    // and says what holds it, so that no client promises a stored source is read
    EXPECT_EQ(status ? status->source_override : std::nullopt, "--source mock");
    r.token.cancel();
  }(r, held, built));
  EXPECT_TRUE(ended) << ended.error().render();
  EXPECT_EQ(built, (std::vector<config::SourceKind>{config::SourceKind::Mock, config::SourceKind::Mock}));
}

// Under systemd this is when the service reports ready: once the source is
// built and the status says what it reads, never for a run that cannot start.
TEST(AgentRun, StartedOnceTheSourceIsBuiltAndNeverForARunThatCannotStart) {
  for (const bool runnable : {true, false}) {
    SCOPED_TRACE(runnable ? "mock" : "snmp without targets");
    AgentRig r;
    if (!runnable) r.config.source = config::SourceKind::Snmp;
    std::shared_ptr<SharedState> held;
    r.options.pipe_server = keeping_state(held);
    int built = 0;
    r.options.make_source = [&built](const config::AgentConfig& c, const std::filesystem::path& path) {
      ++built;
      return make_source(c, path, {});
    };
    std::vector<std::pair<int, bool>> started;  // sources built, status published
    r.options.started = [&] { started.emplace_back(built, held && held->service_status().has_value()); };

    const auto ended = r.run([](AgentRig& r, std::vector<std::pair<int, bool>>& started) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await eventually([&] { return !started.empty() || r.token.is_cancelled(); }));
      r.token.cancel();
    }(r, started));
    EXPECT_EQ(static_cast<bool>(ended), runnable);
    if (runnable) {
      ASSERT_FALSE(started.empty());
      EXPECT_EQ(started.front(), std::make_pair(1, true));
    } else {
      EXPECT_TRUE(started.empty());
    }
  }
}

// A shutdown edit saved through the pipe needs no rebuild; an enrollment that
// follows must not bring the raw view back to the start-up configuration.
TEST(AgentRun, TheRawViewAfterAnEnrollmentKeepsEarlierEdits) {
  AgentRig r;
  std::shared_ptr<SharedState> held;
  r.options.pipe_server = keeping_state(held);
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  static constexpr std::string_view LOCAL_MODE = "not enrolled; reading the UPS locally and serving the local endpoint";

  const auto ended = r.run([](AgentRig& r, std::shared_ptr<SharedState>& held,
                              pellmora::log::MemorySink& sink) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await eventually([&] { return held != nullptr; }));
    const Request viewed_request{Request::GetConfigView{}};
    auto viewed = co_await ask(viewed_request);
    auto view = answer_as<pellmora_ipc::config::ConfigView>(viewed);
    EXPECT_TRUE(view);
    pellmora_ipc::config::ConfigPatch patch;
    patch.based_on = view ? view->based_on : "";
    patch.shutdown = pellmora_ipc::config::ShutdownPatch{true, "mock-online", 25, 95};
    const Request saved_request{Request::SetConfig{patch}};
    auto saved = co_await ask(saved_request);
    EXPECT_TRUE(is_ok(saved)) << error_text(saved);

    // What a pipe enrollment signals once its files are written.
    held->publish_enrolled("https://cloud.example");
    EXPECT_TRUE(co_await eventually([&] { return sink.count(LOCAL_MODE) == 2; }));
    const Request raw_request{Request::GetConfigRaw{}};
    auto raw = co_await ask(raw_request);
    auto text = answer_as<Response::ConfigRaw>(raw);
    EXPECT_TRUE(text);
    if (text) {
      EXPECT_NE(
          text->json.find(
              R"("shutdown":{"enabled":true,"mains_device_id":"mock-online","max_on_battery_min":25,"countdown_s":95})"),
          std::string::npos)
          << text->json;
      EXPECT_NE(text->json.find(R"("cloud_url":"https://cloud.example")"), std::string::npos) << text->json;
    }
    r.token.cancel();
  }(r, held, *sink));
  EXPECT_TRUE(ended) << ended.error().render();
}

// A pipe enrollment whose address could not be merged into an unreadable
// configuration file: the run says so at WARN and goes on with the address,
// rather than reporting a failed re-read as an error.
TEST(AgentRun, AnEnrollmentWhoseAddressWasNotSavedIsAWarning) {
  AgentRig r;
  std::shared_ptr<SharedState> held;
  r.options.pipe_server = keeping_state(held);
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  static constexpr std::string_view LOCAL_MODE = "not enrolled; reading the UPS locally and serving the local endpoint";

  const auto ended = r.run(
      [](AgentRig& r, std::shared_ptr<SharedState>& held, pellmora::log::MemorySink& sink) -> asio::awaitable<void> {
        EXPECT_TRUE(co_await eventually([&] { return held != nullptr && sink.count(LOCAL_MODE) == 1; }));
        write_file(r.config_path, "{ broken by hand");
        held->publish_enrolled("https://cloud.example");
        EXPECT_TRUE(co_await eventually([&] { return sink.count(LOCAL_MODE) == 2; }));
        const Request raw_request{Request::GetConfigRaw{}};
        auto raw = co_await ask(raw_request);
        auto text = answer_as<Response::ConfigRaw>(raw);
        EXPECT_TRUE(text && text->json.find(R"("cloud_url":"https://cloud.example")") != std::string::npos);
        r.token.cancel();
      }(r, held, *sink));
  EXPECT_TRUE(ended) << ended.error().render();
  std::size_t warned = 0;
  for (const auto& rec : sink->records()) {
    EXPECT_NE(rec.level, pellmora::log::Level::Error) << rec.message;
    if (rec.message !=
        "the enrollment's cloud address was not saved: the configuration file cannot be read; the "
        "agent uses the address until it is restarted")
      continue;
    ++warned;
    EXPECT_EQ(rec.level, pellmora::log::Level::Warn);
    EXPECT_EQ(rec.field("cloud_url"), "https://cloud.example");
    EXPECT_EQ(rec.field("path"), r.config_path.string());
  }
  EXPECT_EQ(warned, 1u);
}

// The identity goes away between the mode choice and the cloud session: the
// agent says why in its log and status and goes on protecting the machine.
TEST(AgentRun, AnEnrolledModeThatCannotBeSetUpLeavesLocalProtectionRunning) {
  AgentRig r;
  r.config.cloud_url = "https://127.0.0.1:1";
  r.config.shutdown = {true, "mock-onbattery", 0, 60};
  write_file(r.config.identity_path, R"({"agent_id":"a1","client_id":"c1","client_secret":"s1"})");
  r.options.before_cloud_session = [&r] { std::filesystem::remove(r.config.identity_path); };
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);

  const auto ended = r.run([](AgentRig& r) -> asio::awaitable<void> {
    r.start_client();
    // The status naming the fault and the countdown's first notice come in
    // either order, pushed or as the answers the client reads on connecting
    // (the fault may come before the client does): wait for both.
    std::optional<ServiceStatus> failed;
    std::optional<pellmora_ipc::shutdown::ShutdownNotice> counting;
    const auto saw_status = [&](const ServiceStatus& status) {
      if (status.cloud_error) failed = status;
    };
    const auto saw_notice = [&](const pellmora_ipc::shutdown::ShutdownNotice& notice) {
      if (notice.phase == ShutdownPhase::Counting && !counting) counting = notice;
    };
    while (!failed || !counting) {
      auto event = co_await r.events->recv();
      if (!event) throw std::runtime_error("the session client ended");
      if (auto* read = std::get_if<client::ClientEvent::ServiceStatus>(&event->kind)) saw_status(read->status);
      if (auto* read = std::get_if<client::ClientEvent::ShutdownNotice>(&event->kind); read && read->notice) {
        saw_notice(*read->notice);
      }
      auto* p = std::get_if<client::ClientEvent::Push>(&event->kind);
      if (!p) continue;
      if (auto* status = std::get_if<ServiceStatus>(&p->push.kind)) saw_status(*status);
      if (auto* notice = std::get_if<pellmora_ipc::shutdown::ShutdownNotice>(&p->push.kind)) saw_notice(*notice);
    }
    const ServiceStatus& status = *failed;
    EXPECT_TRUE(status.enrolled);
    EXPECT_EQ(status.agent_id, "a1");
    EXPECT_FALSE(status.cloud_reachable);
    EXPECT_NE(status.cloud_error->find("initializing shipper state"), std::string::npos) << *status.cloud_error;
    EXPECT_NE(status.cloud_error->find("UPS_ENROLL_CODE required when no identity file exists"), std::string::npos);
    EXPECT_EQ(counting->device_uid, "mock-onbattery");
    r.token.cancel();
  }(r));
  EXPECT_TRUE(ended) << ended.error().render();
  EXPECT_EQ(sink->count("enrolled mode could not run; local protection continues without the cloud until the agent is "
                        "restarted"),
            1u);
  EXPECT_EQ(sink->count("loaded existing identity from disk"), 0u);
}

// The rig as an enrolled agent: an identity on disk, the test cloud as its
// cloud, one fake UPS "ups-1" with the given flags, short rounds.
std::shared_ptr<testing::FakeSource> enrolled_on_one_ups(AgentRig& r,
                                                         const pellmora_agent::client::testing::TestCloud& cloud,
                                                         asio::thread_pool& pool, std::uint32_t flags) {
  r.config.cloud_url = cloud.url();
  write_file(r.config.identity_path, R"({"agent_id":"agent-1","client_id":"client-1","client_secret":"secret-1"})");
  auto source = std::make_shared<testing::FakeSource>();
  source->order = {"ups-1"};
  source->flags["ups-1"] = flags;
  r.options.make_source = [source](const config::AgentConfig&, const std::filesystem::path&) { return source; };
  r.options.blocking = pool.get_executor();
  r.options.cloud.round_wait = 20ms;
  r.options.timing.min_interval = 10ms;
  r.options.timing.max_interval = 20ms;
  return source;
}

// An enrolled agent in this process against the test cloud: the source's UPS
// going on battery becomes an event the cloud receives, beside snapshots and
// heartbeats, and the status says enrolled and reachable.
TEST(AgentRun, AnEnrolledAgentShipsReadingsAndEventsToTheCloud) {
  pellmora_agent::client::testing::TestCloud cloud;
  pellmora_agent::client::testing::TrustTestCa trust(cloud);
  AgentRig r;
  asio::thread_pool pool(2);
  auto source = enrolled_on_one_ups(r, cloud, pool, 0x1);

  const auto ended = r.run([](AgentRig& r, pellmora_agent::client::testing::TestCloud& cloud,
                              std::shared_ptr<testing::FakeSource> source) -> asio::awaitable<void> {
    auto sent = [&cloud](std::string_view fragment) {
      for (const auto& req : cloud.requests_to("/v1/ingest")) {
        if (req.body.find(fragment) != std::string::npos) return true;
      }
      return false;
    };
    for (int i = 0; i < 500 && !sent(R"("kind":1)"); ++i) co_await pause(10ms);
    EXPECT_TRUE(sent(R"("kind":1)"));
    source->flags["ups-1"] = 0x2;
    for (int i = 0; i < 500 && !sent(R"("type":1,)"); ++i) co_await pause(10ms);
    EXPECT_TRUE(sent(R"("type":1,"severity":2,"payload":{"from":1,"to":2})"));

    const Request asked_request{Request::GetServiceStatus{}};
    auto asked = co_await ask(asked_request);
    auto status = answer_as<ServiceStatus>(asked);
    EXPECT_TRUE(status && status->enrolled && status->cloud_reachable);
    EXPECT_EQ(status ? status->agent_id : std::nullopt, "agent-1");
    EXPECT_FALSE(cloud.requests_to("/v1/heartbeat").empty());
    r.token.cancel();
  }(r, cloud, source));
  EXPECT_TRUE(ended) << ended.error().render();
  EXPECT_EQ(cloud.take_breaches(), pellmora_agent::client::testing::NO_BREACHES);
}

// A configuration change restarts enrolled mode while the machine runs on
// battery: the power failure goes on as one episode. The on-battery clock is
// not set back (the countdown opens when it would have without the change),
// and the mains coming back cancels that countdown. The restart reads as
// one in the log, and the signing key that the cloud's settings bring is no
// cause for a warning.
TEST(AgentRun, AnEnrolledRestartKeepsTheEpisodeOfThePowerFailure) {
  pellmora_agent::client::testing::TestCloud cloud;
  pellmora_agent::client::testing::TrustTestCa trust(cloud);
  AgentRig r;
  asio::thread_pool pool(2);
  // One minute on battery, then a countdown of one minute.
  r.config.shutdown = {true, "ups-1", 1, 60};
  auto source = enrolled_on_one_ups(r, cloud, pool, 0x2);
  cloud.settings(R"({"command_signing_public_key": ")" + cloud.signing_public_key() + R"("})");
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);

  const auto ended = r.run([](AgentRig& r, pellmora::log::MemorySink& sink,
                              std::shared_ptr<testing::FakeSource> source) -> asio::awaitable<void> {
    r.start_client();
    // The power failed at 1000: the first reading opened the episode.
    co_await r.pushed<Push::Sample>();
    r.time.set(1030);

    const Request viewed_request{Request::GetConfigView{}};
    auto viewed = co_await ask(viewed_request);
    auto view = answer_as<pellmora_ipc::config::ConfigView>(viewed);
    EXPECT_TRUE(view);
    pellmora_ipc::config::ConfigPatch patch;
    patch.based_on = view ? view->based_on : "";
    pellmora_ipc::config::SnmpTargetPatch target;
    target.host = "127.0.0.1";
    target.port = 1;
    patch.snmp_targets = std::vector<pellmora_ipc::config::SnmpTargetPatch>{target};
    const Request saved_request{Request::SetConfig{patch}};
    auto saved = co_await ask(saved_request);
    EXPECT_TRUE(is_ok(saved)) << error_text(saved);
    for (int i = 0; i < 500 && sink.count("loaded existing identity from disk") < 2; ++i) co_await pause(10ms);
    EXPECT_EQ(sink.count("loaded existing identity from disk"), 2u) << "enrolled mode did not restart";
    // Readings of the restarted mode.
    co_await r.pushed<Push::Sample>();
    co_await r.pushed<Push::Sample>();

    // One minute after the power failed, not after the restart.
    r.time.set(1060);
    std::optional<pellmora_ipc::shutdown::ShutdownNotice> counting;
    for (int i = 0; i < 500 && !counting; ++i) {
      const Request asked_request{Request::GetShutdownNotice{}};
      auto asked = co_await ask(asked_request);
      auto current = answer_as<Response::ShutdownNotice>(asked);
      if (current && current->notice && current->notice->phase == ShutdownPhase::Counting) {
        counting = current->notice;
      } else {
        co_await pause(10ms);
      }
    }
    EXPECT_TRUE(counting) << "no countdown one minute after the power failed";
    if (counting) {
      EXPECT_EQ(counting->deadline_ts, 1120);
      EXPECT_EQ(counting->episode, 1u);
    }

    source->flags["ups-1"] = 0x1;
    auto cancelled = co_await r.notice_in(ShutdownPhase::Cancelled);
    EXPECT_EQ(cancelled.episode, 1u);
    r.token.cancel();
  }(r, *sink, source));
  EXPECT_TRUE(ended) << ended.error().render();
  EXPECT_EQ(sink->count("configuration changed; restarting the local loop"), 1u);
  EXPECT_EQ(sink->count("configuration changed; restarting the cloud loop"), 1u);
  EXPECT_EQ(sink->count("shutdown requested; stopping the local loop"), 1u) << "only the agent's own stop";
  EXPECT_EQ(sink->count("no command_signing_public_key configured; all downlink commands will be rejected as "
                        "unverifiable"),
            0u);
  EXPECT_EQ(cloud.take_breaches(), pellmora_agent::client::testing::NO_BREACHES);
}

// Changes the SNMP targets through the pipe, which restarts enrolled mode,
// and waits until the new mode has loaded its identity (the `loads`-th time
// since the run began, the first mode included).
asio::awaitable<void> restart_enrolled_mode(pellmora::log::MemorySink& sink, std::size_t loads) {
  const Request viewed_request{Request::GetConfigView{}};
  auto viewed = co_await ask(viewed_request);
  auto view = answer_as<pellmora_ipc::config::ConfigView>(viewed);
  EXPECT_TRUE(view);
  pellmora_ipc::config::ConfigPatch patch;
  patch.based_on = view ? view->based_on : "";
  pellmora_ipc::config::SnmpTargetPatch target;
  target.host = "127.0.0.1";
  target.port = static_cast<std::uint16_t>(loads);
  patch.snmp_targets = std::vector<pellmora_ipc::config::SnmpTargetPatch>{target};
  const Request saved_request{Request::SetConfig{patch}};
  auto saved = co_await ask(saved_request);
  EXPECT_TRUE(is_ok(saved)) << error_text(saved);
  // The mode that ends finishes a command round under way first.
  for (int i = 0; i < 2000 && sink.count("loaded existing identity from disk") < loads; ++i) co_await pause(10ms);
  EXPECT_EQ(sink.count("loaded existing identity from disk"), loads) << "enrolled mode did not restart";
}

// The outbox lies on a small file system that fills up; the UPS goes on
// battery, and that event waits in memory. A configuration change restarts
// enrolled mode before the disk has room again: the event must still reach
// the cloud once it has.
TEST(AgentRun, PowerEventsWaitingForAFullDiskOutliveARestartOfEnrolledMode) {
  pellmora_agent::client::testing::TestCloud cloud;
  pellmora_agent::client::testing::TrustTestCa trust(cloud);
  AgentRig r;
  asio::thread_pool pool(2);
  auto source = enrolled_on_one_ups(r, cloud, pool, 0x1);
  const std::filesystem::path disk = r.dir / "outbox";
  pellmora::testing::SmallDisk small(disk, 2 << 20);
  ASSERT_EQ(small.error(), "") << "tests run as root and mount a tmpfs";
  r.config.buffer_path = disk / "buffer.db";
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);

  const auto ended = r.run([](AgentRig& r, pellmora_agent::client::testing::TestCloud& cloud,
                              std::shared_ptr<testing::FakeSource> source, pellmora::log::MemorySink& sink,
                              std::filesystem::path disk) -> asio::awaitable<void> {
    auto sent = [&cloud](std::string_view fragment) {
      for (const auto& req : cloud.requests_to("/v1/ingest")) {
        if (req.body.find(fragment) != std::string::npos) return true;
      }
      return false;
    };
    constexpr std::string_view ON_BATTERY = R"("type":1,"severity":2,"payload":{"from":1,"to":2})";
    for (int i = 0; i < 500 && !sent(R"("kind":1)"); ++i) co_await pause(10ms);
    EXPECT_TRUE(sent(R"("kind":1)"));

    const bool filled = fill_up(disk / "filler");
    EXPECT_TRUE(filled);
    if (!filled) co_return;
    source->flags["ups-1"] = 0x2;
    constexpr std::string_view KEEPING = "the outbox cannot be written; keeping power events in memory until it can";
    for (int i = 0; i < 500 && sink.count(KEEPING) == 0; ++i) co_await pause(10ms);
    EXPECT_EQ(sink.count(KEEPING), 1u);

    co_await restart_enrolled_mode(sink, 2);
    EXPECT_FALSE(sent(ON_BATTERY)) << "the disk is still full";
    std::filesystem::remove(disk / "filler");
    for (int i = 0; i < 200 && !sent(ON_BATTERY); ++i) co_await pause(25ms);
    EXPECT_TRUE(sent(ON_BATTERY)) << "the on-battery event was lost with the mode that kept it";
    r.token.cancel();
  }(r, cloud, source, *sink, disk));
  EXPECT_TRUE(ended) << ended.error().render();
  EXPECT_EQ(sink->count("configuration changed; restarting the cloud loop"), 1u);
  EXPECT_EQ(cloud.take_breaches(), pellmora_agent::client::testing::NO_BREACHES);
}

// Started with the disk of the outbox already full, the agent keeps its
// telemetry in memory; the cloud still gets it, and the status warns for as
// long as that lasts, as it does when the disk fills later.
TEST(AgentRun, AnOutboxKeptInMemoryFromTheStartWarnsInTheStatus) {
  pellmora_agent::client::testing::TestCloud cloud;
  pellmora_agent::client::testing::TrustTestCa trust(cloud);
  AgentRig r;
  asio::thread_pool pool(2);
  auto source = enrolled_on_one_ups(r, cloud, pool, 0x1);
  const std::filesystem::path disk = r.dir / "outbox";
  pellmora::testing::SmallDisk small(disk, 64 << 10);
  ASSERT_EQ(small.error(), "") << "tests run as root and mount a tmpfs";
  ASSERT_TRUE(fill_up(disk / "filler"));
  r.config.buffer_path = disk / "buffer.db";
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);

  std::optional<ServiceStatus> warned;
  const auto ended = r.run([](AgentRig& r, pellmora_agent::client::testing::TestCloud& cloud,
                              std::shared_ptr<testing::FakeSource> source,
                              std::optional<ServiceStatus>& warned) -> asio::awaitable<void> {
    auto sent = [&cloud](std::string_view fragment) {
      for (const auto& req : cloud.requests_to("/v1/ingest")) {
        if (req.body.find(fragment) != std::string::npos) return true;
      }
      return false;
    };
    for (int i = 0; i < 3000 && !sent(R"("kind":1)"); ++i) co_await pause(10ms);
    EXPECT_TRUE(sent(R"("kind":1)")) << "the outbox in memory ships";
    source->flags["ups-1"] = 0x2;
    for (int i = 0; i < 3000 && !sent(R"("type":1,)"); ++i) co_await pause(10ms);
    EXPECT_TRUE(sent(R"("type":1,"severity":2,"payload":{"from":1,"to":2})")) << "power events too";
    // The status of a round after the first upload.
    for (int i = 0; i < 3000 && !warned; ++i) {
      const Request asked_request{Request::GetServiceStatus{}};
      auto asked = co_await ask(asked_request);
      auto status = answer_as<ServiceStatus>(asked);
      if (status && status->enrolled && status->last_ship_ts) {
        warned = *status;
      } else {
        co_await pause(10ms);
      }
    }
    r.token.cancel();
  }(r, cloud, source, warned));
  EXPECT_TRUE(ended) << ended.error().render();
  EXPECT_EQ(sink->count("the outbox file cannot be used; keeping telemetry in memory until the next restart"), 1u);
  ASSERT_TRUE(warned) << "no status after an upload";
  ASSERT_TRUE(warned->outbox_error) << "the status does not warn";
  EXPECT_NE(warned->outbox_error->find((disk / "buffer.db").string()), std::string::npos) << *warned->outbox_error;
  EXPECT_TRUE(warned->outbox_error->ends_with("; telemetry is kept in memory until the next restart"))
      << *warned->outbox_error;
  EXPECT_EQ(cloud.take_breaches(), pellmora_agent::client::testing::NO_BREACHES);
}

// A cloud that serves each command once sends 40 in one answer; one round
// takes 32. Enrolled mode restarts for a configuration change while that
// round runs (the first acknowledgement is held up until the change is in):
// the mode after it takes the other 8 up, and each of the 40 is taken up and
// acknowledged once.
TEST(AgentRun, CommandsNotTakenUpYetOutliveARestartOfEnrolledMode) {
  pellmora_agent::client::testing::TestCloud cloud;
  pellmora_agent::client::testing::TrustTestCa trust(cloud);
  AgentRig r;
  asio::thread_pool pool(2);
  auto source = enrolled_on_one_ups(r, cloud, pool, 0x1);
  cloud.settings(R"({"command_signing_public_key": ")" + cloud.signing_public_key() + R"("})");
  const auto id = [](int i) { return fmt::format("c-{:02}", i); };
  std::string commands;
  for (int i = 1; i <= 40; ++i) {
    commands += fmt::format(R"({}{{"command_id": "{}", "device_uid": "ups-1", "type": 1,
                              "not_after": "2099-01-01T00:00:00Z"}})",
                            i > 1 ? "," : "", id(i));
  }
  cloud.commands("[" + commands + "]", pellmora_agent::client::testing::CommandServing::Once);
  cloud.script(R"({"/v1/commands/c-01/ack": [{"status": 204, "body": "", "delay": 2}]})");
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);

  // Read once per look: the driver shares the agent's thread.
  const auto acks = [&cloud] {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& req : cloud.requests()) {
      if (req.path.starts_with("/v1/commands/c-") && req.path.ends_with("/ack")) {
        out[req.path.substr(13, req.path.size() - 17)].push_back(req.body);
      }
    }
    return out;
  };
  const auto ended = r.run([](AgentRig& r, pellmora_agent::client::testing::TestCloud& cloud,
                              pellmora::log::MemorySink& sink, const auto& acks) -> asio::awaitable<void> {
    for (int i = 0; i < 500 && cloud.requests_to("/v1/commands/c-01/ack").empty(); ++i) co_await pause(10ms);
    EXPECT_FALSE(cloud.requests_to("/v1/commands/c-01/ack").empty()) << "no round took the commands up";
    co_await restart_enrolled_mode(sink, 2);
    for (int i = 0; i < 200 && acks().size() < 40; ++i) co_await pause(50ms);
    r.token.cancel();
  }(r, cloud, *sink, acks));
  EXPECT_TRUE(ended) << ended.error().render();
  EXPECT_EQ(sink->count("configuration changed; restarting the cloud loop"), 1u);
  EXPECT_EQ(sink->count("more commands than one round takes; the rest wait for the next round"), 1u);
  const auto answered = acks();
  EXPECT_EQ(answered.size(), 40u) << "commands not taken up were lost with the mode that fetched them";
  for (const auto& [command_id, bodies] : answered) {
    ASSERT_EQ(bodies.size(), 1u) << command_id;
    // Verified and taken to the device (which has no commands), not refused
    // as a duplicate or as unverifiable.
    EXPECT_NE(bodies.front().find("does not support"), std::string::npos) << command_id << ": " << bodies.front();
  }
  EXPECT_EQ(cloud.take_breaches(), pellmora_agent::client::testing::NO_BREACHES);
}

// The first status of enrolled mode, and the one after a restart, which
// keeps what the cloud loop last showed.
TEST(EnrolledStatus, StartsFreshOrKeepsTheCloudFiguresOverARestart) {
  config::AgentConfig config = config::AgentConfig::defaults();
  config.cloud_url = "https://cloud.example";
  config.source = config::SourceKind::Snmp;
  const identity::Identity identity{"a1", "c1", "s1"};
  ServiceStatus held;
  held.cloud_reachable = true;
  held.last_ship_ts = 1234;
  held.buffer_depth = 7;
  held.tick_interval_s = 5;
  held.cloud_error = "an old failure";

  const ServiceStatus first = enrolled_status(identity, config, std::nullopt, held);
  EXPECT_TRUE(first.enrolled);
  EXPECT_EQ(first.agent_id, "a1");
  EXPECT_EQ(first.agent_version, pellmora::BUILD_VERSION);
  EXPECT_EQ(first.cloud_url, "https://cloud.example");
  EXPECT_EQ(first.source, "snmp");
  EXPECT_FALSE(first.cloud_reachable);
  EXPECT_EQ(first.last_ship_ts, std::nullopt);
  EXPECT_EQ(first.buffer_depth, 0u);
  EXPECT_EQ(first.tick_interval_s, 30u);
  EXPECT_EQ(first.cloud_error, std::nullopt);

  const ServiceStatus restarted = enrolled_status(identity, config, config::SourceKind::Mock, held);
  EXPECT_EQ(restarted.source, "mock");  // the old source until the new one is built
  EXPECT_TRUE(restarted.cloud_reachable);
  EXPECT_EQ(restarted.last_ship_ts, 1234);
  EXPECT_EQ(restarted.buffer_depth, 7u);
  EXPECT_EQ(restarted.tick_interval_s, 5u);
  EXPECT_EQ(restarted.cloud_error, std::nullopt);
}

TEST(AgentRun, UnreadableIdentityServesThePipeAndNothingElse) {
  AgentRig r;
  const std::string broken = "{ this is not an identity";
  write_file(r.config.identity_path, broken);
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);

  const auto ended = r.run([](AgentRig& r, std::string broken) -> asio::awaitable<void> {
    const Request asked_request{Request::GetServiceStatus{}};
    auto asked = co_await ask(asked_request);
    auto status = answer_as<ServiceStatus>(asked);
    EXPECT_TRUE(status);
    // Every answer says why nothing is guarded, never just "try again".
    const std::string why = "it cannot read its identity file (parsing identity file: ";
    const std::string until = "until the file is repaired or removed and the service is restarted";
    if (status) {
      EXPECT_EQ(status->tick_interval_s, 0u);
      EXPECT_EQ(status->source, "mock");
      EXPECT_FALSE(status->enrolled);
      const std::string shown = status->source_unavailable.value_or("");
      EXPECT_TRUE(shown.starts_with("the identity file cannot be read (parsing identity file: ")) << shown;
      EXPECT_TRUE(shown.ends_with(until)) << shown;
    }
    const Request snapshot_request{Request::GetSnapshot{}};
    auto snapshot = co_await ask(snapshot_request);
    auto devices = answer_as<pellmora_ipc::payload::SnapshotPayload>(snapshot);
    EXPECT_TRUE(devices && devices->devices.empty());
    const Request deferred_request{Request::ShutdownDefer{1}};
    const Request notice_request{Request::GetShutdownNotice{}};
    for (const Request* request : {&deferred_request, &notice_request}) {
      auto answered = co_await ask(*request);
      const std::string text = error_text(answered);
      EXPECT_TRUE(text.starts_with("The service is not guarding this machine: " + why)) << text;
      EXPECT_TRUE(text.ends_with("It reads no UPS and starts no shutdown " + until + ".")) << text;
      EXPECT_EQ(text.find(broken), std::string::npos) << text;
    }
    r.token.cancel();
  }(r, broken));
  EXPECT_TRUE(ended) << ended.error().render();
  EXPECT_EQ(read_file(r.config.identity_path), broken);
  EXPECT_EQ(sink->count("identity file exists but could not be read/parsed; NOT overwriting it — serving the local "
                        "endpoint and waiting for an operator"),
            1u);
  EXPECT_EQ(sink->count("shutdown requested while awaiting enrollment"), 1u);
  EXPECT_EQ(sink->count("source = mock"), 0u);  // no source was ever built
}

// config.json found open to other accounts is set back to the agent's alone
// before it is used, with a warning naming it; an identity.json that another
// account made is never used nor taken over: the run waits for an operator.
TEST(AgentRun, PrivateFilesFoundOpenToOthersAreSetBackAndForeignOnesRefused) {
  AgentRig r;
  ::umask(022);  // the configuration file is written 0644 below
  const std::string identity = R"({"agent_id":"a1","client_id":"c1","client_secret":"the-secret"})";
  write_file(r.config.identity_path, identity);
  ASSERT_EQ(::chmod(r.config.identity_path.c_str(), 0640), 0);
  ASSERT_EQ(::chown(r.config.identity_path.c_str(), 65534, 65534), 0);
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);

  const auto ended = r.run([](AgentRig& r) -> asio::awaitable<void> {
    r.token.cancel();
    co_return;
  }(r));
  EXPECT_TRUE(ended) << ended.error().render();
  struct Kept {
    std::filesystem::path path;
    mode_t mode;
    uid_t uid;
    pellmora::log::Level level;
    std::string field;  // of its log line
    std::string value;
  };
  for (const Kept& f : {Kept{r.config_path, 0600, ::geteuid(), pellmora::log::Level::Warn, "found", "mode 0644"},
                        Kept{r.config.identity_path, 0640, 65534, pellmora::log::Level::Error, "error",
                             "owned by uid 65534, not by this process's account (uid 0)"}}) {
    struct stat st{};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0) << f.path;
    EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
    EXPECT_EQ(st.st_uid, f.uid) << f.path;
    std::size_t logged = 0;
    for (const auto& rec : sink->records()) {
      if (rec.field("path") != f.path.string()) continue;
      ++logged;
      EXPECT_EQ(rec.level, f.level) << f.path;
      EXPECT_EQ(rec.field(f.field), f.value) << f.path;
      for (const auto& [name, value] : rec.fields) EXPECT_EQ(value.find("the-secret"), std::string::npos) << name;
    }
    EXPECT_EQ(logged, 1u) << f.path;
  }
  EXPECT_EQ(read_file(r.config.identity_path), identity);
  EXPECT_EQ(sink->count("identity file exists but could not be read/parsed; NOT overwriting it — serving the local "
                        "endpoint and waiting for an operator"),
            1u);
}

TEST(AgentRun, StartWithoutPipeOrWithUnusableSnmpSettings) {
  {
    AgentRig r;
    r.config.source = config::SourceKind::Snmp;
    const auto ended = r.run([]() -> asio::awaitable<void> { co_return; }());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().render(),
              "invalid SNMP config: source=snmp but snmp.targets is empty; configure at least one SNMP target");
  }
  {
    AgentRig r;
    r.config.ipc_enabled = false;
    auto sink = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::ScopedSink guard(sink);
    const auto ended = r.run([](AgentRig& r) -> asio::awaitable<void> {
      // The run reaches its mode before the driver first runs: stopping it here is enough.
      r.token.cancel();
      co_return;
    }(r));
    EXPECT_TRUE(ended);
    EXPECT_EQ(sink->count("ipc: disabled by configuration"), 1u);
    EXPECT_EQ(sink->count("not enrolled; reading the UPS locally and serving the local endpoint"), 1u);
    EXPECT_FALSE(std::filesystem::exists(r.socket()));
  }
}

TEST(AwaitEnrollment, EndsWithTheSignalledAddressOrOnCancellation) {
  for (const bool signal : {true, false}) {
    auto shared = SharedState::create();
    auto enrollment = shared->enrolled_rx();
    async::CancellationToken token;
    auto sink = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::ScopedSink guard(sink);
    config::AgentConfig config = config::AgentConfig::defaults();
    config.source = config::SourceKind::Unset;

    asio::io_context io;
    auto awaited = pellmora::testing::start(io, await_enrollment(config, "/etc/pellmora/config.json", shared, token,
                                                                 enrollment, "parsing identity file: bad"));
    asio::post(io, [&] {
      if (signal) {
        shared->publish_enrolled("https://cloud.example");
      } else {
        token.cancel();
      }
    });
    testing::run_all(io);
    const std::optional<std::optional<std::string>>& got = awaited->result();

    ASSERT_TRUE(got);
    EXPECT_EQ(*got, signal ? std::optional<std::string>("https://cloud.example") : std::nullopt);
    EXPECT_EQ(sink->count("shutdown requested while awaiting enrollment"), signal ? 0u : 1u);
    EXPECT_EQ(sink->count("enrolled from the local endpoint; resuming"), signal ? 1u : 0u);
    // Waiting mode announces no tick and says why an unset source reads nothing.
    ASSERT_TRUE(shared->service_status());
    EXPECT_EQ(shared->service_status()->tick_interval_s, 0u);
    EXPECT_TRUE(shared->service_status()->source_unavailable);
  }
}

TEST(AdoptHotReload, TakesOverOnlyWhatMayChangeWhileRunning) {
  config::AgentConfig running = config::AgentConfig::defaults();
  running.cloud_url = "https://old.example";
  running.source = config::SourceKind::Mock;

  config::AgentConfig fresh = running;
  fresh.cloud_url = "https://new.example";
  fresh.identity_path = "/elsewhere/identity.json";
  fresh.log_level = "debug";
  fresh.ipc_enabled = false;
  fresh.max_events = 7;
  fresh.source = config::SourceKind::Unset;
  fresh.stored_source = config::SourceKind::Snmp;  // read while UPS_SOURCE=unset holds
  fresh.snmp.targets.resize(1);
  fresh.snmp.targets[0].host = "10.0.0.9";
  fresh.branding = config::Brand{"Acme Power", "#112233"};
  fresh.shutdown = {true, "mock-onbattery", 0, 5};

  config::AgentConfig expected = running;
  expected.source = fresh.source;
  expected.stored_source = fresh.stored_source;
  expected.snmp = fresh.snmp;
  expected.branding = fresh.branding;
  expected.shutdown = fresh.shutdown;
  config::AgentConfig overridden = running;
  overridden.source_override = config::SourceKind::Usb;
  overridden.source = config::SourceKind::Usb;
  adopt_hot_reload(running, fresh);
  EXPECT_EQ(running, expected);

  // A source from the command line outlives the file's.
  expected.source_override = config::SourceKind::Usb;
  expected.source = config::SourceKind::Usb;
  adopt_hot_reload(overridden, fresh);
  EXPECT_EQ(overridden, expected);
}

}  // namespace
}  // namespace pellmora_agent::shipper
