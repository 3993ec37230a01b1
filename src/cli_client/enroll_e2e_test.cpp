// `pellmora-agent enroll` as a user runs it, against the HTTPS test cloud:
// through a running agent over its socket, directly when no agent runs, and
// against a stand-in service that takes the request and never answers.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <client/testing/cloud_suite.hpp>
#include "enroll_cmd.hpp"
#include "outcome.hpp"
#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora_ipc/connect.hpp>
#include <pellmora_ipc/testing/fake_agent.hpp>

namespace pellmora_agent::cli_client::enroll_cmd {
namespace {

namespace fs = std::filesystem;
using pellmora::testing::AgentSandbox;
using pellmora::testing::NOBODY;
using pellmora::testing::Ran;
using pellmora::testing::read_file;
using pellmora::testing::write_file;

constexpr std::string_view CODE = "OneTimeCode7";

std::size_t mentions(std::string_view text, std::string_view name) {
  std::size_t count = 0;
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + name.size())) ++count;
  return count;
}

// A shell script for `unshare --mount` that hides libcurl from the program
// it then runs (its arguments).
std::string hide_libcurl() {
  return "for f in /usr/lib/*/libcurl.so.4 /usr/local/lib/libcurl.so.4; do [ -e \"$f\" ] || continue; "
         "mount --bind /dev/null \"$f\" || exit 99; done; exec \"$@\"";
}

class EnrollCommand : public client::testing::CloudSuite {
 protected:
  void SetUp() override {
    CloudSuite::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(sandbox_.data_dir());
    write_file(config_path(), "{\"source\": \"mock\", \"log_level\": \"debug\"}\n");
    sandbox_.env["SSL_CERT_FILE"] = cloud().ca_file().string();
  }

  fs::path config_path() const { return sandbox_.data_dir() / "config.json"; }
  fs::path identity_path() const { return sandbox_.data_dir() / "identity.json"; }
  std::string blob(std::string_view url = {}) const {
    return pellmora_ipc::connect::encode(url.empty() ? cloud().url() : url, CODE);
  }
  std::size_t enroll_calls() const { return cloud().requests_to("/v1/enroll").size(); }
  Ran enroll(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"enroll"};
    all.insert(all.end(), args.begin(), args.end());
    return sandbox_.run(all);
  }
  // The code shows nowhere a user or the log could see it.
  void expect_code_unseen(const Ran& ran) const {
    for (const std::string& seen : {ran.out, ran.err, sandbox_.log()}) {
      EXPECT_EQ(seen.find(CODE), std::string::npos) << seen;
      EXPECT_EQ(seen.find(blob()), std::string::npos) << seen;
    }
  }

  AgentSandbox sandbox_{"pellmora-enroll-cmd"};
};

TEST_F(EnrollCommand, ThroughTheRunningServiceWhichRefusesASecondTime) {
  auto agent = sandbox_.start_agent({"-vv", "run"});
  ASSERT_TRUE(agent.running());

  const Ran ran = enroll({"-vv", "--source", "usb", "--code", blob()});
  EXPECT_EQ(ran.code, 0) << ran.err;
  // The agent of this build adopts the identity once enrolled mode runs; the
  // line names the agent only when the status says so.
  const std::regex line("Enrolled( with " + std::regex_replace(cloud().url(), std::regex(R"([.:/])"), R"(\$&)") +
                        R"( \(agent agent-1\))?\.\n)");
  EXPECT_TRUE(std::regex_match(ran.out, line)) << ran.out;
  EXPECT_NE(ran.err.find("\"--source usb\" was not applied"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.err.find(DIRECT_SENTENCE), std::string::npos) << ran.err;
  EXPECT_NE(read_file(identity_path()).find("\"agent_id\": \"agent-1\""), std::string::npos);
  // The service recorded its own source, not the one given to the command.
  EXPECT_NE(read_file(config_path()).find("\"source\": \"mock\""), std::string::npos) << read_file(config_path());
  EXPECT_EQ(enroll_calls(), 1u);
  expect_code_unseen(ran);

  const Ran again = enroll({"--code", blob()});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "This agent is already attached to " + cloud().url().substr(8) +
                           " (agent agent-1). Use the portal to move it.\n");
  EXPECT_EQ(enroll_calls(), 1u);

  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_EQ(agent.err().find(CODE), std::string::npos);
}

