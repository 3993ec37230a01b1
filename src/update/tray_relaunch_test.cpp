/*
 * Tests the tray relaunch against a scripted session provider, a shell script named systemd-run
 * first on PATH that records its arguments, and real processes: a copy of /bin/sleep named like
 * the tray, so a scan of /proc finds it by its name. Each fixture test builds Seams through
 * seams(), adjusts sessions_, PATH or direct_result_, and runs relaunch(), which collects the logs
 * of that one run and clears what earlier runs recorded. Checks read back the logged session ids,
 * the arguments of each systemd-run call and the DetachedStart values. Later tests drop
 * capabilities to hide other users' executables, and use a Python stub tray to record what a
 * direct start gives it.
 */
#include "tray_relaunch.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora/unique_fd.hpp>

namespace pellmora_agent::update::tray_relaunch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellmora::log::MemorySink;
using pellmora::testing::NOBODY;
using platform::DetachedStart;
using platform::LoginRecord;
using platform::SessionInfo;
using platform::UidRange;

// Logged once per session started; sessions_logged collects the "session" field of each such
// record.
constexpr std::string_view RELAUNCHED = "tray relaunched after the update";

// logind as each test tells it.
class FakeSessions final : public platform::SessionProvider {
 public:
  // sessions() returns the ids in this order, repeats included, while describe() returns the first
  // entry with that id, so a repeated id reads as its first entry.
  std::vector<SessionInfo> listed;  // in the order sessions() gives, repeats allowed
  // What session_of answers per pid: a session id, nullopt for a process in no session, or an
  // error such as ESRCH or EIO.
  std::map<pid_t, pellmora::Result<std::optional<std::string>>> pids;
  // A pid absent here makes owner_of answer nullopt, so where_tray_runs counts that tray for no
  // user.
  std::map<pid_t, uid_t> owners;  // of processes in no session
  // A pid absent here makes process_uid answer nullopt, which where_tray_runs reads as a process
  // that ended.
  std::map<pid_t, uid_t> uids;    // the users processes run as; others have ended
  std::optional<pellmora::Error> listing_fails;
  // Counts calls of sessions(), so a test can check that logind was never asked.
  int listings = 0;

  pellmora::Result<std::vector<std::string>> sessions() override {
    ++listings;
    if (listing_fails) return std::unexpected(*listing_fails);
    std::vector<std::string> ids;
    for (const auto& s : listed) ids.push_back(s.id);
    return ids;
  }
  pellmora::Result<SessionInfo> describe(const std::string& id) override {
    for (const auto& s : listed) {
      if (s.id == id) return s;
    }
    // An id not in listed fails with ENXIO; active_sessions logs that at debug level and leaves
    // the session out.
    return pellmora::fail_errno("sd_session_is_active of session " + id, ENXIO);
  }
  pellmora::Result<std::optional<std::string>> session_of(pid_t pid) override {
    const auto it = pids.find(pid);
    // A pid not in the map reads as in no session, not as an error.
    return it == pids.end() ? pellmora::Result<std::optional<std::string>>(std::nullopt) : it->second;
  }
  pellmora::Result<std::optional<uid_t>> owner_of(pid_t pid) override {
    const auto it = owners.find(pid);
    return it == owners.end() ? std::nullopt : std::optional<uid_t>(it->second);
  }
  pellmora::Result<std::vector<std::string>> sessions_of_user(uid_t uid) override {
    std::vector<std::string> ids;
    for (const auto& s : listed) {
      if (s.uid == uid) ids.push_back(s.id);
    }
    return ids;
  }
  bool running() override { return true; }
  pellmora::Result<std::vector<LoginRecord>> login_records() override { return std::vector<LoginRecord>{}; }
  UidRange login_uids() override { return {}; }
  pellmora::Result<std::optional<std::string>> login_shell(uid_t) override { return std::nullopt; }
  pellmora::Result<std::vector<std::string>> listed_shells() override { return std::vector<std::string>{}; }
  pellmora::Result<std::optional<uid_t>> process_uid(pid_t pid) override {
    const auto it = uids.find(pid);
    return it == uids.end() ? std::nullopt : std::optional<uid_t>(it->second);
  }
};

