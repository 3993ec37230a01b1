// The client commands of the built pellmora-agent against a real agent on the
// simulated UPSes, in a private folder: real processes, a real socket, signals.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_cmd.hpp"
#include "test_support.hpp"
#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora/unique_fd.hpp>
#include <pellmora_ipc/transport.hpp>

namespace pellmora_agent::cli_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellmora::testing::eventually;
using pellmora::testing::NOBODY;
using pellmora::testing::Process;
using pellmora::testing::Ran;
using pellmora::testing::read_file;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulated source stored, not only chosen for this run: a change is
    // checked against what is stored.
    fs::create_directories(s_.data_dir());
    std::ofstream(s_.data_dir() / "config.json") << config_;
    // The flood test holds the agent stopped.
    s_.agent_own_group = true;
    agent_ = s_.start_agent({"run"});
    ASSERT_TRUE(agent_.running());
  }
  void TearDown() override {
    if (!agent_.running()) return;
    agent_.signal(SIGINT);
    EXPECT_EQ(agent_.wait(), 0) << agent_.err();
  }
  pellmora::testing::AgentSandbox s_{"pellmora-commands"};
  Process agent_;
  // What config.json holds when the agent starts.
  std::string config_ = R"({"source":"mock"})";
};

TEST_F(Commands, ConfigSetThenShowAndAStaleViewIsRefused) {
  // A view read before the change, to send a patch from later.
  const pellmora::testing::ScopedEnv pipe("PELLMORA_PIPE", s_.socket().c_str());
  const Exchange exchange = oneshot_exchange();
  auto stale = test::run(config_cmd::fetch_view(exchange));
  ASSERT_TRUE(stale);

  const Ran set = s_.run({"config", "set", "--shutdown", "on", "--mains-device", "mock-onbattery", "--countdown", "10",
                          "--max-on-battery", "1"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "Configuration saved.\n");

  const Ran show = s_.run({"config", "show"});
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
  EXPECT_NE(s_.run({"config", "show"}).out.find("    Countdown: 10 s\n"), std::string::npos);
}

TEST_F(Commands, CommunityFromAPipeIsNeverShown) {
  const Ran added = s_.run({"config", "set", "--add-target", "--host", "127.0.0.1", "--port", "16161"});
  ASSERT_EQ(added.code, 0) << added.err;
  const fs::path input = s_.dir() / "community.txt";
  std::ofstream(input) << "Zx9-community-q7\n";
  const Ran set = s_.run({"config", "set", "--target", "0", "--community-stdin"}, input);
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "Configuration saved.\n");

  const Ran show = s_.run({"config", "show"});
  EXPECT_NE(show.out.find("- [0] 127.0.0.1:16161\n    SNMP version: 2c\n    Community: set\n"), std::string::npos)
      << show.out;
  const Ran json = s_.run({"config", "show", "--json"});
  for (const auto& text : {show.out, show.err, json.out, set.out, set.err, s_.log(), agent_.err()}) {
    EXPECT_EQ(text.find("Zx9-community-q7"), std::string::npos);
  }

  const Ran nothing = s_.run({"config", "set", "--community-stdin"});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_TRUE(nothing.err.starts_with("Nothing arrived on standard input.")) << nothing.err;
}

TEST_F(Commands, DeviceCommandThroughTheAgent) {
  // An agent that is not enrolled refuses UPS commands with its own sentence;
  // the command shows it as worded and sends nothing else.
  const Ran sent = s_.run({"device", "command", "beeper_enable", "--device", "mock-online"});
  EXPECT_EQ(sent.code, 1);
  EXPECT_EQ(sent.out, "");
  EXPECT_FALSE(sent.err.empty());

  const Ran unconfirmed = s_.run({"device", "command", "battery-test-quick"});
  EXPECT_EQ(unconfirmed.code, 1);
  EXPECT_TRUE(unconfirmed.err.starts_with("Quick battery test was not sent.")) << unconfirmed.err;

  const Ran several = s_.run({"device", "command", "beeper-enable"});
  EXPECT_EQ(several.code, 1);
  EXPECT_TRUE(several.err.starts_with("The agent sees 2 UPS units")) << several.err;
}