// A source named for one run (`run --source`, `enroll --source`) is never
// stored by an enrollment, through the service or directly: the file keeps
// the source it held, and one that held none still holds none.
TEST_F(EnrollCommand, ASourceGivenForOneRunIsNeverStored) {
  struct Case {
    const char* name;
    bool service;
    std::optional<std::string> stored;  // config.json before; none: no file
    std::string source_after;           // "": no "source" key at all
  };
  const std::vector<Case> cases = {
      {"service, no file", true, std::nullopt, ""},
      {"service, an empty object", true, "{}", ""},
      {"service, usb stored", true, R"({"source": "usb"})", "usb"},
      {"direct, no file", false, std::nullopt, ""},
      {"direct, an empty object", false, "{}", ""},
      {"direct, usb stored", false, R"({"source": "usb"})", "usb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSandbox box("pellmora-enroll-source");
    box.env["SSL_CERT_FILE"] = cloud().ca_file().string();
    fs::create_directories(box.data_dir());
    const fs::path config = box.data_dir() / "config.json";
    if (c.stored) write_file(config, *c.stored);
    std::optional<pellmora::testing::Process> agent;
    if (c.service) {
      agent.emplace(box.start_agent({"run", "--source", "mock"}));
      ASSERT_TRUE(agent->running());
    }
    const Ran ran = box.run({"enroll", "--source", "mock", "--code", blob()});
    EXPECT_EQ(ran.code, 0) << ran.err;
    if (agent) {
      agent->signal(SIGINT);
      EXPECT_EQ(agent->wait(), 0) << agent->err();
    }
    ASSERT_TRUE(fs::exists(box.data_dir() / "identity.json"));
    const std::string after = read_file(config);
    EXPECT_NE(after.find("\"cloud_url\": \"" + cloud().url() + "\""), std::string::npos) << after;
    if (c.source_after.empty()) {
      EXPECT_EQ(after.find("\"source\""), std::string::npos) << after;
    } else {
      EXPECT_NE(after.find("\"source\": \"" + c.source_after + "\""), std::string::npos) << after;
    }
  }
}

TEST_F(EnrollCommand, RefusalsEndWithTheirExitCodes) {
  const std::string refused = "127.0.0.1:" + std::to_string(client::testing::TestCloud::closed_port());
  const std::string rejected_script = R"({"/v1/enroll":[{"status":422,"json":{}}]})";
  struct Case {
    const char* name;
    bool service;
    std::string script;
    std::string code;
    int exit;
    std::string err;  // the whole of standard error
    bool calls_cloud;
    std::vector<std::string> more_args = {};
  };
  const auto insecure = [](std::string_view url) {
    return "The cloud address must use https:// (\"" + std::string(url) +
           "\" was refused: plain http:// is accepted only for this machine's own loopback address). Nothing was sent "
           "and the code is still unused.";
  };
  const std::string direct = std::string(DIRECT_SENTENCE) + "\n";
  const std::vector<Case> cases = {
      {"service: code refused", true, rejected_script, blob(), 1,
       "Invalid code, already used, or expired. Generate a new one from the portal.\n", true},
      {"service: cloud unreachable", true, "{}", blob("https://" + refused), 1,
       "Cannot reach " + refused + ". Check the connection.\n", false},
      // Both ways of enrolling tell a failure in the same sentence.
      {"direct: code refused", false, rejected_script, blob(), 1,
       direct + "Invalid code, already used, or expired. Generate a new one from the portal.\n", true},
      {"direct: cloud unreachable", false, "{}", blob("https://" + refused), 1,
       direct + "Cannot reach " + refused + ". Check the connection.\n", false},
      {"no address for a bare code", false, "{}", std::string(CODE), 1,
       "This is a code without an address. Add --url followed by the cloud's address (for example --url "
       "https://portal.example.com), or give the whole connection string the portal shows (it starts with \"UPS1\" "
       "and carries the address itself).\n",
       false},
      // The code is good, the address is refused, and neither the service nor
      // the cloud hears of it.
      {"service: plain http address",
       true,
       "{}",
       std::string(CODE),
       1,
       insecure("http://example.com") + "\n",
       false,
       {"--url", "http://example.com"}},
      {"direct: connection string carrying plain http", false, "{}", blob("http://192.0.2.1"), 1,
       insecure("http://192.0.2.1") + "\n", false},
  };
  pellmora::testing::Process agent;
  for (const auto& c : cases) {
    if (c.service && !agent.running()) agent = sandbox_.start_agent();
    if (!c.service && agent.running()) agent.stop();
    cloud().script(c.script);
    const std::size_t before = enroll_calls();
    std::vector<std::string> args{"--code", c.code};
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());
    const Ran ran = enroll(args);
    EXPECT_EQ(ran.code, c.exit) << c.name;
    EXPECT_EQ(ran.err, c.err) << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
    EXPECT_EQ(enroll_calls() - before, c.calls_cloud ? 1u : 0u) << c.name;
    EXPECT_FALSE(fs::exists(identity_path())) << c.name;
    expect_code_unseen(ran);
    if (c.service) {
      const std::string log = sandbox_.log();
      EXPECT_EQ(log.find("http://example.com"), std::string::npos) << c.name << log;
    }
  }

  // A caller without administrator rights is refused by the service, and the
  // command does not go around it.
  agent = sandbox_.start_agent();
  sandbox_.let_others_in();
  // The service keeps its own config.json to root alone; this user's command
  // reads a copy it may read, so the answer tested is the service's.
  const fs::path readable = sandbox_.dir() / "readable-config.json";
  write_file(readable, read_file(config_path()));
  fs::permissions(readable,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  sandbox_.user = NOBODY;
  const Ran denied = enroll({"--config", readable.string(), "--code", blob()});
  sandbox_.user.reset();
  EXPECT_EQ(denied.code, 2) << denied.err;
  EXPECT_NE(denied.err.find(std::string(NEEDS_ADMINISTRATOR) + "\n"), std::string::npos) << denied.err;
  EXPECT_EQ(denied.err.find(DIRECT_SENTENCE), std::string::npos) << denied.err;
  EXPECT_FALSE(fs::exists(identity_path()));
  agent.stop();

  // The machine holds an identity: refused before the cloud is asked.
  write_file(identity_path(), R"({"agent_id": "agent-7", "client_id": "c", "client_secret": "s"})");
  const std::size_t before = enroll_calls();
  const Ran attached = enroll({"--code", blob()});
  EXPECT_EQ(attached.code, 1);
  EXPECT_EQ(attached.err, direct + "This agent is already attached to " + cloud().url().substr(8) +
                              " (agent agent-7). Use the portal to move it.\n");
  EXPECT_EQ(enroll_calls(), before);
}

TEST_F(EnrollCommand, DirectlyWhenNoServiceRuns) {
  const Ran ran = enroll({"--source", "mock", "--code", std::string(CODE), "--url", cloud().url()});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.err, std::string(DIRECT_SENTENCE) + "\n");
  EXPECT_EQ(ran.out, "Enrolled. agent_id = agent-1\nIdentity written to " + identity_path().string() +
                         "\nConfig written to " + config_path().string() + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(identity_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string config = read_file(config_path());
  EXPECT_NE(config.find("\"cloud_url\": \"" + cloud().url() + "\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"log_level\": \"debug\""), std::string::npos) << config;
  const std::string log = sandbox_.log();
  EXPECT_NE(log.find("no identity on disk — enrolling with cloud"), std::string::npos) << log;
  EXPECT_NE(log.find("enrolled and saved identity"), std::string::npos) << log;
  expect_code_unseen(ran);
  EXPECT_EQ(log.find("secret-1"), std::string::npos);
}

// Without libcurl on the machine nothing leaves it: the sentence names the
// missing library instead of blaming the connection, and the code is unused.
// The library is hidden in a mount namespace of the command's own.
TEST_F(EnrollCommand, WithoutItsHttpsLibraryNothingIsSentAndTheLibraryIsNamed) {
  auto command = sandbox_.spawn_program("/usr/bin/unshare",
                                        {"--mount", "--propagation", "private", "/bin/sh", "-c", hide_libcurl(), "sh",
                                         AgentSandbox::program().string(), "enroll", "--code", blob()},
                                        "without-libcurl");
  EXPECT_EQ(command.wait(), 1) << command.err();
  EXPECT_NE(command.err().find("Nothing was sent: this machine cannot make HTTPS requests ("), std::string::npos)
      << command.err();
  // Named once: the loader's own text already names the file it tried.
  EXPECT_EQ(mentions(command.err(), "libcurl.so.4"), 1U) << command.err();
  EXPECT_NE(command.err().find("the code is still unused."), std::string::npos) << command.err();
  EXPECT_EQ(command.err().find("Cannot reach"), std::string::npos) << command.err();
  EXPECT_EQ(enroll_calls(), 0U);
  EXPECT_FALSE(fs::exists(identity_path()));
}

// The same failure in the service: the command hears the sentence, and the
// service's log keeps it with its cause for the administrator who has to
// install the library, without the code.
TEST_F(EnrollCommand, AServiceWithoutItsHttpsLibraryLogsTheFailedEnrollment) {
  auto agent = sandbox_.spawn_program("/usr/bin/unshare",
                                      {"--mount", "--propagation", "private", "/bin/sh", "-c", hide_libcurl(), "sh",
                                       AgentSandbox::program().string(), "run"},
                                      "agent-without-libcurl");
  ASSERT_TRUE(pellmora::testing::wait_for_socket(sandbox_.socket(), std::chrono::seconds(60))) << agent.err();

  const Ran ran = enroll({"--code", blob()});
  EXPECT_EQ(ran.code, 1) << ran.err;
  EXPECT_NE(ran.err.find("Nothing was sent: this machine cannot make HTTPS requests ("), std::string::npos) << ran.err;
  EXPECT_EQ(mentions(ran.err, "libcurl.so.4"), 1U) << ran.err;
  EXPECT_EQ(ran.err.find(DIRECT_SENTENCE), std::string::npos) << ran.err;
  EXPECT_EQ(enroll_calls(), 0U);
  EXPECT_FALSE(fs::exists(identity_path()));
  expect_code_unseen(ran);

  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  const std::string log = sandbox_.log();
  const std::size_t at = log.find("enrollment from the local endpoint failed");
  ASSERT_NE(at, std::string::npos) << log;
  const std::size_t begins = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  const std::string line = log.substr(begins, log.find('\n', at) - begins);
  EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  EXPECT_NE(line.find("cannot make HTTPS requests"), std::string::npos) << line;
  EXPECT_EQ(mentions(line, "libcurl.so.4"), 1U) << line;
}

// Ctrl-C while the cloud is being asked ends the command at once and says so,
// not as if the cloud had been too slow.
TEST_F(EnrollCommand, CtrlCDuringADirectEnrollmentSaysItWasInterrupted) {
  cloud().script(R"({"/v1/enroll":[{"status":201,"delay":15,"json":{}}]})");
  const std::size_t before = enroll_calls();
  auto command = sandbox_.spawn({"enroll", "--code", blob()}, "interrupted");
  ASSERT_TRUE(pellmora::testing::eventually([&] { return enroll_calls() > before; }, std::chrono::seconds(60)));
  command.signal(SIGINT);
  EXPECT_EQ(command.wait(), 128 + SIGINT);
  EXPECT_EQ(command.err(), std::string(DIRECT_SENTENCE) + "\n" +
                               "The enrollment was interrupted before it finished, and nothing was saved on this "
                               "machine. If the cloud had already taken the code, it cannot be used again: generate a "
                               "new one from the portal if the next try says it is invalid.\n");
  EXPECT_EQ(command.out(), "");
  EXPECT_FALSE(fs::exists(identity_path()));
}

// Ctrl-C while the service is enrolling ends the command at once, saying
// that the service may still complete the enrollment, which it then does.
TEST_F(EnrollCommand, CtrlCWhileTheServiceEnrollsEndsTheCommandAndTheServiceGoesOn) {
  auto agent = sandbox_.start_agent({"run"});
  ASSERT_TRUE(agent.running());
  cloud().script(R"({"/v1/enroll":[{"status":201,"delay":5,"json":{"agent_id":"agent-1","client_id":"client-1",
                     "client_secret":"secret-1","token_url":"/oauth/token","config_version":1}}]})");
  const std::size_t before = enroll_calls();
  auto command = sandbox_.spawn({"enroll", "--code", blob()}, "interrupted-in-service");
  ASSERT_TRUE(pellmora::testing::eventually([&] { return enroll_calls() > before; }, std::chrono::seconds(60)));
  command.signal(SIGINT);
  EXPECT_EQ(command.wait(), 128 + SIGINT);
  EXPECT_EQ(command.err(), std::string(INTERRUPTED_IN_SERVICE));
  EXPECT_EQ(command.out(), "");
  EXPECT_TRUE(pellmora::testing::eventually([&] { return fs::exists(identity_path()); }, std::chrono::seconds(60)));
  EXPECT_EQ(enroll_calls(), before + 1);

  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

