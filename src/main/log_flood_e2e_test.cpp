// The built pellmora-agent's log file under floods from a local account: what
// a reader must find (the answer to a countdown, the power-off request) still
// reaches the day's file, however long the flood goes on. The day's bound is
// made small so that a flood reaches it within the test.
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/line_client.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora/testing/small_disk.hpp>

namespace pellmora_agent {
namespace {

namespace fs = std::filesystem;
using pellmora::testing::SmallDisk;
using namespace std::chrono_literals;
using pellmora::testing::AgentSandbox;
using pellmora::testing::eventually;
using pellmora::testing::greet;
using pellmora::testing::LineClient;
using pellmora::testing::NOBODY;
using pellmora::testing::Process;
using pellmora::testing::Ran;
using pellmora::testing::request_line;

constexpr std::size_t LOG_BOUND = 48 << 10;
// Each flood sends this many requests, far more than it takes to fill the
// day's bound if every one were written; the lines after it must still reach
// the file.
constexpr int FLOOD = 2000;
// A flood of new connections, each with one line, from every process of it:
// were each connection to write its line, a tenth of them would fill the day.
constexpr int NEW_CONNECTIONS = 250;
// Accounts of their own for the floods from several users (the group of the
// same number).
constexpr uid_t OTHERS[] = {NOBODY, 65533, 65532, 65531};

// One connection asking for what only administrators may have, over and over.
int ask_denied_again_and_again(const fs::path& socket) {
  LineClient c(socket);
  if (!c.connected() || !greet(c)) return 2;
  for (int id = 1; id <= FLOOD; ++id) {
    if (!c.send(request_line(id, R"({"t":"get_config_raw"})")) || !c.line()) return 3;
  }
  return 0;
}

// Holds every connection the account's share allows, then keeps knocking.
int connect_again_and_again(const fs::path& socket) {
  std::vector<std::unique_ptr<LineClient>> held;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<LineClient>(socket);
    if (c->connected() && greet(*c)) held.push_back(std::move(c));
  }
  // Each knock waits for the agent's refusal, so the backlog never fills.
  for (int i = 0; i < FLOOD; ++i) {
    LineClient refused(socket);
    if (refused.connected()) (void)refused.line();
  }
  return 0;
}

// The same request again and again, each on a new connection: the fold must
// hold across a user's connections. Each waits for its answer, so the
// agent's backlog never fills.
int ask_on_new_connections(const fs::path& socket, const std::string& request) {
  for (int id = 1; id <= NEW_CONNECTIONS; ++id) {
    LineClient c(socket);
    if (!c.connected() || !greet(c)) return 2;
    if (!c.send(request_line(id, request)) || !c.line()) return 3;
  }
  return 0;
}

int ask_denied_on_new_connections(const fs::path& socket) {
  return ask_on_new_connections(socket, R"({"t":"get_config_raw"})");
}

// An account that may not answer a countdown tells the agent to ignore it.
int answer_the_countdown_on_new_connections(const fs::path& socket) {
  return ask_on_new_connections(socket, R"({"t":"shutdown_ignore","episode":1})");
}

// A new connection for every line the agent cannot read.
int send_unreadable_lines_again_and_again(const fs::path& socket) {
  for (int i = 0; i < FLOOD; ++i) {
    LineClient c(socket);
    if (c.connected() && c.send("\xff\xfe\n")) (void)c.line();
  }
  return 0;
}

std::string tail(const std::string& log) { return log.substr(log.size() > 4000 ? log.size() - 4000 : 0); }

struct Flood {
  const char* name;
  std::function<int(const fs::path& socket)> body;
  const char* line;  // the flood's own line in the log
  // One process of the flood per entry, as that uid.
  std::vector<uid_t> users = {NOBODY};
};

// Named in a failure's message, instead of its bytes.
void PrintTo(const Flood& flood, std::ostream* os) { *os << flood.name; }

// The configuration each agent starts with: the simulated UPS on battery
// powers the machine and the cap is zero minutes, so the countdown opens at
// once. It is the longest there is, so that neither a flood nor a busy machine
// outlasts it before root answers.
constexpr const char* ON_BATTERY_CONFIG = R"({"source": "mock", "shutdown": {"enabled": true,
    "mains_device_id": "mock-onbattery", "max_on_battery_min": 0, "countdown_s": 300}})";

