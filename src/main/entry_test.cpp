// The built pellmora-agent, run as a user runs it: real processes, a real
// socket between them, real signals, and a recording systemctl first on PATH.
#include <fcntl.h>
#include <poll.h>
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
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(PELLMORA_BINARY_DIR) / "src" / "pellmora-agent";
constexpr std::string_view kNotAnswering = "The pellmora-agent service is not answering. Check that it is running.\n";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch folder with the agent's data folder, socket path and a fake
// systemctl that records its arguments.
struct Scratch {
  fs::path dir;
  std::map<std::string, std::string> env;

  Scratch() {
    dir = fs::path(::testing::TempDir()) / ("entry-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    const fs::path fake = dir / "bin" / "systemctl";
    std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> '" << (dir / "systemctl.log").string() << "'\nexit 0\n";
    fs::permissions(fake, fs::perms::owner_all);
    env = {
        {"PATH", (dir / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
        {"PELLMORA_DATA_DIR", (dir / "data").string()},
        {"PELLMORA_PIPE", (dir / "agent.sock").string()},
        {"PELLMORA_UNIT_DIR", (dir / "units").string()},
        {"ASAN_OPTIONS", "detect_leaks=1"},
    };
    fs::create_directories(dir / "units");
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string log() const {
    std::string all;
    for (const auto& f : fs::directory_iterator(dir / "data" / "logs")) all += slurp(f.path());
    return all;
  }
};

struct Child {
  pid_t pid = -1;
  fs::path out;
  fs::path err;

  // Waits for the end; the exit status, or 128 + signal.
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

Child spawn(const Scratch& s, const std::vector<std::string>& args, const std::string& tag) {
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
    const int in = ::open("/dev/null", O_RDONLY);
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

Ran run(const Scratch& s, const std::vector<std::string>& args) {
  static int n = 0;
  Child c = spawn(s, args, "run" + std::to_string(++n));
  const int code = c.wait();
  return {code, slurp(c.out), slurp(c.err)};
}

// True once something accepts connections on the agent's socket.
bool wait_for_socket(const fs::path& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(AgentProgram, ForegroundAgentAnswersStatusAndStopsOnCtrlC) {
  Scratch s;
  Child agent = spawn(s, {"run", "--source", "mock"}, "agent");
  ASSERT_TRUE(wait_for_socket(s.dir / "agent.sock", 60s)) << slurp(agent.err);

  const Ran text = run(s, {"status"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_NE(text.out.find("Configured source: mock\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("    Device uid: mock-online\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("    Device uid: mock-onbattery\n"), std::string::npos) << text.out;
  EXPECT_TRUE(text.out.ends_with("\n\n"));

  const Ran json = run(s, {"status", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with(R"({"service":{"agent_version":)")) << json.out;
  EXPECT_NE(json.out.find(R"("device_uid":"mock-online")"), std::string::npos);
  EXPECT_NE(json.out.find(R"("device_uid":"mock-onbattery")"), std::string::npos);

  ::kill(agent.pid, SIGINT);
  EXPECT_EQ(agent.wait(), 0) << slurp(agent.err);
  const std::string log = s.log();
  EXPECT_NE(log.find("ctrl-c received; initiating graceful shutdown"), std::string::npos) << log;
  EXPECT_NE(log.find("agent stopped"), std::string::npos) << log;
}

TEST(AgentProgram, UsbSourceOnARecordedUps) {
  // A recording of a real APC Back-UPS stands in for /dev/hidraw*.
  Scratch s;
  s.env["PELLMORA_HID_REPLAY"] =
      (fs::path(PELLMORA_SOURCE_DIR) / "src/usb_reader/testdata/apc-back-ups-cs-500.complete.hidrec").string();
  Child agent = spawn(s, {"run", "--source", "usb"}, "agent");
  ASSERT_TRUE(wait_for_socket(s.dir / "agent.sock", 60s)) << slurp(agent.err);

  // The first pass reads the UPS shortly after start; ask until its reading is there.
  Ran json{};
  for (int attempt = 0; attempt < 200; ++attempt) {
    json = run(s, {"status", "--json"});
    if (json.code == 0 && json.out.find(R"("battery_charge":)") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find(R"("device_uid":"usb:serial:)"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("battery_charge":100)"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("battery_runtime_s":2580)"), std::string::npos) << json.out;
  // On mains, as the recording's ACPresent says.
  EXPECT_NE(json.out.find(R"("status_flags":1,)"), std::string::npos) << json.out;

  ::kill(agent.pid, SIGINT);
  EXPECT_EQ(agent.wait(), 0) << slurp(agent.err);
}

TEST(AgentProgram, ClientWithoutAgent) {
  Scratch s;
  const Ran r = run(s, {"status"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kNotAnswering);
}

TEST(AgentProgram, UnreadableConfiguration) {
  Scratch s;
  fs::create_directories(s.dir / "data");
  std::ofstream(s.dir / "data" / "config.json") << "{ not json";
  const std::string path = (s.dir / "data" / "config.json").string();

  // A client command says why and goes on: it needs nothing from the file.
  const Ran status = run(s, {"status", "--source", "usb"});
  EXPECT_EQ(status.code, 3);
  EXPECT_TRUE(status.err.starts_with("Warning: " + path +
                                     " could not be read, so this command is continuing on defaults. It only talks to "
                                     "the running service, which keeps its own configuration in memory, so nothing "
                                     "in that file was needed. Cause: "))
      << status.err;
  EXPECT_TRUE(status.err.ends_with(std::string("\n") + std::string(kNotAnswering))) << status.err;

  // Every agent mode stops before touching anything.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"run"}, {"service", "install"}, {"service", "stop"}}) {
    const Ran r = run(s, args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
  }
  EXPECT_NE(s.log().find("config not loaded; the agent will not start"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.dir / "systemctl.log"));
  EXPECT_FALSE(fs::exists(s.dir / "units" / "pellmora-agent.service"));
}

TEST(AgentProgram, ParserTexts) {
  Scratch s;
  const Ran help = run(s, {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Pellmora Agent - headless UPS monitoring agent"), std::string::npos);
  EXPECT_EQ(help.err, "");
  const Ran group = run(s, {"service"});
  EXPECT_EQ(group.code, 1);
  EXPECT_EQ(group.out, "");
  EXPECT_NE(group.err.find("install"), std::string::npos);
}

TEST(AgentProgram, ServiceInstallWithSystemctl) {
  Scratch s;
  const Ran first = run(s, {"service", "install"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "Service 'pellmora-agent' installed (auto-start).\n");
  const std::string unit = slurp(s.dir / "units" / "pellmora-agent.service");
  EXPECT_NE(unit.find("ExecStart=" + fs::canonical(kProgram).string() + " service run\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_EQ(slurp(s.dir / "systemctl.log"), "daemon-reload\nenable pellmora-agent\n");

  const Ran second = run(s, {"service", "install"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(second.err.starts_with("Error: creating the service\n\nCaused by:\n")) << second.err;
  EXPECT_EQ(slurp(s.dir / "units" / "pellmora-agent.service"), unit);

  const Ran gone = run(s, {"service", "uninstall"});
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(gone.out, "Service 'pellmora-agent' uninstalled.\n");
  EXPECT_FALSE(fs::exists(s.dir / "units" / "pellmora-agent.service"));
}

TEST(AgentProgram, ServiceRunOutsideSystemd) {
  Scratch s;
  const Ran r = run(s, {"service", "run", "--source", "mock"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: starting the systemd dispatcher (this command is invoked by the systemd "
                                "service; use `pellmora-agent run` to run interactively)\n\nCaused by:\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(s.dir / "agent.sock"));
}

TEST(AgentProgram, ServiceRunReportsReadyAndStopsOnSigterm) {
  Scratch s;
  const fs::path notify_path = s.dir / "notify.sock";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notify_path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  s.env["NOTIFY_SOCKET"] = notify_path.string();

  Child agent = spawn(s, {"service", "run", "--source", "mock"}, "service");
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << slurp(agent.err);
  char buf[64] = {};
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "READY=1");

  ::kill(agent.pid, SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << slurp(agent.err);
  ::close(fd);
  EXPECT_NE(s.log().find("systemd requested stop/shutdown; cancelling run loop"), std::string::npos) << s.log();
  // The power-off was never asked for: the simulated UPS on battery is not enough without the setting.
  EXPECT_FALSE(fs::exists(s.dir / "systemctl.log"));
}

}  // namespace