TEST_F(EnrollCommand, DirectEnrollmentSpendsNoCodeItCannotStore) {
  // The configuration's folder is a file: nothing can be written there.
  const fs::path blocked = sandbox_.dir() / "not-a-folder";
  write_file(blocked, "");
  const std::size_t before = enroll_calls();
  const Ran ran = enroll({"--config", (blocked / "config.json").string(), "--code", blob()});
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.err.find(blocked.string() +
                         " cannot be written, so the enrollment was not started and the code is "
                         "still unused: creating a file in " +
                         blocked.string() + ": "),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(enroll_calls(), before);
  EXPECT_FALSE(fs::exists(identity_path()));
}

// An identity or a configuration in a folder where other accounts can make
// names (as /tmp) is refused before the code is spent: the agent would not
// start on it either.
TEST_F(EnrollCommand, DirectEnrollmentRefusesAFolderTheAgentWouldRefuse) {
  struct Case {
    const char* name;
    const char* file;  // "identity.json" or "config.json"
    fs::perms mode;
    std::optional<uid_t> owner;
    std::string refusal;  // after the folder's path
  };
  const auto all = fs::perms::all;
  const std::vector<Case> cases = {
      {"identity, shared", "identity.json", all | fs::perms::sticky_bit, std::nullopt,
       " is a shared folder (mode 1777) in which other accounts can make names, so they could put files of their "
       "choosing in the agent's identity; the agent does not start until it is given a folder of its own instead, "
       "one that no other account can write"},
      {"configuration, shared", "config.json", all | fs::perms::sticky_bit, std::nullopt,
       " is a shared folder (mode 1777) in which other accounts can make names, so they could put files of their "
       "choosing in the agent's configuration; the agent does not start until it is given a folder of its own "
       "instead, one that no other account can write"},
      {"configuration, open to all", "config.json", all, std::nullopt,
       " is writable by group or others (mode 0777) without the sticky bit, so other accounts could put files of "
       "their choosing in the agent's configuration; the agent does not start until it is mended with `chmod go-w "},
      {"configuration, another account's", "config.json", fs::perms::owner_all, NOBODY,
       " is owned by uid " + std::to_string(NOBODY) +
           ", neither root nor the agent's own account, so that account could put files of its own choosing in the "
           "agent's configuration; the agent does not start until it is mended with `chown root "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSandbox box("pellmora-enroll-folder");
    box.env["SSL_CERT_FILE"] = cloud().ca_file().string();
    // Others can pass through the folder above: in a folder closed to them an
    // open mode would only be set back, as `run` does.
    box.let_others_in();
    fs::create_directories(box.data_dir());
    const fs::path folder = box.dir() / "folder";
    fs::create_directories(folder);
    fs::permissions(folder, c.mode);
    if (c.owner) {
      ASSERT_EQ(::chown(folder.c_str(), *c.owner, *c.owner), 0);
    }
    std::vector<std::string> args{"enroll", "--code", blob()};
    if (std::string_view(c.file) == "identity.json") {
      box.env["UPS_IDENTITY_PATH"] = (folder / c.file).string();
    } else {
      write_file(folder / c.file, "{\"source\": \"mock\"}\n");
      args.insert(args.begin(), {"--config", (folder / c.file).string()});
    }
    const std::size_t before = enroll_calls();
    const Ran ran = box.run(args);
    EXPECT_EQ(ran.code, 1);
    const std::string expected = std::string(DIRECT_SENTENCE) + "\n" + folder.string() + c.refusal;
    EXPECT_EQ(ran.err.substr(0, expected.size()), expected) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(enroll_calls(), before);
    EXPECT_FALSE(fs::exists(folder / "identity.json"));
    EXPECT_FALSE(fs::exists(box.data_dir() / "identity.json"));
  }
}

// A service that is there (it holds its data folder) but does not answer, as
// when it is stopped or its sockets are gone, gets no identity written under
// it that it would never adopt: the command refuses, sends nothing, and the
// code stays good for the service once it answers again.
TEST_F(EnrollCommand, AServiceThatHoldsItsDataFolderButDoesNotAnswerKeepsTheCode) {
  enum class Silence { Stopped, SocketsGone };
  struct Case {
    const char* name;
    Silence silence;
  };
  // The stopped service costs the command's whole wait for a greeting (20 s).
  const Case cases[] = {{"stopped", Silence::Stopped}, {"sockets gone", Silence::SocketsGone}};
  sandbox_.agent_own_group = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = sandbox_.start_agent({"run"});
    ASSERT_TRUE(agent.running());
    const std::size_t before = enroll_calls();
    Ran ran;
    if (c.silence == Silence::Stopped) {
      agent.signal(SIGSTOP);
      // However this block is left, the agent runs again.
      const std::unique_ptr<pellmora::testing::Process, void (*)(pellmora::testing::Process*)> resume(
          &agent, [](pellmora::testing::Process* a) { a->signal(SIGCONT); });
      ran = enroll({"--code", blob()});
    } else {
      // The administrators' socket is made just after the public one.
      const fs::path admin = sandbox_.dir() / "agent-admin.sock";
      ASSERT_TRUE(pellmora::testing::wait_for_socket(admin, std::chrono::seconds(60)));
      for (const fs::path& socket : {sandbox_.socket(), admin}) ASSERT_TRUE(fs::remove(socket)) << socket;
      ran = enroll({"--code", blob()});
    }
    EXPECT_EQ(ran.code, 1) << ran.err;
    EXPECT_EQ(ran.err, held_by_a_silent_service(sandbox_.data_dir()) + "\n");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(enroll_calls(), before);
    EXPECT_FALSE(fs::exists(identity_path()));
    expect_code_unseen(ran);

    if (c.silence == Silence::Stopped) {
      // Running again, the service takes the same code.
      const Ran again = enroll({"--code", blob()});
      EXPECT_EQ(again.code, 0) << again.err;
      EXPECT_EQ(again.err.find(DIRECT_SENTENCE), std::string::npos) << again.err;
      EXPECT_EQ(enroll_calls(), before + 1);
      EXPECT_TRUE(fs::exists(identity_path()));
    }
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
    fs::remove(identity_path());
  }
}