// An active x11 session of class "user": the one shape is_users_desktop accepts without a case
// spelling it out.
SessionInfo desktop(std::string id, uid_t uid, std::string display = ":0") {
  return {std::move(id), true, "x11", "user", uid, std::move(display)};
}

// Keeps log order, so a test checks both which sessions started and in what order.
std::vector<std::string> sessions_logged(const MemorySink& logs, std::string_view message) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.message == message) out.push_back(r.field("session"));
  }
  return out;
}

class TrayRelaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.let_others_enter();
    for (const auto& d : {app_, bin_, empty_bin_, runtime_}) fs::create_directories(d);
    // The tray: a real program, so a running copy of it is found in /proc.
    fs::copy_file("/bin/sleep", tray_);
    // bin_ comes first on PATH so its systemd-run script is found before any other; by default
    // every call succeeds.
    use_path(bin_);
    fake_systemd_run(0);
  }

  void use_path(const fs::path& first) {
    path_env_.reset();
    // The earlier ScopedEnv is ended before the next one is made, so only one is alive at a time.
    path_env_.emplace("PATH", (first.string() + ":/usr/bin:/bin").c_str());
  }

  // A systemd-run that records its arguments, one call per paragraph, and ends with `code`.
  void fake_systemd_run(int code) {
    // "$@" leaves out the program's own name, so recorded calls start at "--user"; each call ends
    // with an empty line, and the file grows until relaunch() removes it.
    pellmora::testing::write_file(bin_ / "systemd-run", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >>" +
                                                            calls_.string() + "\necho >>" + calls_.string() +
                                                            "\nexit " + std::to_string(code) + "\n");
    // Executable by the test's own user only, which is the user runner runs it as.
    fs::permissions(bin_ / "systemd-run", fs::perms::owner_all);
  }

  std::vector<std::vector<std::string>> systemd_run_calls() const {
    // Starts with one empty call; each empty line opens the next and the last, always empty, is
    // dropped. Example: "a\nb\n\nc\n\n" gives {{a,b},{c},{}} and then {{a,b},{c}}; empty text
    // gives {{}} and then no calls.
    std::vector<std::vector<std::string>> out(1);
    std::istringstream in(pellmora::testing::read_file(calls_));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }

  Seams seams() {
    // tray_path derives app_/pellmora-tray, which is tray_, from this executable; start_directly
    // records each DetachedStart and answers with direct_result_, which a case may replace.
    return Seams{app_ / "pellmora-agent",
                 sessions_,
                 "/proc",
                 platform::process_runner(10s),
                 [this](const DetachedStart& s) {
                   direct_.push_back(s);
                   return direct_result_(s);
                 },
                 runtime_};
  }

  // A user's tray, running; the fake places it in `session`.
  pellmora::testing::Process running_tray(const std::string& session) {
    // Waits until /proc shows tray_ as the program, so the exec is done and comm already carries
    // the tray's name when the scan runs.
    auto p = pellmora::testing::Process::start(tray_, {.args = {"60"}, .output_dir = dir_.path(), .tag = "tray"});
    EXPECT_TRUE(pellmora::testing::eventually(
        [&] {
          std::error_code ec;
          return fs::read_symlink("/proc/" + std::to_string(p.pid()) + "/exe", ec) == tray_;
        },
        10s));
    sessions_->pids.insert_or_assign(p.pid(), std::optional<std::string>(session));
    // The test's own uid, so the tray counts for a session of that same user.
    sessions_->uids[p.pid()] = ::getuid();
    return p;
  }

  // One run with fresh logs and records.
  std::shared_ptr<MemorySink> relaunch(const Seams& s) {
    // The sink takes this run's logs only; removing the calls file and clearing direct_ leaves
    // only this run's calls to check.
    auto logs = std::make_shared<MemorySink>();
    pellmora::log::ScopedSink sink(logs);
    fs::remove(calls_);
    direct_.clear();
    relaunch_tray(s);
    return logs;
  }

  pellmora::testing::TempDir dir_;
  fs::path app_ = dir_ / "app";
  fs::path bin_ = dir_ / "bin";
  fs::path empty_bin_ = dir_ / "empty-bin";
  fs::path runtime_ = dir_ / "run";
  fs::path tray_ = app_ / "pellmora-tray";
  fs::path calls_ = dir_ / "systemd-run.calls";
  std::optional<pellmora::testing::ScopedEnv> path_env_;
  std::shared_ptr<FakeSessions> sessions_ = std::make_shared<FakeSessions>();
  std::vector<DetachedStart> direct_;
  // By default every direct start succeeds.
  std::function<pellmora::Status(const DetachedStart&)> direct_result_ = [](const DetachedStart&) {
    return pellmora::Status{};
  };
};

