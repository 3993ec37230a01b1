// The built pellmora-agent on a machine where logind does not run: who may
// answer a shutdown countdown is decided at each answer from the account
// (login.defs' range of users, a shell /etc/shells lists) and a login record
// in utmp whose process runs as that account.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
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

// A process of `uid` that lives until its owner ends it: what a login
// record names while its user is logged in.
Process live_process_of(uid_t uid) {
  return Process::fork(
      [] {
        for (;;) ::pause();
        return 0;
      },
      uid);
}

// A pid no process has: a child that has ended and was reaped.
pid_t ended_pid() {
  Process gone = Process::fork([] { return 0; });
  const pid_t pid = gone.pid();
  gone.wait();
  return pid;
}

constexpr const char* UTEMPTER = "/usr/lib/x86_64-linux-gnu/utempter/utempter";

// What any account can do on Debian: Debian's setgid-utmp helper, which
// terminal emulators call, adds a USER_PROCESS record for the caller, naming
// the calling process. It runs in a mount namespace whose /run is `run` (the
// utmp the agent reads) and whose wtmp is a stand-in, so the machine's own
// files stay untouched; the caller is then nobody, asking with the record in
// place. 40: the helper did not add the record.
int forge_record_and_ignore(const fs::path& run, const fs::path& wtmp, const fs::path& socket) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0 ||
      (fs::exists("/var/log/wtmp") && ::mount(wtmp.c_str(), "/var/log/wtmp", nullptr, MS_BIND, nullptr) != 0)) {
    return 41;
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) return 42;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 43;
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::dup2(master, STDIN_FILENO);
    ::execl(UTEMPTER, "utempter", "add", "pellmora-test", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (helper < 0 || ::waitpid(helper, &status, 0) != helper || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return 40;
  }
  return ignore_countdown(socket);
}

// The records of `file` that name `user` as logged in, by pid.
std::vector<pid_t> user_records(const fs::path& file, std::string_view user) {
  const std::string text = pellmora::testing::read_file(file);
  std::vector<pid_t> pids;
  for (std::size_t at = 0; at + sizeof(utmp) <= text.size(); at += sizeof(utmp)) {
    utmp record{};
    std::memcpy(&record, text.data() + at, sizeof record);
    if (record.ut_type == USER_PROCESS &&
        user == std::string_view(record.ut_user, ::strnlen(record.ut_user, sizeof record.ut_user))) {
      pids.push_back(record.ut_pid);
    }
  }
  return pids;
}

// The agent in a mount namespace of its own whose /run is `run` (no logind
// there, and the test's utmp) and whose account database is `passwd`.
Process start_agent_seeing(AgentSandbox& s, const fs::path& run, const fs::path& passwd) {
  return s.spawn_program("/usr/bin/unshare",
                         {"--mount", "--propagation", "private", "/bin/sh", "-c",
                          R"(mount --bind "$1" /run && mount --bind "$2" /etc/passwd && shift 2 && exec "$@")", "sh",
                          run.string(), passwd.string(), AgentSandbox::program().string(), "run"},
                         "agent");
}