TEST_F(EnrollCommand, ASavedIdentityWithAConfigurationThatCannotBeReplacedIsDoneWithANote) {
  // The configuration is a mount point in the command's own mount namespace:
  // it can be read, and a file can be made beside it, but nothing can be
  // renamed over it. Its folder is the agent's own, as every run wants it.
  const fs::path config = config_path();
  write_file(config, "{\"source\": \"mock\"}\n");
  const std::string pin = "mount --bind \"$1\" \"$1\" || exit 99; shift; exec \"$@\"";
  auto command = sandbox_.spawn_program("/usr/bin/unshare",
                                        {"--mount", "--propagation", "private", "/bin/sh", "-c", pin, "sh",
                                         config.string(), AgentSandbox::program().string(), "enroll", "--code", blob()},
                                        "pinned-config");
  EXPECT_EQ(command.wait(), 0) << command.err() << command.out();
  EXPECT_EQ(command.out(), "Enrolled. agent_id = agent-1\nIdentity written to " + identity_path().string() + "\n");
  EXPECT_NE(command.err().find("Enrollment succeeded: this agent is now attached to the cloud and running. The "
                               "address, however, was not saved to " +
                               config.string()),
            std::string::npos)
      << command.err();
  EXPECT_TRUE(fs::exists(identity_path()));
  EXPECT_EQ(read_file(config), "{\"source\": \"mock\"}\n");
}

