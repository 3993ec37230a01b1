// Enrollment through the pipe of a running pellmora-agent on the simulated
// UPSes, against the HTTPS test cloud: real processes, a real socket, real
// certificates, and a client that drops to an unprivileged account.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client/testing/test_cloud.hpp"
#include "pellmora_ipc/connect.hpp"
#include "pellmora_ipc/oneshot.hpp"

namespace pellmora_agent::enroll {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::testing::TestCloud;
using pellmora_ipc::oneshot::OneShotError;

const fs::path kProgram = fs::path(PELLMORA_BINARY_DIR) / "src" / "pellmora-agent";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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

template <class Ready>
bool eventually(Ready ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// "ok", "warning: <text>", "error: <text>", "denied", or "transport: <text>".
std::string enroll_over_pipe(const std::string& blob) {
  asio::io_context io;
  pellmora_ipc::message::Request req{pellmora_ipc::message::Request::Enroll{blob}};
  auto answer = asio::co_spawn(io, pellmora_ipc::oneshot::request(std::move(req)), asio::use_future);
  io.run();
  auto outcome = answer.get();
  if (!outcome) {
    switch (outcome.error().kind) {
      case OneShotError::Kind::AgentError: return "error: " + outcome.error().text;
      case OneShotError::Kind::Denied: return "denied";
      default: return "transport: " + outcome.error().message();
    }
  }
  if (std::holds_alternative<pellmora_ipc::message::Response::Ok>(outcome->kind)) return "ok";
  if (const auto* w = std::get_if<pellmora_ipc::message::Response::OkWithWarning>(&outcome->kind)) return "warning: " + w->message;
  return "unexpected answer";
}

// The same from a child process that runs as nobody.
std::string enroll_unprivileged(const std::string& blob) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::getuid() != 65534) ::_exit(2);
    const std::string got = enroll_over_pipe(blob);
    (void)!::write(fds[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got;
}

class PipeEnrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("enroll-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    // The socket folder must be reachable for the unprivileged client.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::ofstream(config_path()) << "{\"source\": \"mock\", \"log_level\": \"debug\"}\n";
    config_before_ = slurp(config_path());

    const std::vector<std::string> env_s = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "PELLMORA_DATA_DIR=" + (dir_ / "data").string(),
                                            "PELLMORA_PIPE=" + socket().string(), "SSL_CERT_FILE=" + cloud_.ca_file().string()};
    std::string program = kProgram.string();
    std::string run = "run";
    err_ = dir_ / "agent.err";
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv{program.data(), run.data(), nullptr};
      std::vector<std::string> env_copy = env_s;
      std::vector<char*> envp;
      for (auto& e : env_copy) envp.push_back(e.data());
      envp.push_back(nullptr);
      const int in = ::open("/dev/null", O_RDONLY);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(err, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::setenv("PELLMORA_PIPE", socket().c_str(), 1);
    ASSERT_TRUE(eventually([&] { return socket_up(socket()); }, 60s)) << slurp(err_);
  }
  void TearDown() override {
    ::unsetenv("PELLMORA_PIPE");
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(err_);
    }
    fs::remove_all(dir_);
  }

  fs::path socket() const { return dir_ / "agent.sock"; }
  fs::path config_path() const { return dir_ / "data" / "config.json"; }
  fs::path identity_path() const { return dir_ / "data" / "identity.json"; }
  std::string logs() const {
    std::string all = slurp(err_);
    if (fs::exists(dir_ / "data" / "logs")) {
      for (const auto& f : fs::directory_iterator(dir_ / "data" / "logs")) all += slurp(f.path());
    }
    return all;
  }

  TestCloud cloud_;
  fs::path dir_;
  fs::path err_;
  pid_t pid_ = -1;
  std::string config_before_;
};

TEST_F(PipeEnrollment, FailuresWriteNothingThenAnEnrollmentIsKept) {
  const std::string refused = "127.0.0.1:" + std::to_string(TestCloud::closed_port());
  const std::string code = "OneTimeCode7";
  struct Case {
    const char* name;
    std::string script;
    std::string blob;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"not a connection string", "{}", "UPS1NOTVALIDXX",
       "error: Invalid or incomplete connection code. Copy it again from the portal."},
      {"code refused", R"({"/v1/enroll":[{"status":422,"json":{}}]})", pellmora_ipc::connect::encode(cloud_.url(), code),
       "error: Invalid code, already used, or expired. Generate a new one from the portal."},
      {"server error", R"({"/v1/enroll":[{"status":500,"json":{}}]})", pellmora_ipc::connect::encode(cloud_.url(), code),
       "error: The server answered unexpectedly: HTTP 500 Internal Server Error."},
      {"time-out", R"({"/v1/enroll":[{"status":201,"delay":12,"json":{}}]})", pellmora_ipc::connect::encode(cloud_.url(), code),
       "error: The server did not answer in time."},
      {"unreachable host", "{}", pellmora_ipc::connect::encode("https://" + refused, code),
       "error: Cannot reach " + refused + ". Check the connection."},
      {"untrusted certificate", "{}", pellmora_ipc::connect::encode(cloud_.url("untrusted"), code),
       "error: Cannot reach " + cloud_.url("untrusted").substr(8) + ". Check the connection."},
      {"wrong host name", "{}", pellmora_ipc::connect::encode(cloud_.url("wronghost"), code),
       "error: Cannot reach " + cloud_.url("wronghost").substr(8) + ". Check the connection."},
      {"not https", "{}", pellmora_ipc::connect::encode("http://cloud.invalid", code),
       "error: The server answered unexpectedly: not sent: the cloud address must start with https://."},
  };
  for (const auto& c : cases) {
    cloud_.script(c.script);
    EXPECT_EQ(enroll_over_pipe(c.blob), c.answer) << c.name;
    EXPECT_FALSE(fs::exists(identity_path())) << c.name;
    EXPECT_EQ(slurp(config_path()), config_before_) << c.name;
  }

  cloud_.script("{}");
  const std::string good = pellmora_ipc::connect::encode(cloud_.url(), code);
  EXPECT_EQ(enroll_unprivileged(good), "denied");
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(fs::exists(identity_path()));

  EXPECT_EQ(enroll_over_pipe(good), "ok");
  struct stat st {};
  ASSERT_EQ(::stat(identity_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string identity = slurp(identity_path());
  EXPECT_NE(identity.find("\"agent_id\": \"agent-1\""), std::string::npos) << identity;
  const std::string config = slurp(config_path());
  EXPECT_NE(config.find("\"cloud_url\": \"" + cloud_.url() + "\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"source\": \"mock\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"log_level\": \"debug\""), std::string::npos) << config;
  ASSERT_EQ(cloud_.requests_to("/v1/enroll").size(), 1u);

  // Written once: a second enrollment is refused and sends nothing.
  EXPECT_EQ(enroll_over_pipe(pellmora_ipc::connect::encode(cloud_.url(), "AnotherCode")),
            "error: This agent is already attached to " + cloud_.url().substr(8) + " (agent agent-1). Use the portal to move it.");
  EXPECT_EQ(cloud_.requests_to("/v1/enroll").size(), 1u);
  EXPECT_EQ(slurp(identity_path()), identity);

  const std::string all = logs();
  EXPECT_NE(all.find("enrolled from the local endpoint"), std::string::npos) << all;
  for (const char* secret : {"OneTimeCode7", "AnotherCode", "secret-1"}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace pellmora_agent::enroll