TEST_F(TrayRelaunch, StartsOnceInEveryUserDesktopThatLacksIt) {
  // One tray process serves every case; each case rewires its session, owner and uid in the
  // provider.
  auto tray_process = running_tray("2");
  struct Case {
    std::string name;
    std::vector<SessionInfo> listed;
    std::vector<std::string> started;
    std::optional<uid_t> owner = std::nullopt;  // the running tray is in no session but this user's manager
    uid_t uid = 0;                              // the user the running tray runs as
  };
  const Case cases[] = {
      {"one of two already runs it", {desktop("2", 0), desktop("5", NOBODY)}, {"5"}},
      {"in order, each once",
       {desktop("10", 0), desktop("c1", 0), desktop("9", 0), desktop("10", 0)},
       {"9", "10", "c1"}},
      {"no user desktop",
       {{"20", true, "x11", "greeter", 0, ":0"},
        {"21", true, "wayland", "lock-screen", 0, ""},
        {"22", true, "unspecified", "background", 0, ""},
        {"23", true, "tty", "user", 0, ""},
        {"24", false, "x11", "user", 0, ":1"},
        {"25", true, "unspecified", "user", 0, ""}},
       {}},
      {"wayland and mir are desktops",
       {{"3", true, "wayland", "user", 0, ""}, {"4", true, "mir", "user", 0, ""}},
       {"3", "4"}},
      {"a tray of the user's service manager serves all the user's desktops",
       {desktop("2", 0), desktop("5", NOBODY), desktop("6", NOBODY)},
       {"2"},
       NOBODY,
       NOBODY},
      // Any process may take the tray's name: it stands only for its own user.
      {"a process of another user in the session is not the session's tray", {desktop("2", NOBODY)}, {"2"}},
      {"a process of another user under a user's manager is not that user's tray",
       {desktop("5", NOBODY)},
       {"5"},
       NOBODY,
       0},
  };
  // The tray sits in session "2" unless the case gives an owner, and then in no session under that
  // owner's manager.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions_->listed = c.listed;
    sessions_->uids[tray_process.pid()] = c.uid;
    if (c.owner) {
      // With no session, where_tray_runs counts the owner only when it equals the uid the process
      // runs as, which the last two cases set apart.
      sessions_->pids.insert_or_assign(tray_process.pid(), std::nullopt);
      sessions_->owners[tray_process.pid()] = *c.owner;
    } else {
      sessions_->pids.insert_or_assign(tray_process.pid(), std::optional<std::string>("2"));
      sessions_->owners.erase(tray_process.pid());
    }
    const auto logs = relaunch(seams());
    // Example "in order, each once": ids 10, c1, 9, 10 sort as 9, 10, c1 (numbers by length first,
    // names after) and the repeated 10 is dropped.
    EXPECT_EQ(sessions_logged(*logs, RELAUNCHED), c.started);
    EXPECT_EQ(systemd_run_calls().size(), c.started.size());
    // Each systemd-run call exits 0, so no case falls back to a direct start.
    EXPECT_TRUE(direct_.empty());
    // Nothing to do is nothing to say.
    if (c.started.empty()) {
      EXPECT_TRUE(logs->records().empty());
    }
  }

  // The tray keeps no session from the last case and now has no owner either, so it counts nowhere
  // and both sessions start.
  sessions_->owners.clear();
  sessions_->listed = {desktop("5", NOBODY, ":5"), desktop("6", 0, "")};
  relaunch(seams());
  // Session 6 has no display, so its call carries no --setenv; uid 0 and NOBODY give the accounts
  // root and nobody.
  const std::vector<std::vector<std::string>> argv = {
      {"--user", "--machine=nobody@.host", "--collect", "--working-directory=" + app_.string(), "--setenv=DISPLAY=:5",
       tray_.string()},
      {"--user", "--machine=root@.host", "--collect", "--working-directory=" + app_.string(), tray_.string()}};
  EXPECT_EQ(systemd_run_calls(), argv);
}