// Ctrl-C tells that the service had the request only once the request line
// went out. Before that (a stand-in service that owes its greeting), nothing
// reached any service and the command just ends; once the request is held,
// it says the service may still complete the enrollment.
TEST_F(EnrollCommand, CtrlCTellsOfTheServiceOnlyOnceTheRequestWentOut) {
  namespace st = pellmora_ipc::testing::steps;
  struct Case {
    std::string name;
    std::vector<pellmora_ipc::testing::Step> script;
    std::size_t lines_before_ctrl_c;  // the greeting, then the request
    std::string err;
  };
  auto holding = st::greet(1, true);
  holding.push_back(st::read_line());
  holding.push_back(st::hold());
  const Case cases[] = {
      {"never-greets", {st::read_line(), st::hold()}, 1, ""},
      {"holds-the-request", holding, 2, std::string(INTERRUPTED_IN_SERVICE)},
  };
  const std::size_t before = enroll_calls();
  for (const Case& c : cases) {
    pellmora_ipc::testing::FakeAgent service({c.script});
    sandbox_.env["PELLMORA_PIPE"] = service.path();
    auto command = sandbox_.spawn({"enroll", "--code=" + blob()}, "ctrl-c-" + c.name);
    ASSERT_TRUE(service.wait_for_lines(0, c.lines_before_ctrl_c)) << c.name;
    command.signal(SIGINT);
    EXPECT_EQ(command.wait(), 128 + SIGINT) << c.name;
    EXPECT_EQ(command.err(), c.err) << c.name;
    EXPECT_EQ(command.out(), "") << c.name;
  }
  EXPECT_EQ(enroll_calls(), before);
  EXPECT_FALSE(fs::exists(identity_path()));
}

