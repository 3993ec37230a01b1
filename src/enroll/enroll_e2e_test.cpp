// Enrollment through the pipe of a running pellmora-agent on the simulated
// UPSes, against the HTTPS test cloud: real processes, a real socket, real
// certificates, and a client that drops to an unprivileged account.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <client/testing/test_cloud.hpp>
#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora_ipc/connect.hpp>
#include <pellmora_ipc/oneshot.hpp>

namespace pellmora_agent::enroll {
namespace {

namespace fs = std::filesystem;
using client::testing::TestCloud;
using pellmora::testing::read_file;
using pellmora_ipc::oneshot::OneShotError;

// "ok", "warning: <text>", "error: <text>", "denied", or "transport: <text>".
std::string enroll_over_pipe(const std::string& blob) {
  // Each call gets a fresh io_context: co_spawn with use_future, then io.run() returns once the
  // one request finishes, so get() does not block.
  asio::io_context io;
  pellmora_ipc::message::Request req{pellmora_ipc::message::Request::Enroll{blob}};
  auto answer = asio::co_spawn(io, pellmora_ipc::oneshot::request(std::move(req)), asio::use_future);
  io.run();
  auto outcome = answer.get();
  if (!outcome) {
    // The answer collapses to one string. AgentError carries the agent's user sentence, Denied
    // means the agent refused this caller, and anything else is reported as a transport failure.
    switch (outcome.error().kind) {
      case OneShotError::Kind::AgentError: return "error: " + outcome.error().text;
      case OneShotError::Kind::Denied: return "denied";
      default: return "transport: " + outcome.error().message();
    }
  }
  // Ok and OkWithWarning are the only answers the tests expect; any other response reads
  // "unexpected answer".
  if (std::holds_alternative<pellmora_ipc::message::Response::Ok>(outcome->kind)) return "ok";
  if (const auto* w = std::get_if<pellmora_ipc::message::Response::OkWithWarning>(&outcome->kind))
    return "warning: " + w->message;
  return "unexpected answer";
}

// The same from a child process that runs as nobody.
std::string enroll_unprivileged(const std::string& blob) {
  // The pipe carries the child's answer string back to the parent.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const uid_t nobody = pellmora::testing::NOBODY;
    // Supplementary groups and the gid are dropped before the uid, since after setuid the process
    // could no longer change them. If anything fails, the child exits with code 2 and writes
    // nothing, so the parent sees an empty string.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0 || ::getuid() != nobody)
      ::_exit(2);
    // _exit ends the child without running the parent's atexit handlers or flushing the test
    // framework's buffers a second time.
    const std::string got = enroll_over_pipe(blob);
    (void)!::write(fds[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reads until end of file. End of file arrives only because the parent closed its own write end
  // above, and the child's end closes when it exits.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The exit status is collected but not checked; the test compares only the text.
  int status = 0;
  ::waitpid(child, &status, 0);
  return got;
}

// Starts a real agent over a mock-source config. config_before_ is a byte snapshot that every
// failure case must leave unchanged.
class PipeEnrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.data_dir());
    pellmora::testing::write_file(config_path(), "{\"source\": \"mock\", \"log_level\": \"debug\"}\n");
    config_before_ = read_file(config_path());
    // The unprivileged client must reach the socket.
    fs::permissions(sandbox_.dir(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    // The agent trusts only the test cloud's CA. Because of this, the "untrusted" and "wronghost"
    // addresses fail certificate checks rather than connecting.
    sandbox_.env["SSL_CERT_FILE"] = cloud_.ca_file().string();
    agent_ = sandbox_.start_agent();
    ASSERT_TRUE(agent_.running());
  }
  // SIGINT must give exit code 0. take_breaches reports any request the test cloud found
  // malformed.
  void TearDown() override {
    if (agent_.running()) {
      agent_.signal(SIGINT);
      EXPECT_EQ(agent_.wait(), 0) << agent_.err();
    }
    EXPECT_EQ(cloud_.take_breaches(), client::testing::NO_BREACHES) << "requests the cloud refused as malformed";
  }

  fs::path config_path() const { return sandbox_.data_dir() / "config.json"; }
  fs::path identity_path() const { return sandbox_.data_dir() / "identity.json"; }
  std::string logs() const { return agent_.err() + sandbox_.log(); }

  TestCloud cloud_;
  pellmora::testing::AgentSandbox sandbox_{"pellmora-enroll-e2e"};
  // Declared after sandbox_, so the socket path already exists when it is read; members are
  // initialized in declaration order.
  pellmora::testing::ScopedEnv pipe_{"PELLMORA_PIPE", sandbox_.socket().c_str()};
  pellmora::testing::Process agent_;
  std::string config_before_;
};

// First, every failure leaves no identity and an unchanged config. Then an unprivileged caller is
// denied before any request. Then a privileged enrollment succeeds, and a second enrollment is
// refused without contacting the cloud.
TEST_F(PipeEnrollment, FailuresWriteNothingThenAnEnrollmentIsKept) {
  // A port nothing listens on, so the connection is refused and reported as Unreachable.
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
      {"code refused", R"({"/v1/enroll":[{"status":422,"json":{}}]})",
       pellmora_ipc::connect::encode(cloud_.url(), code),
       "error: Invalid code, already used, or expired. Generate a new one from the portal."},
      {"server error", R"({"/v1/enroll":[{"status":500,"json":{}}]})",
       pellmora_ipc::connect::encode(cloud_.url(), code),
       "error: The server answered unexpectedly: HTTP 500 Internal Server Error."},
      {"time-out", R"({"/v1/enroll":[{"status":201,"delay":12,"json":{}}]})",
       pellmora_ipc::connect::encode(cloud_.url(), code), "error: The server did not answer in time."},
      {"unreachable host", "{}", pellmora_ipc::connect::encode("https://" + refused, code),
       "error: Cannot reach " + refused + ". Check the connection."},
      // Reached, but its certificate is refused: not a connection problem.
      {"untrusted certificate", "{}", pellmora_ipc::connect::encode(cloud_.url("untrusted"), code),
       "error: The server answered unexpectedly: the certificate of " + cloud_.url("untrusted").substr(8) +
           " is not trusted."},
      {"wrong host name", "{}", pellmora_ipc::connect::encode(cloud_.url("wronghost"), code),
       "error: The server answered unexpectedly: the certificate of " + cloud_.url("wronghost").substr(8) +
           " is not trusted."},
      // Nothing is sent to plain http beyond this machine: the address is refused, not the code.
      {"not https", "{}", pellmora_ipc::connect::encode("http://cloud.invalid", code),
       "error: "
       "The cloud address must use https:// (\"http://cloud.invalid\" was refused: plain http:// is accepted only for "
       "this "
       "machine's own loopback address). Nothing was sent and the code is still unused."},
  };
  // One agent and one cloud serve all cases; each case rescripts the cloud's answers.
  for (const auto& c : cases) {
    cloud_.script(c.script);
    EXPECT_EQ(enroll_over_pipe(c.blob), c.answer) << c.name;
    EXPECT_FALSE(fs::exists(identity_path())) << c.name;
    EXPECT_EQ(read_file(config_path()), config_before_) << c.name;
  }

  cloud_.script("{}");
  const std::string good = pellmora_ipc::connect::encode(cloud_.url(), code);
  // The denial comes from the pipe itself: the cloud records no request at all.
  EXPECT_EQ(enroll_unprivileged(good), "denied");
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(fs::exists(identity_path()));

  // The same blob as the denied one succeeds, which shows the denial spent nothing.
  EXPECT_EQ(enroll_over_pipe(good), "ok");
  struct stat st{};
  ASSERT_EQ(::stat(identity_path().c_str(), &st), 0);
  // The identity file holds a client secret and is created owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string identity = read_file(identity_path());
  EXPECT_NE(identity.find("\"agent_id\": \"agent-1\""), std::string::npos) << identity;
  const std::string config = read_file(config_path());
  // The config gains cloud_url and keeps the source and log_level it was started with.
  EXPECT_NE(config.find("\"cloud_url\": \"" + cloud_.url() + "\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"source\": \"mock\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"log_level\": \"debug\""), std::string::npos) << config;
  ASSERT_EQ(cloud_.requests_to("/v1/enroll").size(), 1u);

  // Written once: a second enrollment is refused and sends nothing.
  EXPECT_EQ(enroll_over_pipe(pellmora_ipc::connect::encode(cloud_.url(), "AnotherCode")),
            "error: This agent is already attached to " + cloud_.url().substr(8) +
                " (agent agent-1). Use the portal to move it.");
  // The request count stays at one: the second code never left the machine.
  EXPECT_EQ(cloud_.requests_to("/v1/enroll").size(), 1u);
  EXPECT_EQ(read_file(identity_path()), identity);

  // Both the agent's stderr and its log file are searched, for the success line and for the
  // absence of both codes and the client secret.
  const std::string all = logs();
  EXPECT_NE(all.find("enrolled from the local endpoint"), std::string::npos) << all;
  for (const char* secret : {"OneTimeCode7", "AnotherCode", "secret-1"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace pellmora_agent::enroll