// Root postpones the countdown once it shows, and the power-off is asked for
// all the same when the postponement ends. Root first shortens the countdown to
// the shortest a change may set: the postponement runs that long from the
// answer, and nothing has to answer it before the power-off.
void defer_until_the_power_off(const AgentSandbox& s, const fs::path& systemctl_calls) {
  Ran looked{};
  ASSERT_TRUE(eventually(
      [&] {
        looked = s.run({"shutdown", "--json"});
        return looked.out.find(R"("phase":1)") != std::string::npos;
      },
      60s))
      << looked.out << looked.err;
  const Ran shortened = s.run({"config", "set", "--countdown", "10", "--max-on-battery", "1"});
  ASSERT_EQ(shortened.code, 0) << shortened.out << shortened.err;
  const Ran defer = s.run({"shutdown", "defer"});
  EXPECT_EQ(defer.code, 0) << defer.err;
  EXPECT_TRUE(eventually(
      [&] { return pellmora::testing::read_file(systemctl_calls).find("poweroff") != std::string::npos; }, 120s));
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class LogFlood : public ::testing::TestWithParam<Flood> {};

// The simulated UPS on battery opens a countdown at once (a cap of zero
// minutes); once the flood is sent the countdown is deferred, and then ends in
// the power-off request, which the recording systemctl takes.
TEST_P(LogFlood, TheCountdownAnswerAndThePowerOffStillReachTheFile) {
  const Flood& flood = GetParam();
  AgentSandbox s("pellmora-log-flood");
  const fs::path systemctl_calls = s.recording_systemctl();
  fs::create_directories(s.data_dir());
  pellmora::testing::write_file(s.data_dir() / "config.json", ON_BATTERY_CONFIG);
  s.env["PELLMORA_LOG_MAX_BYTES"] = std::to_string(LOG_BOUND);
  s.let_others_in();
  // The service's own run, the only one that may power the machine off, as
  // systemd starts it.
  s.env["INVOCATION_ID"] = "0f8d3c1e2b4a49e6a7c5d9e1f3b2a4c6";
  Process agent = s.start_agent({"service", "run"});
  ASSERT_TRUE(agent.running());

  const fs::path socket = s.socket();
  const auto flood_began = std::chrono::steady_clock::now();
  std::vector<Process> flooders;
  for (const uid_t user : flood.users) flooders.push_back(Process::fork([&] { return flood.body(socket); }, user));
  for (auto& flooder : flooders) EXPECT_EQ(flooder.wait_for(300s), 0) << "the flood is sent, every request answered";
  const auto flood_took = std::chrono::steady_clock::now() - flood_began;
  EXPECT_NE(s.log().find(flood.line), std::string::npos) << tail(s.log());
  // Folded per user, whichever connection each line came by: the first, then
  // one a minute at most.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(flood_took).count() + 1;
  std::set<uid_t> users(flood.users.begin(), flood.users.end());
  EXPECT_LE(count_of(s.log(), flood.line), users.size() * static_cast<std::size_t>(minutes + 1)) << tail(s.log());

  defer_until_the_power_off(s, systemctl_calls);
  if (HasFatalFailure()) return;

  agent.signal(SIGTERM);
  agent.wait();

  const std::string log = s.log();
  EXPECT_NE(log.find(flood.line), std::string::npos);
  EXPECT_NE(log.find("ipc: countdown answer who="), std::string::npos) << tail(log);
  EXPECT_NE(log.find("requesting an orderly shutdown via systemctl poweroff"), std::string::npos) << tail(log);
  EXPECT_LE(log.size(), LOG_BOUND + 1024);
}

std::uint64_t free_bytes(const fs::path& at) {
  struct statvfs vfs{};
  if (::statvfs(at.c_str(), &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// An unprivileged account fills the disk of the log folder, far below the
// room ordinary lines leave free, before the agent starts: the day's file
// still gets the countdown's answer and the power-off, and says once why the
// ordinary lines are missing.
TEST(LogOnAFullDisk, TheCountdownAnswerAndThePowerOffStillReachTheFile) {
  AgentSandbox s("pellmora-log-disk");
  const fs::path systemctl_calls = s.recording_systemctl();
  fs::create_directories(s.data_dir());
  pellmora::testing::write_file(s.data_dir() / "config.json", ON_BATTERY_CONFIG);
  const fs::path disk_dir = s.dir() / "disk";
  SmallDisk disk(disk_dir, 8 << 20, 0755);
  ASSERT_EQ(disk.error(), "") << "tests run as root and mount a tmpfs";
  const fs::path logs = disk_dir / "logs";
  fs::create_directory(logs);
  fs::permissions(logs, fs::perms::owner_all);
  const fs::path theirs = disk_dir / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), NOBODY, NOBODY), 0);
  s.let_others_in();
  Process filler = Process::fork(
      [&] {
        const std::string chunk(4096, 'x');
        FILE* f = std::fopen((theirs / "filler").c_str(), "w");
        while (f != nullptr && free_bytes(theirs) > (256 << 10) && std::fwrite(chunk.data(), 1, chunk.size(), f) > 0) {
          std::fflush(f);
        }
        return f != nullptr && std::fclose(f) == 0 ? 0 : 1;
      },
      NOBODY);
  ASSERT_EQ(filler.wait_for(60s), 0);
  s.env["UPS_LOG_DIR"] = logs.string();
  s.env["INVOCATION_ID"] = "0f8d3c1e2b4a49e6a7c5d9e1f3b2a4c6";
  Process agent = s.start_agent({"service", "run"});
  ASSERT_TRUE(agent.running());

  defer_until_the_power_off(s, systemctl_calls);
  if (HasFatalFailure()) return;
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.err();

  std::string log;
  for (const auto& f : fs::directory_iterator(logs)) log += pellmora::testing::read_file(f.path());
  EXPECT_NE(log.find("ipc: countdown answer who="), std::string::npos) << log;
  EXPECT_NE(log.find("requesting an orderly shutdown via systemctl poweroff"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "the disk is nearly full"), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(Floods, LogFlood,
                         ::testing::Values(Flood{"denials", ask_denied_again_and_again,
                                                 "ipc: privileged request denied"},
                                           Flood{"refused_connections", connect_again_and_again,
                                                 "ipc: per-user connection share reached; dropping client"},
                                           Flood{"unreadable_lines", send_unreadable_lines_again_and_again,
                                                 "ipc: line not valid UTF-8 during handshake"},
                                           Flood{"denials_on_new_connections",
                                                 ask_denied_on_new_connections,
                                                 "ipc: privileged request denied",
                                                 {NOBODY, NOBODY, NOBODY, NOBODY}},
                                           Flood{"denials_on_new_connections_of_several_users",
                                                 ask_denied_on_new_connections,
                                                 "ipc: privileged request denied",
                                                 {std::begin(OTHERS), std::end(OTHERS)}},
                                           Flood{"countdown_answers_on_new_connections",
                                                 answer_the_countdown_on_new_connections,
                                                 "ipc: countdown answer refused",
                                                 {NOBODY, NOBODY, NOBODY, NOBODY}},
                                           Flood{"countdown_answers_on_new_connections_of_several_users",
                                                 answer_the_countdown_on_new_connections,
                                                 "ipc: countdown answer refused",
                                                 {std::begin(OTHERS), std::end(OTHERS)}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellmora_agent