TEST_F(EnrollCommand, ALateAnswerFailsAndTheCodeLeavesTheArgumentList) {
  // A stand-in service (this test runs as root, so its socket passes the owner
  // check) that takes the request, holds it a moment and hangs up.
  namespace st = pellmora_ipc::testing::steps;
  auto script = st::greet(1, true);
  script.push_back(st::read_line());
  script.push_back(st::pause(std::chrono::milliseconds(1500)));
  script.push_back(st::close());
  pellmora_ipc::testing::FakeAgent service({script});
  sandbox_.env["PELLMORA_PIPE"] = service.path();

  const std::size_t before = enroll_calls();
  auto command = sandbox_.spawn({"enroll", "--code=" + blob()}, "late");
  ASSERT_TRUE(service.wait_for_lines(0, 2));
  const std::string cmdline = read_file("/proc/" + std::to_string(command.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("enroll"), std::string::npos);
  EXPECT_EQ(cmdline.find(blob()), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--code="), std::string::npos);

  EXPECT_EQ(command.wait(), 1);
  EXPECT_EQ(command.err(), no_answer_after_handover("the service closed without answering") + "\n");
  EXPECT_EQ(command.out(), "");
  EXPECT_EQ(enroll_calls(), before);
  EXPECT_FALSE(fs::exists(identity_path()));
  EXPECT_NE(service.received(0).at(1).find(blob()), std::string::npos);
}

}  // namespace
}  // namespace pellmora_agent::cli_client::enroll_cmd