TEST_F(Commands, ShutdownWithoutACountdown) {
  const Ran show = s_.run({"shutdown", "--json"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_EQ(show.out, "{\"notice\":null}\n");
  const Ran defer = s_.run({"shutdown", "defer"});
  EXPECT_EQ(defer.code, 1);
  EXPECT_EQ(defer.err, "No automatic shutdown is running on this machine.\n");
  const Ran refused = s_.run({"shutdown", "--json", "ignore"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("\"--json\" describes the state of the shutdown")) << refused.err;
}

// One non-blocking connect to the Unix socket at `path`: 0 when it went
// through (the connection is closed at once), the errno otherwise.
int connect_once(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = path.string();
  std::memcpy(addr.sun_path, name.data(), std::min(name.size(), sizeof addr.sun_path - 1));
  const pellmora::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return errno;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

// Connects and drops the connection, again and again without a pause, until
// `stop` exists. Ends with 0, or 1 when this account got into the
// administrators' socket.
int flood(const fs::path& socket, const fs::path& admin, const fs::path& stop) {
  const bool got_in = connect_once(admin) == 0;
  const auto cap = std::chrono::steady_clock::now() + 10min;
  for (unsigned n = 0;; ++n) {
    (void)connect_once(socket);
    if (n % 512 == 0 && (fs::exists(stop) || std::chrono::steady_clock::now() > cap)) return got_in ? 1 : 0;
  }
}

// Connections waiting on the Unix socket at `path` plus its listener: an
// accepted or queued connection shares the listener's path in /proc/net/unix.
int sockets_at(const fs::path& path) {
  std::ifstream table("/proc/net/unix");
  int n = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.ends_with(" " + path.string())) ++n;
  }
  return n;
}

// Several processes of one unprivileged account connect and drop, without a
// pause: root's countdown answer still reaches the agent every time. The
// agent is held stopped until its public socket's backlog is full (the
// moment a flood cannot be outpaced) and root's command is waiting on the
// agent; the command is answered once the agent runs again, the flood going on.
TEST_F(Commands, RootIsAnsweredWhileAnAccountFloodsTheSocket) {
  s_.let_others_in();
  const fs::path socket = s_.socket();
  const fs::path admin = pellmora_ipc::transport::admin_pipe_path(socket.string());
  const fs::path stop = s_.dir() / "stop-flood";
  std::vector<Process> flooders;
  for (int i = 0; i < 3; ++i) flooders.push_back(Process::fork([&] { return flood(socket, admin, stop); }, NOBODY));

  // The backlog is full before root's command starts and stays full while the
  // agent is stopped, so a command that went by the public socket fails in the
  // first round; the second shows an answered command leaves the
  // administrators' socket open for the next.
  constexpr int ROUNDS = 2;
  int answered = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    Process defer;
    bool waiting = false;
    {
      agent_.signal(SIGSTOP);
      // However this block is left, the agent runs again.
      const std::unique_ptr<Process, void (*)(Process*)> resume(&agent_, [](Process* a) { a->signal(SIGCONT); });
      // An agent that ended would leave the backlog empty for good.
      ASSERT_TRUE(eventually([&] { return connect_once(socket) == EAGAIN || !agent_.alive(); }, 60s))
          << "the backlog never filled";
      ASSERT_TRUE(agent_.alive()) << "round " << round << ": the agent ended: " << agent_.err();
      const int before = sockets_at(admin);
      defer = s_.spawn({"shutdown", "defer"}, "defer-" + std::to_string(round));
      // Either root's command is queued on the stopped agent, or it has given up.
      waiting = eventually([&] { return sockets_at(admin) > before || !defer.alive(); }, 60s);
    }
    ASSERT_TRUE(waiting);
    const auto code = defer.wait_for(120s);
    ASSERT_TRUE(code.has_value()) << "round " << round;
    EXPECT_EQ(*code, 1) << "round " << round << ": " << defer.err();
    EXPECT_EQ(defer.err(), "No automatic shutdown is running on this machine.\n") << "round " << round;
    if (*code == 1) ++answered;
  }
  EXPECT_EQ(answered, ROUNDS);

  pellmora::testing::write_file(stop, "");
  for (auto& f : flooders) EXPECT_EQ(f.wait(), 0) << "an unprivileged account reached the administrators' socket";
  EXPECT_TRUE(agent_.alive()) << agent_.err();
}

// Three accounts connect and drop without a pause, enough to keep the public
// socket's backlog full; a user of a fourth account, without administrator
// rights, still has its status answered: its connect waits for room in the
// backlog and is let in as the agent accepts, where failing at once it would
// never find room.
TEST_F(Commands, AUserIsAnsweredWhileOtherAccountsFloodTheSocket) {
  s_.let_others_in();
  const fs::path socket = s_.socket();
  const fs::path admin = pellmora_ipc::transport::admin_pipe_path(socket.string());
  const fs::path stop = s_.dir() / "stop-flood";
  std::vector<Process> flooders;
  for (const uid_t user : {NOBODY, uid_t{65533}, uid_t{65532}}) {
    flooders.push_back(Process::fork([&] { return flood(socket, admin, stop); }, user));
  }
  // However the test is left, the flood ends.
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> stopping(
      &stop, [](const fs::path* p) { pellmora::testing::write_file(*p, ""); });
  ASSERT_TRUE(eventually([&] { return connect_once(socket) == EAGAIN || !agent_.alive(); }, 60s))
      << "the flood never filled the backlog";
  ASSERT_TRUE(agent_.alive()) << agent_.err();

  s_.user = 65530;
  for (int call = 0; call < 3; ++call) {
    const Ran status = s_.run({"status", "--json"});
    EXPECT_EQ(status.code, 0) << "call " << call << ": " << status.err;
    EXPECT_TRUE(status.out.starts_with(R"({"service":{"agent_version":)")) << status.out;
  }
  s_.user.reset();

  pellmora::testing::write_file(stop, "");
  for (auto& f : flooders) EXPECT_EQ(f.wait(), 0) << "an unprivileged account reached the administrators' socket";
  EXPECT_TRUE(agent_.alive()) << agent_.err();
}

// The simulated UPS that stays on battery powers this machine and the cap is
// zero minutes (a stored file may hold what no change may set, and a save
// that leaves the cap alone keeps it): the countdown opens as soon as the
// agent runs. The longest countdown leaves minutes for
// the answers however loaded the machine is.
class CommandsOnBattery : public Commands {
 protected:
  CommandsOnBattery() {
    config_ = R"({"source":"mock","shutdown":{"enabled":true,"mains_device_id":"mock-onbattery",)"
              R"("max_on_battery_min":0,"countdown_s":300}})";
  }
};

TEST_F(CommandsOnBattery, ShutdownCountdownDeferredOnceThenIgnored) {
  // The agent's own stream carries the answers' notices to a watch that
  // subscribed before them.
  Process watch = s_.spawn({"watch", "--json"}, "watch");
  ASSERT_TRUE(eventually([&] { return watch.out().find(R"("t":"service_status")") != std::string::npos; }, 60s))
      << watch.out() << watch.err();

  Ran looked{};
  ASSERT_TRUE(eventually(
      [&] {
        looked = s_.run({"shutdown", "--json"});
        return looked.out.find(R"("phase":1)") != std::string::npos;
      },
      60s))
      << looked.out << looked.err;
  EXPECT_TRUE(looked.out.starts_with(R"({"notice":{"episode":)")) << looked.out;
  EXPECT_NE(looked.out.find(R"("cause":2,"device_uid":"mock-onbattery")"), std::string::npos) << looked.out;
  EXPECT_NE(looked.out.find(R"("can_defer":true)"), std::string::npos) << looked.out;
  // An ignored countdown holds while its UPS has been on battery for less
  // than the cap; under the stored cap of zero the next reading would open
  // another. Root sets the smallest cap a change may set before answering.
  const Ran capped = s_.run({"config", "set", "--max-on-battery", "1"});
  ASSERT_EQ(capped.code, 0) << capped.err;

  const Ran defer = s_.run({"shutdown", "defer"});
  EXPECT_EQ(defer.code, 0) << defer.err;
  EXPECT_EQ(defer.out, "Defer sent: the countdown has restarted.\n");
  const Ran again = s_.run({"shutdown", "defer"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err,
            "The countdown has already been postponed once and cannot be postponed again. You can still ignore it with "
            "\"shutdown ignore\".\n");
  const Ran ignore = s_.run({"shutdown", "ignore"});
  EXPECT_EQ(ignore.code, 0) << ignore.err;
  EXPECT_EQ(ignore.out, "Ignore sent: the agent will not shut this machine down for this power failure.\n");
  const Ran after = s_.run({"shutdown"});
  EXPECT_EQ(after.code, 0);
  EXPECT_EQ(after.out, "This power failure was already ignored: there is no active countdown left to answer.\n");
  EXPECT_TRUE(eventually(
      [&] {
        const std::string out = watch.out();
        return pellmora::testing::announces_countdown(out, 2) && pellmora::testing::announces_countdown(out, 3);
      },
      60s))
      << watch.out() << watch.err();
  watch.signal(SIGINT);
  EXPECT_EQ(watch.wait(), 0) << watch.err();
}

TEST_F(Commands, WatchJsonStopsOnCtrlC) {
  Process watch = s_.spawn({"watch", "--json"}, "watch");
  ASSERT_TRUE(eventually(
      [&] {
        const std::string out = watch.out();
        return out.find(R"("t":"snapshot")") != std::string::npos &&
               out.find(R"("t":"service_status")") != std::string::npos;
      },
      60s))
      << watch.out() << watch.err();
  watch.signal(SIGINT);
  EXPECT_EQ(watch.wait(), 0);
  EXPECT_EQ(watch.err(), "");
  const std::string out = watch.out();
  EXPECT_TRUE(out.starts_with(R"({"ts":)")) << out;
  EXPECT_NE(out.find(R"("event":{"t":"connected","agent_version":)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("device_uid":"mock-onbattery")"), std::string::npos) << out;
}

// Started with UPS_SOURCE=unset and no source stored, the agent asks for one.
// Once one is stored while it runs, the status says that the variable holds
// over it, whether the save rebuilt the source (snmp) or is taken up at the
// next start only (usb, so nothing was rebuilt).
TEST(HeldSource, TheStatusSaysWhatTheOverrideHoldsOverOnceASourceIsStored) {
  struct Case {
    const char* name;
    std::vector<std::string> set;
  };
  const Case cases[] = {
      {"usb, taken up at the next start", {"config", "set", "--set-source", "usb"}},
      {"snmp, taken up at once",
       {"config", "set", "--set-source", "snmp", "--add-target", "--host", "127.0.0.1", "--port", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellmora::testing::AgentSandbox s{"pellmora-held-source"};
    s.env["UPS_SOURCE"] = "unset";
    Process agent = s.start_agent({"run"});
    ASSERT_TRUE(agent.running());
    const std::string config = (s.data_dir() / "config.json").string();
    const Ran before = s.run({"status"});
    EXPECT_NE(before.out.find("WARNING - source unavailable: No source is stored in " + config +
                              ", and the agent was started with UPS_SOURCE=unset: it produces no measurements. "
                              "Choose one with \"pellmora-agent config set --set-source usb\" (or snmp), then start "
                              "the service without UPS_SOURCE=unset.\n"
                              "Cloud: not reachable\n"
                              "Configured source: unset (UPS_SOURCE=unset holds until the agent is started without "
                              "it; no source is stored)\n"),
              std::string::npos)
        << before.out;

    const Ran set = s.run(c.set);
    EXPECT_EQ(set.code, 0) << set.out << set.err;
    const Ran after = s.run({"status"});
    EXPECT_NE(after.out.find("WARNING - source unavailable: The agent was started with UPS_SOURCE=unset, which "
                             "holds over the source stored in " +
                             config +
                             ": it produces no measurements until the service is started without it.\n"
                             "Cloud: not reachable\n"
                             "Configured source: unset (UPS_SOURCE=unset holds over the stored source until the "
                             "agent is started without it)\n"),
              std::string::npos)
        << after.out;
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
  }
}

}  // namespace
}  // namespace pellmora_agent::cli_client