// Each case starts from desktops 3 (uid 0) and 4 (NOBODY, display ":7") and a tray in session 9,
// then changes one thing; "tray ended meanwhile" starts both since ESRCH is dropped, and an
// unknown uid fails only its own session.
TEST_F(TrayRelaunch, EachFailureIsLoggedAndStopsOnlyWhatItMust) {
  auto tray_process = running_tray("9");
  const pid_t tray_pid = tray_process.pid();
  // A folder named like the tray, for the case where is_regular_file rejects it.
  fs::create_directories(dir_ / "odd" / "pellmora-tray");
  struct Case {
    std::string name;
    std::function<void(Seams&)> arrange;
    std::string logged;                         // the one line besides the relaunches; empty: none
    std::pair<std::string, std::string> field;  // a field of that line and a part of its value
    std::vector<std::string> started;
    std::size_t direct_starts = 0;
  };
  const Case cases[] = {
      {"own executable unknown",
       [](Seams& s) { s.executable = pellmora::fail("reading /proc/self/exe: No such file or directory"); },
       "tray not relaunched: cannot locate the agent's executable",
       {"error", "reading /proc/self/exe: No such file or directory"},
       {}},
      {"executable without folder",
       [](Seams& s) { s.executable = fs::path("pellmora-agent"); },
       "tray not relaunched: the agent's executable has no folder",
       {"exe", "pellmora-agent"},
       {}},
      {"tray not installed",
       [&](Seams& s) { s.executable = dir_ / "elsewhere" / "pellmora-agent"; },
       "tray not installed; nothing to relaunch",
       {"tray", (dir_ / "elsewhere" / "pellmora-tray").string()},
       {}},
      {"tray is a folder",
       [&](Seams& s) { s.executable = dir_ / "odd" / "pellmora-agent"; },
       "tray not installed; nothing to relaunch",
       {"tray", (dir_ / "odd" / "pellmora-tray").string()},
       {}},
      {"sessions cannot be listed",
       [&](Seams&) { sessions_->listing_fails = pellmora::Error("sd_get_sessions: Connection refused"); },
       "tray not relaunched: cannot list the user sessions",
       {"error", "sd_get_sessions: Connection refused"},
       {}},
      {"processes cannot be listed",
       [&](Seams& s) { s.proc = dir_ / "no-proc"; },
       "tray not relaunched: cannot tell where it is already running",
       {"error", "listing " + (dir_ / "no-proc").string()},
       {}},
      {"session of a running tray unreadable",
       [&](Seams&) { sessions_->pids.insert_or_assign(tray_pid, pellmora::fail_errno("sd_pid_get_session", EIO)); },
       "tray not relaunched: cannot tell where it is already running",
       {"error", "sd_pid_get_session: Input/output error"},
       {}},
      {"tray ended meanwhile",
       [&](Seams&) { sessions_->pids.insert_or_assign(tray_pid, pellmora::fail_errno("sd_pid_get_session", ESRCH)); },
       "",
       {},
       {"3", "4"}},
      {"user of a session unknown",
       [&](Seams&) { sessions_->listed[0].uid = 4'000'000; },
       "tray not relaunched in this session",
       {"error", "no user has uid 4000000"},
       {"4"}},
      {"no systemd-run", [&](Seams&) { use_path(empty_bin_); }, "", {}, {"3", "4"}, 2},
      {"systemd-run and the direct start fail in one session",
       [&](Seams&) {
         // systemd-run exits 1 in both sessions; the direct start then fails for uid 0 only, so
         // session 3 logs both errors joined and session 4 starts directly.
         fake_systemd_run(1);
         direct_result_ = [](const DetachedStart& s) -> pellmora::Status {
           if (s.uid == 0) return pellmora::fail_errno("setuid", EPERM);
           return {};
         };
       },
       "tray not relaunched in this session",
       {"error", "systemd-run: exit status 1; starting it directly: setuid: Operation not permitted"},
       {"4"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh provider per case, made before seams() takes its pointer, so no case sees what an
    // earlier one arranged and listings restarts at 0.
    sessions_ = std::make_shared<FakeSessions>();
    sessions_->listed = {desktop("3", 0), desktop("4", NOBODY, ":7")};
    sessions_->pids.insert_or_assign(tray_pid, std::optional<std::string>("9"));
    sessions_->uids[tray_pid] = ::getuid();
    use_path(bin_);
    fake_systemd_run(0);
    direct_result_ = [](const DetachedStart&) { return pellmora::Status{}; };
    Seams s = seams();
    // Runs after seams(), so a case may override fields of this Seams or change the provider it
    // already points to.
    c.arrange(s);

    const auto logs = relaunch(s);
    EXPECT_EQ(sessions_logged(*logs, RELAUNCHED), c.started);
    std::vector<MemorySink::Record> others;
    for (const auto& r : logs->records()) {
      // Only Info and above count, so debug lines such as the fallback from systemd-run to a
      // direct start are not the one line checked.
      if (r.message != RELAUNCHED && r.level >= pellmora::log::Level::Info) others.push_back(r);
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(others.empty());
    } else {
      ASSERT_EQ(others.size(), 1u);
      EXPECT_EQ(others[0].message, c.logged);
      EXPECT_EQ(others[0].target, "pellmora_agent::update::tray_relaunch");
      EXPECT_NE(others[0].field(c.field.first).find(c.field.second), std::string::npos)
          << others[0].field(c.field.first);
    }
    EXPECT_EQ(direct_.size(), c.direct_starts);
    // Without a tray to start, logind is not even asked.
    if (c.logged.starts_with("tray not installed") || c.logged.find("executable") != std::string::npos) {
      EXPECT_EQ(sessions_->listings, 0);
    }
  }

  // The direct start of the last case, for the session of nobody: the session's
  // display and the user's own variables, nothing of this process.
  ASSERT_FALSE(direct_.empty());
  // The last case's starts come in sorted order, 3 then 4, so the last DetachedStart is nobody's
  // session 4.
  const DetachedStart& d = direct_.back();
  EXPECT_EQ(d.program, tray_);
  EXPECT_EQ(d.cwd, app_);
  EXPECT_EQ(d.uid, NOBODY);
  EXPECT_EQ(d.gid, NOBODY);
  EXPECT_EQ(d.groups, std::vector<gid_t>{NOBODY});
  // No WAYLAND_DISPLAY for an x11 session and no bus address, since this test makes no socket
  // under the runtime folder; HOME and SHELL come from the account.
  const std::vector<std::string> env = {"DISPLAY=:7",
                                        "XDG_RUNTIME_DIR=" + (runtime_ / "65534").string(),
                                        "HOME=/nonexistent",
                                        "USER=nobody",
                                        "LOGNAME=nobody",
                                        "SHELL=/usr/sbin/nologin",
                                        "PATH=/usr/local/bin:/usr/bin:/bin"};
  EXPECT_EQ(d.env, env);
}

// Takes capabilities out of this thread's effective set (the kernel checks
// /proc access against the calling thread's) and gives them back at the end.
class WithoutCapabilities {
 public:
  // Version 3 reads two data structs covering 64 capabilities; cap / 32 picks the struct and cap %
  // 32 the bit, so CAP_SYS_PTRACE (19) clears bit 19 of the first. Only the effective set is
  // lowered, so the permitted set still allows the restore.
  explicit WithoutCapabilities(std::initializer_list<int> caps) {
    EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (const int cap : caps) lowered[cap / 32].effective &= ~(1u << (cap % 32));
    EXPECT_EQ(::syscall(SYS_capset, &header_, lowered), 0);
  }
  ~WithoutCapabilities() { EXPECT_EQ(::syscall(SYS_capset, &header_, saved_), 0); }
  WithoutCapabilities(const WithoutCapabilities&) = delete;
  WithoutCapabilities& operator=(const WithoutCapabilities&) = delete;

 private:
  // Pid 0 in the header means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// The agent's sandbox leaves it no ptrace access to other users' processes:
// their programs do not show, their names and owners do.
TEST_F(TrayRelaunch, FindsAnotherUsersTrayWithoutPtraceAccess) {
  auto tray = pellmora::testing::Process::start(
      tray_, {.args = {"60"}, .output_dir = dir_.path(), .tag = "nobody-tray", .user = NOBODY});
  const fs::path proc = "/proc/" + std::to_string(tray.pid());
  ASSERT_TRUE(pellmora::testing::eventually(
      [&] { return pellmora::testing::read_file(proc / "comm") == "pellmora-tray\n"; }, 30s));
  sessions_->listed = {desktop("5", NOBODY)};
  sessions_->pids.insert_or_assign(tray.pid(), std::optional<std::string>("5"));
  sessions_->uids[tray.pid()] = NOBODY;

  std::shared_ptr<MemorySink> logs;
  {
    const WithoutCapabilities sandboxed({CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH});
    std::error_code ec;
    // Confirms the lowered capabilities took effect before the relaunch runs.
    EXPECT_TRUE(fs::read_symlink(proc / "exe", ec).empty());
    EXPECT_EQ(ec, std::errc::permission_denied);
    logs = relaunch(seams());
  }
  EXPECT_TRUE(sessions_logged(*logs, RELAUNCHED).empty());
  EXPECT_TRUE(systemd_run_calls().empty());
  EXPECT_TRUE(direct_.empty());
}

// Records what the tray was given into "record" in its current folder.
constexpr std::string_view STUB_TRAY = R"(#!/usr/bin/python3 -I
import os
lines = []
for fd in range(1024):
    try:
        os.fstat(fd)
        lines.append("fd=%d:%s" % (fd, os.readlink("/proc/self/fd/%d" % fd)))
    except OSError:
        pass
lines += ["uid=%d" % os.getuid(), "euid=%d" % os.geteuid(), "gid=%d" % os.getgid(), "egid=%d" % os.getegid(),
          "groups=" + ",".join(str(g) for g in sorted(os.getgroups())), "cwd=" + os.getcwd(),
          "pid=%d" % os.getpid(), "sid=%d" % os.getsid(0)]
with open("/proc/self/environ", "rb") as f:
    lines += ["env=" + e.decode() for e in f.read().split(b"\0") if e]
with open("record.tmp", "w") as f:
    f.write("\n".join(lines) + "\n")
os.rename("record.tmp", "record")
)";

std::multimap<std::string, std::string> read_record(const fs::path& path) {
  std::multimap<std::string, std::string> out;
  std::istringstream in(pellmora::testing::read_file(path));
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=': "fd=0:/dev/null" gives key "fd" and value "0:/dev/null"; the
    // multimap keeps every fd and env line.
    const auto eq = line.find('=');
    out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> values(const std::multimap<std::string, std::string>& record, const std::string& key) {
  std::vector<std::string> out;
  for (auto [it, end] = record.equal_range(key); it != end; ++it) out.push_back(it->second);
  // Sorted, so comparisons ignore the order of descriptors and environment entries.
  std::ranges::sort(out);
  return out;
}

// systemd-run fails, and the real start_detached_as starts the stub, which records its ids,
// descriptors, environment and session.
TEST_F(TrayRelaunch, WithoutTheUsersManagerStartsTheTrayAsTheUserWithNothingOfTheAgent) {
  // The sleep copy is replaced by the stub, written at the same path.
  fs::remove(tray_);
  pellmora::testing::write_file(tray_, STUB_TRAY);
  // Others need read as well as exec, since the interpreter reads the script when run as nobody.
  fs::permissions(tray_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  // Open to all, so the stub running as nobody can create record.tmp and rename it.
  fs::permissions(app_, fs::perms::all);  // the stub writes its record beside itself
  fake_systemd_run(1);

  // The user's bus, so the tray is told where it is.
  fs::create_directories(runtime_ / "65534");
  const fs::path bus = runtime_ / "65534" / "bus";
  // A socket bound at runtime_/65534/bus makes is_socket_file true, so the environment carries
  // DBUS_SESSION_BUS_ADDRESS.
  pellmora::UniqueFd bus_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room in sun_path for the terminating NUL that strcpy writes.
  ASSERT_LT(bus.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, bus.c_str());
  ASSERT_EQ(::bind(bus_socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // A descriptor the agent holds without close-on-exec must not reach the tray.
  pellmora::UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky.valid());
  // The tray leaves its starter at once; as subreaper this test inherits it and reaps it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  sessions_->listed = {desktop("7", NOBODY, ":7")};
  Seams s = seams();
  // The real start replaces the recording one, so direct_ stays empty here.
  s.start_directly = platform::start_detached_as;
  const auto logs = relaunch(s);
  EXPECT_EQ(sessions_logged(*logs, RELAUNCHED), std::vector<std::string>{"7"});
  // One systemd-run call was tried and failed before the direct start.
  EXPECT_EQ(systemd_run_calls().size(), 1u);

  // The stub writes record.tmp and renames it, so once "record" exists it is complete.
  ASSERT_TRUE(pellmora::testing::eventually([&] { return fs::exists(app_ / "record"); }, 30s));
  const auto record = read_record(app_ / "record");
  const pid_t stub = std::stoi(values(record, "pid").at(0));
  // waitpid succeeds only because the subreaper setting made the stub this process's child.
  EXPECT_TRUE(pellmora::testing::eventually([&] { return ::waitpid(stub, nullptr, WNOHANG) == stub; }, 30s));

  for (const char* id : {"uid", "euid", "gid", "egid", "groups"}) {
    EXPECT_EQ(values(record, id), std::vector<std::string>{"65534"}) << id;
  }
  EXPECT_EQ(values(record, "cwd"), std::vector<std::string>{app_.string()});
  EXPECT_EQ(values(record, "fd"), (std::vector<std::string>{"0:/dev/null", "1:/dev/null", "2:/dev/null"}));
  std::vector<std::string> env = {"DISPLAY=:7",
                                  "XDG_RUNTIME_DIR=" + (runtime_ / "65534").string(),
                                  "HOME=/nonexistent",
                                  "USER=nobody",
                                  "LOGNAME=nobody",
                                  "SHELL=/usr/sbin/nologin",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string()};
  std::ranges::sort(env);
  EXPECT_EQ(values(record, "env"), env);
  // A session of its own, led by the starter that left.
  const std::string sid = values(record, "sid").at(0);
  // Neither the test's session nor one led by the stub: the stub is not its session's leader.
  EXPECT_NE(sid, std::to_string(::getsid(0)));
  EXPECT_NE(sid, std::to_string(stub));
}

// The agent's own executable, as /proc tells it: the test program's folder has no tray.
TEST(TrayRelaunchOnThisMachine, FindsNoTrayBesideThisProgram) {
  auto logs = std::make_shared<MemorySink>();
  pellmora::log::ScopedSink sink(logs);
  relaunch_tray();
  const auto records = logs->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "tray not installed; nothing to relaunch");
  EXPECT_EQ(fs::path(records[0].field("tray")), fs::read_symlink("/proc/self/exe").parent_path() / "pellmora-tray");
}

}  // namespace
}  // namespace pellmora_agent::update::tray_relaunch
