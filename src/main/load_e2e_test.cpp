// The built pellmora-agent under concurrent load from every kind of client at
// once, with a shutdown countdown open. Built with ThreadSanitizer, the agent
// must finish without a single report.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/line_client.hpp>
#include <pellmora/testing/process.hpp>

namespace pellmora_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellmora::testing::eventually;
using pellmora::testing::greet;
using pellmora::testing::GREETING;
using pellmora::testing::LineClient;
using pellmora::testing::Process;
using pellmora::testing::Ran;
using pellmora::testing::read_file;
using pellmora::testing::request_line;
using Clock = std::chrono::steady_clock;

constexpr auto LOAD = 10s;
// Pingers run as two local users, ten each: more than a user's share of the
// connections (eight), so they also keep meeting the share and the accept path.
constexpr uid_t PINGER_USERS[] = {pellmora::testing::NOBODY, pellmora::testing::NOBODY - 1};
constexpr int PINGERS_PER_USER = 10;
// The cut-off connections come from a third user. Together the three never
// fill what unprivileged users may hold, and root (subscribers, `watch`, the
// edits and the countdown answers) always finds room.
constexpr uid_t DISCONNECTING_USER = pellmora::testing::NOBODY - 2;

// The agent's home: the simulated source stored in its configuration and a
// systemctl that only records.
struct Sandbox : pellmora::testing::AgentSandbox {
  Sandbox() : AgentSandbox("pellmora-load") {
    recording_systemctl();
    let_others_in();
    fs::create_directories(data_dir());
    pellmora::testing::write_file(data_dir() / "config.json", R"({"source":"mock"})");
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1";
  }
};

// Short-lived connections of a few hundred requests each, so the pingers also
// meet the connection cap and the accept path while the others are in.
void ping_until(const fs::path& socket, Clock::time_point deadline, std::atomic<long>& answered) {
  static constexpr std::string_view KINDS[] = {R"({"t":"get_service_status"})", R"({"t":"get_snapshot"})",
                                               R"({"t":"get_shutdown_notice"})"};
  unsigned long id = 0;
  while (Clock::now() < deadline) {
    LineClient c(socket);
    if (!c.connected() || !greet(c)) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    for (int i = 0; i < 300 && Clock::now() < deadline; ++i) {
      ++id;
      if (!c.send(request_line(id, KINDS[id % 3])) || !c.line()) break;
      answered.fetch_add(1);
    }
  }
}

void subscribe_until(const fs::path& socket, Clock::time_point deadline, std::atomic<long>& pushed) {
  while (Clock::now() < deadline) {
    LineClient c(socket);
    if (!c.connected() || !greet(c) || !c.send(request_line(1, R"({"t":"subscribe"})"))) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    while (Clock::now() < deadline) {
      const auto line = c.line(200ms);
      if (!line) continue;
      if (line->starts_with(R"({"t":"push")")) pushed.fetch_add(1);
    }
  }
}

// Requests cut off by the client: after a whole request, in the middle of one,
// and before the greeting's line feed.
void disconnect_until(const fs::path& socket, Clock::time_point deadline) {
  const std::string status = request_line(1, R"({"t":"get_snapshot"})");
  int n = 0;
  while (Clock::now() < deadline) {
    LineClient c(socket);
    switch (n++ % 3) {
      case 0: greet(c) && c.send(status); break;
      case 1: greet(c) && c.send(std::string_view(status).substr(0, status.size() / 2)); break;
      default: c.send(GREETING.substr(0, 10)); break;
    }
  }
}

// One local user's clients, in a process of their own (a process has one
// uid): `threads` running `client` until the deadline. Reports what they
// counted in `report`.
int run_clients_as_user(int threads, const std::function<void(std::atomic<long>&)>& client, const fs::path& report) {
  std::atomic<long> counted{0};
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) running.emplace_back([&] { client(counted); });
  for (auto& t : running) t.join();
  pellmora::testing::write_file(report, std::to_string(counted.load()));
  return 0;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_SANITIZER = true;
#else
constexpr bool THREAD_SANITIZER = false;
#endif

