// The client commands of the built pellmora-agent against a real agent on the
// simulated UPSes, in a private folder: real processes, a real socket, signals.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli_client/config_cmd.hpp"
#include "cli_client/test_support.hpp"

namespace pellmora_agent::cli_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(PELLMORA_BINARY_DIR) / "src" / "pellmora-agent";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Scratch {
  fs::path dir;
  std::map<std::string, std::string> env;
  Scratch() {
    dir = fs::path(::testing::TempDir()) / ("commands-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
           {"PELLMORA_DATA_DIR", (dir / "data").string()},
           {"PELLMORA_PIPE", (dir / "agent.sock").string()}};
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string log() const {
    std::string all;
    if (!fs::exists(dir / "data" / "logs")) return all;
    for (const auto& f : fs::directory_iterator(dir / "data" / "logs")) all += slurp(f.path());
    return all;
  }
};

struct Child {
  pid_t pid = -1;
  fs::path out;
  fs::path err;

  Child() = default;
  Child(pid_t p, fs::path o, fs::path e) : pid(p), out(std::move(o)), err(std::move(e)) {}
  // One owner per process: a moved-from child kills nothing.
  Child(Child&& other) noexcept : pid(std::exchange(other.pid, -1)), out(std::move(other.out)), err(std::move(other.err)) {}
  Child& operator=(Child&& other) noexcept {
    std::swap(pid, other.pid);
    out = std::move(other.out);
    err = std::move(other.err);
    return *this;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Starts the program with `input` (a file) as its standard input.
Child spawn(const Scratch& s, const std::vector<std::string>& args, const std::string& tag,
            const fs::path& input = "/dev/null") {
  Child c{-1, s.dir / (tag + ".out"), s.dir / (tag + ".err")};
  std::vector<std::string> argv_s{kProgram.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : s.env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  c.pid = ::fork();
  if (c.pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    const int out = ::open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return c;
}

struct Ran {
  int code;
  std::string out;
  std::string err;
};

Ran run(const Scratch& s, const std::vector<std::string>& args, const fs::path& input = "/dev/null") {
  static int n = 0;
  Child c = spawn(s, args, "run" + std::to_string(++n), input);
  const int code = c.wait();
  return {code, slurp(c.out), slurp(c.err)};
}

// Bounded wait until `ready` holds (a process of its own has no event to await).
template <class Ready>
bool eventually(Ready ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool socket_up(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up;
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulated source stored, not only chosen for this run: a change is
    // checked against what is stored.
    fs::create_directories(s_.dir / "data");
    std::ofstream(s_.dir / "data" / "config.json") << R"({"source":"mock"})";
    agent_ = spawn(s_, {"run"}, "agent");
    ASSERT_TRUE(eventually([&] { return socket_up(s_.dir / "agent.sock"); }, 60s)) << slurp(agent_.err);
  }
  void TearDown() override {
    ::kill(agent_.pid, SIGINT);
    EXPECT_EQ(agent_.wait(), 0) << slurp(agent_.err);
  }
  Scratch s_;
  Child agent_;
};

TEST_F(Commands, ConfigSetThenShowAndAStaleViewIsRefused) {
  // A view read before the change, to send a patch from later.
  ::setenv("PELLMORA_PIPE", (s_.dir / "agent.sock").c_str(), 1);
  const Exchange exchange = oneshot_exchange();
  auto stale = test::run(config_cmd::fetch_view(exchange));
  ASSERT_TRUE(stale);

  const Ran set = run(s_, {"config", "set", "--shutdown", "on", "--mains-device", "mock-onbattery", "--countdown", "10",
                           "--max-on-battery", "1"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "Configuration saved.\n");

  const Ran show = run(s_, {"config", "show"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_NE(show.out.find("Automatic shutdown: on\n"
                          "    UPS powering this machine: mock-onbattery\n"
                          "    Countdown: 10 s\n"
                          "    Max time on battery: 1 min\n"),
            std::string::npos)
      << show.out;

  cli::ConfigSetArgs args;
  args.countdown = 30;
  auto patch = config_cmd::patch_from_args(*stale, args, pellmora_ipc::config::SecretPatch::keep());
  ASSERT_TRUE(patch);
  const pellmora_ipc::message::Request late{pellmora_ipc::message::Request::SetConfig{*patch}};
  auto refused = test::run(exchange(late));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, pellmora_ipc::oneshot::OneShotError::Kind::AgentError);
  EXPECT_EQ(outcome_from(refused.error()).exit_code(), 1);
  EXPECT_NE(run(s_, {"config", "show"}).out.find("    Countdown: 10 s\n"), std::string::npos);
  ::unsetenv("PELLMORA_PIPE");
}

TEST_F(Commands, CommunityFromAPipeIsNeverShown) {
  const Ran added = run(s_, {"config", "set", "--add-target", "--host", "127.0.0.1", "--port", "16161"});
  ASSERT_EQ(added.code, 0) << added.err;
  const fs::path input = s_.dir / "community.txt";
  std::ofstream(input) << "Zx9-community-q7\n";
  const Ran set = run(s_, {"config", "set", "--target", "0", "--community-stdin"}, input);
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "Configuration saved.\n");

  const Ran show = run(s_, {"config", "show"});
  EXPECT_NE(show.out.find("- [0] 127.0.0.1:16161\n    SNMP version: 2c\n    Community: set\n"), std::string::npos)
      << show.out;
  const Ran json = run(s_, {"config", "show", "--json"});
  for (const auto& text : {show.out, show.err, json.out, set.out, set.err, s_.log(), slurp(agent_.err)}) {
    EXPECT_EQ(text.find("Zx9-community-q7"), std::string::npos);
  }

  const Ran nothing = run(s_, {"config", "set", "--community-stdin"});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_TRUE(nothing.err.starts_with("Nothing arrived on standard input.")) << nothing.err;
}

TEST_F(Commands, DeviceCommandThroughTheAgent) {
  // An agent that is not enrolled refuses UPS commands with its own sentence;
  // the command shows it as worded and sends nothing else.
  const Ran sent = run(s_, {"device", "command", "beeper_enable", "--device", "mock-online"});
  EXPECT_EQ(sent.code, 1);
  EXPECT_EQ(sent.out, "");
  EXPECT_FALSE(sent.err.empty());

  const Ran unconfirmed = run(s_, {"device", "command", "battery-test-quick"});
  EXPECT_EQ(unconfirmed.code, 1);
  EXPECT_TRUE(unconfirmed.err.starts_with("Quick battery test was not sent.")) << unconfirmed.err;

  const Ran several = run(s_, {"device", "command", "beeper-enable"});
  EXPECT_EQ(several.code, 1);
  EXPECT_TRUE(several.err.starts_with("The agent sees 2 UPS units")) << several.err;
}

TEST_F(Commands, ShutdownWithoutACountdown) {
  const Ran show = run(s_, {"shutdown", "--json"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out, "{\"notice\":null}\n");
  const Ran defer = run(s_, {"shutdown", "defer"});
  EXPECT_EQ(defer.code, 1);
  EXPECT_EQ(defer.err, "No automatic shutdown is running on this machine.\n");
  const Ran refused = run(s_, {"shutdown", "--json", "ignore"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("\"--json\" describes the state of the shutdown")) << refused.err;
}

// The simulated UPS stays on battery, so with a one-minute cap a countdown
// opens about a minute after the agent starts; that minute is the agent's own
// smallest cap and cannot be shortened from outside.
TEST_F(Commands, ShutdownCountdownDeferredOnceThenIgnored) {
  const Ran set = run(s_, {"config", "set", "--shutdown", "on", "--mains-device", "mock-onbattery", "--countdown", "10",
                           "--max-on-battery", "1"});
  ASSERT_EQ(set.code, 0) << set.err;

  Ran looked{};
  ASSERT_TRUE(eventually(
      [&] {
        looked = run(s_, {"shutdown", "--json"});
        return looked.out.find(R"("phase":1)") != std::string::npos;
      },
      180s))
      << looked.out << looked.err;
  EXPECT_TRUE(looked.out.starts_with(R"({"notice":{"episode":)")) << looked.out;
  EXPECT_NE(looked.out.find(R"("cause":2,"device_uid":"mock-onbattery")"), std::string::npos) << looked.out;
  EXPECT_NE(looked.out.find(R"("can_defer":true)"), std::string::npos) << looked.out;

  const Ran defer = run(s_, {"shutdown", "defer"});
  EXPECT_EQ(defer.code, 0) << defer.err;
  EXPECT_EQ(defer.out, "Defer sent: the countdown has restarted.\n");
  const Ran again = run(s_, {"shutdown", "defer"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err,
            "The countdown has already been postponed once and cannot be postponed again. You can still ignore it with "
            "\"shutdown ignore\".\n");
  const Ran ignore = run(s_, {"shutdown", "ignore"});
  EXPECT_EQ(ignore.code, 0) << ignore.err;
  EXPECT_EQ(ignore.out, "Ignore sent: the agent will not shut this machine down for this power failure.\n");
  const Ran after = run(s_, {"shutdown"});
  EXPECT_EQ(after.code, 0);
  EXPECT_EQ(after.out, "This power failure was already ignored: there is no active countdown left to answer.\n");
}

TEST_F(Commands, WatchJsonStopsOnCtrlC) {
  Child watch = spawn(s_, {"watch", "--json"}, "watch");
  ASSERT_TRUE(eventually(
      [&] {
        const std::string out = slurp(watch.out);
        return out.find(R"("t":"snapshot")") != std::string::npos &&
               out.find(R"("t":"service_status")") != std::string::npos;
      },
      60s))
      << slurp(watch.out) << slurp(watch.err);
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(watch.wait(), 0);
  EXPECT_EQ(slurp(watch.err), "");
  const std::string out = slurp(watch.out);
  EXPECT_TRUE(out.starts_with(R"({"ts":)")) << out;
  EXPECT_NE(out.find(R"("event":{"t":"connected","agent_version":)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("device_uid":"mock-onbattery")"), std::string::npos) << out;
}

}  // namespace
}  // namespace pellmora_agent::cli_client