// The agent runs in a mount namespace of its own where /run is a folder of
// the test (no logind there, and a utmp of the test's making) and the account
// database holds a few accounts more; the machine's own stay untouched.
// Only a login account is heard: a uid in login.defs' range (Debian's own
// login.defs), a shell /etc/shells lists, and a login record whose process
// runs as that account. A record alone proves nothing: nobody writes one for
// itself through Debian's utempter helper, and records of ended logins, of
// other accounts' processes and of accounts outside the range or without a
// login shell are refused. Root is heard as always (no countdown runs, so the
// agent answers that, not a denial).
TEST(CountdownAnswersWithoutLogind, OnlyLoginAccountsWithALiveRecordAnswer) {
  ASSERT_TRUE(fs::exists(UTEMPTER)) << "Debian's libutempter0 provides " << UTEMPTER;
  AgentSandbox s("pellmora-answerers");
  s.recording_systemctl();
  fs::create_directories(s.data_dir());
  pellmora::testing::write_file(s.data_dir() / "config.json", R"({"source":"mock"})");
  s.let_others_in();

  struct Account {
    const char* name;
    uid_t uid;
    const char* shell;
  };
  constexpr uid_t ABOVE_UID_MAX = 60001;  // Debian's login.defs: UID_MAX 60000
  const std::vector<Account> accounts = {
      {DESK_NAME.data(), DESK_USER, "/bin/sh"},        {"pellmora-gone", DESK_USER + 1, "/bin/bash"},
      {"pellmora-other", DESK_USER + 2, "/bin/sh"},    {"pellmora-svc", DESK_USER + 3, "/usr/sbin/nologin"},
      {"pellmora-false", DESK_USER + 4, "/bin/false"}, {"pellmora-high", ABOVE_UID_MAX, "/bin/sh"},
      {"pellmora-none", DESK_USER + 5, "/bin/sh"},
  };
  std::string passwd = pellmora::testing::read_file("/etc/passwd");
  for (const auto& a : accounts) {
    passwd += fmt::format("{}:x:{}:{}::/nonexistent:{}\n", a.name, a.uid, a.uid, a.shell);
  }
  const fs::path passwd_file = s.dir() / "passwd";
  pellmora::testing::write_file(passwd_file, passwd);

  // The processes the records name, started before the agent (and its threads).
  Process desk = live_process_of(DESK_USER);
  Process svc = live_process_of(DESK_USER + 3);
  Process no_shell = live_process_of(DESK_USER + 4);
  Process high = live_process_of(ABOVE_UID_MAX);
  Process daemon_process = live_process_of(1);  // Debian's "daemon": a system account with a nologin shell
  const fs::path run = s.dir() / "run";
  fs::create_directories(run);
  std::string records;
  for (const utmp& r : {
           login_record(DESK_NAME, desk.pid(), "tty2"),
           login_record("pellmora-gone", ended_pid(), "pts/4"),
           login_record("pellmora-other", desk.pid(), "pts/5"),  // names another account's process
           login_record("pellmora-svc", svc.pid(), "pts/6"),
           login_record("pellmora-false", no_shell.pid(), "pts/8"),
           login_record("pellmora-high", high.pid(), "pts/9"),
           login_record("daemon", daemon_process.pid(), "pts/7"),
       }) {
    records.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  const fs::path utmp_file = run / "utmp";
  pellmora::testing::write_file(utmp_file, records);
  // As Debian keeps /run/utmp: root:utmp 0664, written by the helper through its group.
  const group* utmp_group = ::getgrnam("utmp");
  ASSERT_NE(utmp_group, nullptr);
  ASSERT_EQ(::chown(utmp_file.c_str(), 0, utmp_group->gr_gid), 0);
  fs::permissions(utmp_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::group_write | fs::perms::others_read);
  const fs::path wtmp = s.dir() / "wtmp";
  pellmora::testing::write_file(wtmp, "");

  Process agent = start_agent_seeing(s, run, passwd_file);
  ASSERT_TRUE(pellmora::testing::wait_for_socket(s.socket(), 60s)) << agent.err();
  ASSERT_NE(s.log().find("ipc: logind is not running"), std::string::npos) << s.log();

  struct Case {
    const char* who;
    uid_t uid;
    int told;
  };
  const std::vector<Case> cases = {
      {"root", 0, HEARD},
      {"a login account with a live login record", DESK_USER, HEARD},
      {"a record of a login that has ended", DESK_USER + 1, DENIED},
      {"a record naming another account's process", DESK_USER + 2, DENIED},
      {"a uid of the users' range with a nologin shell", DESK_USER + 3, DENIED},
      {"a uid of the users' range with /bin/false", DESK_USER + 4, DENIED},
      {"a uid above UID_MAX", ABOVE_UID_MAX, DENIED},
      {"a login account with no record", DESK_USER + 5, DENIED},
      {"a system account with a live record", 1, DENIED},
  };
  const fs::path socket = s.socket();
  for (const auto& c : cases) {
    Process peer = Process::fork([&socket] { return ignore_countdown(socket); }, c.uid);
    EXPECT_EQ(peer.wait(), c.told) << c.who;
  }

  // The forgery: nobody's own record, written by the helper, naming nobody's
  // own live process.
  Process forger = Process::fork([&] { return forge_record_and_ignore(run, wtmp, socket); });
  const pid_t forger_pid = forger.pid();
  EXPECT_EQ(forger.wait(), DENIED) << "nobody with a record of its own making";
  EXPECT_EQ(user_records(utmp_file, "nobody"), std::vector<pid_t>{forger_pid}) << "the helper wrote no record";

  // Every answer is on record with its uid, heard or refused.
  const std::string log = s.log();
  for (const auto& c : cases) {
    EXPECT_TRUE(logged(log, c.told != HEARD, "uid=" + std::to_string(c.uid))) << c.who << "\n" << log;
  }
  EXPECT_TRUE(logged(log, true, "uid=" + std::to_string(NOBODY))) << log;
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

// Holds every connection the agent lets uid `getuid()` have, each greeted and
// then silent; writes how many to `report` and keeps them until `release`
// exists. Ends with that number.
int hold_connections(const fs::path& socket, const fs::path& report, const fs::path& release) {
  std::vector<std::unique_ptr<LineClient>> held;
  for (int i = 0; i < 12; ++i) {
    auto c = std::make_unique<LineClient>(socket);
    if (c->connected() && pellmora::testing::greet(*c)) held.push_back(std::move(c));
  }
  pellmora::testing::write_file(report, std::to_string(held.size()));
  for (int waited = 0; waited < 2400 && !fs::exists(release); ++waited) std::this_thread::sleep_for(50ms);
  return static_cast<int>(held.size());
}

// What a tray does with its one connection: the status, the countdown's
// notice, an answer to it. HEARD when all three are answered (the answer not
// refused), REFUSED when the agent does not take the connection.
constexpr int REFUSED = 50;
int status_notice_and_answer(const fs::path& socket) {
  LineClient c(socket);
  if (!c.connected() || !pellmora::testing::greet(c)) return REFUSED;
  const std::pair<const char*, const char*> asked[] = {
      {R"({"t":"get_service_status"})", R"("res":{"t":"service_status")"},
      {R"({"t":"get_shutdown_notice"})", R"("res":{"t":"shutdown_notice")"},
  };
  unsigned long id = 1;
  for (const auto& [request, answer] : asked) {
    if (!c.send(pellmora::testing::request_line(id++, request))) return NO_ANSWER;
    const auto line = c.line(60s);
    if (!line || line->find(answer) == std::string::npos) return NO_ANSWER;
  }
  if (!c.send(pellmora::testing::request_line(id, R"({"t":"shutdown_ignore","episode":1})"))) return NO_ANSWER;
  const auto answer = c.line(60s);
  if (!answer) return NO_ANSWER;
  return answer->find(R"("res":{"t":"denied")") != std::string::npos ? DENIED : HEARD;
}

// One account's subordinate uids (no accounts of their own) hold every
// connection the share of unprivileged peers has, idle after their greeting:
// the user at the machine is still answered, reads the countdown's notice and
// answers it; a further uid that is not at the machine is turned away.
TEST(CountdownAnswersWithoutLogind, AUserAtTheMachineIsAnsweredWhileOthersHoldTheShare) {
  AgentSandbox s("pellmora-crowded");
  s.recording_systemctl();
  fs::create_directories(s.data_dir());
  pellmora::testing::write_file(s.data_dir() / "config.json", R"({"source":"mock"})");
  s.let_others_in();
  const fs::path reports = s.dir() / "held";
  fs::create_directories(reports);
  fs::permissions(reports, fs::perms::all);
  const fs::path release = s.dir() / "release";

  const fs::path passwd_file = s.dir() / "passwd";
  pellmora::testing::write_file(passwd_file,
                                pellmora::testing::read_file("/etc/passwd") +
                                    fmt::format("{}:x:{}:{}::/nonexistent:/bin/sh\n", DESK_NAME, DESK_USER, DESK_USER));
  Process desk = live_process_of(DESK_USER);
  const fs::path run = s.dir() / "run";
  fs::create_directories(run);
  const utmp record = login_record(DESK_NAME, desk.pid(), "tty2");
  pellmora::testing::write_file(run / "utmp", std::string(reinterpret_cast<const char*>(&record), sizeof record));

  Process agent = start_agent_seeing(s, run, passwd_file);
  const fs::path socket = s.socket();
  ASSERT_TRUE(pellmora::testing::wait_for_socket(socket, 60s)) << agent.err();

  constexpr uid_t SUBORDINATE = 100000;  // the first of a range /etc/subuid hands an account
  std::vector<Process> holders;
  for (uid_t uid = SUBORDINATE; uid < SUBORDINATE + 3; ++uid) {
    const fs::path report = reports / std::to_string(uid);
    holders.push_back(Process::fork([&, report] { return hold_connections(socket, report, release); }, uid));
    ASSERT_TRUE(pellmora::testing::eventually([&] { return fs::exists(report); }, 60s)) << uid;
  }
  Process at_the_machine = Process::fork([&] { return status_notice_and_answer(socket); }, DESK_USER);
  EXPECT_EQ(at_the_machine.wait(), HEARD);
  Process elsewhere = Process::fork([&] { return status_notice_and_answer(socket); }, SUBORDINATE + 3);
  EXPECT_EQ(elsewhere.wait(), REFUSED);

  pellmora::testing::write_file(release, "");
  for (auto& h : holders) EXPECT_EQ(h.wait(), 8);
  EXPECT_TRUE(agent.alive()) << agent.err();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

}  // namespace
}  // namespace pellmora_agent::ipc_server