TEST(AgentLoad, EveryKindOfClientAtOnceWithACountdownOpen) {
  if (!THREAD_SANITIZER) GTEST_SKIP() << "looks for data races: meaningful only in the ThreadSanitizer build";
  Sandbox s;
  // The simulated on-battery UPS powers this machine and the stored cap is
  // zero minutes: a countdown opens as soon as the agent runs, and the
  // longest there is keeps it open through the load.
  pellmora::testing::write_file(s.data_dir() / "config.json",
                                R"({"source":"mock","shutdown":{"enabled":true,"mains_device_id":"mock-onbattery",)"
                                R"("max_on_battery_min":0,"countdown_s":300}})");
  const fs::path reports = s.dir() / "tsan";
  // Every process of the test reports into files, so nothing is lost in a pipe.
  s.env["TSAN_OPTIONS"] = "exitcode=66:halt_on_error=0:second_deadlock_stack=1:log_path=" + reports.string();
  Process agent = s.start_agent();
  ASSERT_TRUE(agent.running());
  Ran looked{};
  ASSERT_TRUE(eventually(
      [&] {
        looked = s.run({"shutdown", "--json"});
        return looked.out.find(R"("phase":1)") != std::string::npos;
      },
      120s))
      << looked.out << looked.err << agent.err();

  const auto deadline = Clock::now() + LOAD;
  const fs::path socket = s.socket();
  // The other users' processes are forked before this one starts a thread.
  const fs::path counted = s.dir() / "counted";
  fs::create_directories(counted);
  fs::permissions(counted, fs::perms::all);
  std::vector<Process> others;
  for (const uid_t uid : PINGER_USERS) {
    const fs::path report = counted / std::to_string(uid);
    others.push_back(Process::fork(
        [&, report] {
          return run_clients_as_user(
              PINGERS_PER_USER, [&](std::atomic<long>& answered) { ping_until(socket, deadline, answered); }, report);
        },
        uid));
  }
  others.push_back(Process::fork(
      [&] {
        return run_clients_as_user(
            2, [&](std::atomic<long>&) { disconnect_until(socket, deadline); }, counted / "disconnecters");
      },
      DISCONNECTING_USER));

  std::atomic<long> pushed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back([&] { subscribe_until(socket, deadline, pushed); });
  Process watch = s.spawn({"watch"}, "watch");
  // Edits (each pushes a new status to subscribers) and answers to the
  // countdown run as the real client commands. A change may not keep the
  // stored cap of zero: each sets the smallest it may.
  int edits_saved = 0;
  clients.emplace_back([&] {
    for (int n = 0; Clock::now() < deadline; ++n) {
      edits_saved +=
          s.run({"config", "set", "--countdown", std::to_string(294 + n % 7), "--max-on-battery", "1"}).code == 0;
    }
  });
  int answers_given = 0;
  clients.emplace_back([&] {
    answers_given += s.run({"shutdown", "defer"}).code == 0;
    while (Clock::now() < deadline) answers_given += s.run({"shutdown", "--json"}).code == 0;
  });
  for (auto& t : clients) t.join();
  watch.signal(SIGINT);
  watch.wait();
  long answered = 0;
  for (auto& other : others) EXPECT_EQ(other.wait(), 0);
  for (const uid_t uid : PINGER_USERS) answered += std::stol("0" + read_file(counted / std::to_string(uid)));

  std::cout << answered << " answers, " << pushed.load() << " pushes, " << edits_saved << " edits, " << answers_given
            << " countdown answers\n";
  EXPECT_GT(answered, 0);
  EXPECT_GT(pushed.load(), 0);
  EXPECT_GT(edits_saved, 0);
  EXPECT_GT(answers_given, 0);
  EXPECT_EQ(s.run({"shutdown", "ignore"}).code, 0);
  ASSERT_TRUE(agent.alive()) << agent.err();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_EQ(agent.err().find("ThreadSanitizer"), std::string::npos) << agent.err();
  std::string found;
  for (const auto& f : fs::directory_iterator(s.dir())) {
    if (f.path().filename().string().starts_with("tsan")) found += read_file(f.path()).substr(0, 20000);
  }
  EXPECT_TRUE(found.empty()) << found;
}

}  // namespace
}  // namespace pellmora_agent
