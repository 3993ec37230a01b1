// The built pellmora-agent on a machine where logind does not run: who may
// answer a shutdown countdown is decided from utmp's login records and the
// system accounts' range, at each answer.
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/line_client.hpp>
#include <pellmora/testing/process.hpp>

namespace pellmora_agent::ipc_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellmora::testing::AgentSandbox;
using pellmora::testing::LineClient;
using pellmora::testing::NOBODY;
using pellmora::testing::Process;

// An account the test adds to the agent's view of the machine: above every
// system account, logged in at a terminal.
constexpr uid_t DESK_USER = 4242;
constexpr std::string_view DESK_NAME = "pellmora-desk";

utmp login_record(std::string_view user, pid_t pid, std::string_view line) {
  utmp record{};
  record.ut_type = USER_PROCESS;
  record.ut_pid = pid;
  std::memcpy(record.ut_user, user.data(), std::min(user.size(), sizeof record.ut_user));
  std::memcpy(record.ut_line, line.data(), std::min(line.size(), sizeof record.ut_line));
  return record;
}

// What a peer of uid `getuid()` is told when it ignores countdown 1.
enum Told : int { DENIED = 10, HEARD = 20, NO_ANSWER = 30 };

int ignore_countdown(const fs::path& socket) {
  LineClient c(socket);
  if (!c.connected() || !pellmora::testing::greet(c)) return NO_ANSWER;
  if (!c.send(pellmora::testing::request_line(1, R"({"t":"shutdown_ignore","episode":1})"))) return NO_ANSWER;
  const auto answer = c.line(60s);
  if (!answer) return NO_ANSWER;
  if (answer->find(R"("res":{"t":"denied","reason":1})") != std::string::npos) return DENIED;
  return HEARD;
}

// Whether a line of `log` says the answer of `field`'s peer (a whole word,
// "uid=N") was heard, or refused.
bool logged(const std::string& log, bool refused, const std::string& field) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ipc: countdown answer") == std::string::npos) continue;
    if ((line.find("ipc: countdown answer refused") != std::string::npos) != refused) continue;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word == field) return true;
    }
  }
  return false;
}

// The agent runs in a mount namespace of its own where /run is a folder of
// the test (no logind there, and a utmp of the test's making) and the account
// database holds one desktop user more; the machine's own stay untouched.
// A service account with a nologin shell and a login record is refused, as
// are users with no login record; root and the logged-in desktop user are
// heard (no countdown runs, so the agent answers that, not a denial).
TEST(CountdownAnswersWithoutLogind, OnlyPeopleLoggedInAtTheMachineAnswer) {
  AgentSandbox s("pellmora-answerers");
  s.recording_systemctl();
  fs::create_directories(s.data_dir());
  pellmora::testing::write_file(s.data_dir() / "config.json", R"({"source":"mock"})");
  s.let_others_in();

  const fs::path run = s.dir() / "run";
  fs::create_directories(run);
  std::string records;
  for (const utmp& r : {login_record("daemon", 4001, "pts/7"), login_record(DESK_NAME, 4002, "tty2")}) {
    records.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  pellmora::testing::write_file(run / "utmp", records);
  const fs::path passwd = s.dir() / "passwd";
  pellmora::testing::write_file(passwd, pellmora::testing::read_file("/etc/passwd") + std::string(DESK_NAME) +
                                            ":x:" + std::to_string(DESK_USER) + ":" + std::to_string(DESK_USER) +
                                            "::/nonexistent:/bin/sh\n");

  Process agent = s.spawn_program("/usr/bin/unshare",
                                  {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                   R"(mount --bind "$1" /run && mount --bind "$2" /etc/passwd && shift 2 && exec "$@")",
                                   "sh", run.string(), passwd.string(), AgentSandbox::program().string(), "run"},
                                  "agent");
  ASSERT_TRUE(pellmora::testing::wait_for_socket(s.socket(), 60s)) << agent.err();
  ASSERT_NE(s.log().find("ipc: logind is not running"), std::string::npos) << s.log();

  const uid_t daemon_uid = 1;  // Debian's "daemon": a system account with a nologin shell
  struct Case {
    const char* who;
    uid_t uid;
    int told;
  };
  const std::vector<Case> cases = {
      {"root", 0, HEARD},
      {"a system account with a login record", daemon_uid, DENIED},
      {"a desktop user with a login record", DESK_USER, HEARD},
      {"a user with no login record", DESK_USER + 1, DENIED},
      {"nobody, with no login record", NOBODY, DENIED},
  };
  const fs::path socket = s.socket();
  for (const auto& c : cases) {
    Process peer = Process::fork([&socket] { return ignore_countdown(socket); }, c.uid);
    EXPECT_EQ(peer.wait(), c.told) << c.who;
  }

  // Every answer is on record with its uid, heard or refused.
  const std::string log = s.log();
  for (const auto& c : cases) {
    EXPECT_TRUE(logged(log, c.told != HEARD, "uid=" + std::to_string(c.uid))) << c.who << "\n" << log;
  }
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

}  // namespace
}  // namespace pellmora_agent::ipc_server
