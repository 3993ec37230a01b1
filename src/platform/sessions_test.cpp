#include "sessions.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>

#include <gtest/gtest.h>

#include <pellmora/testing/files.hpp>

namespace pellmora_agent::platform {
namespace {

// The machine's own logind, as far as a test machine without a booted systemd has one.
TEST(LogindSessions, AnswersForTheMachineAndTellsEndedProcessesApart) {
  auto logind = logind_sessions();
  auto ids = logind->sessions();
  ASSERT_TRUE(ids) << ids.error().render();
  for (const auto& id : *ids) {
    auto info = logind->describe(id);
    if (info) {
      EXPECT_EQ(info->id, id);
    }
  }
  EXPECT_FALSE(logind->describe("pellmora-no-such-session"));

  // A user logind has never seen has no open session; the question itself does not fail.
  auto none = logind->sessions_of_user(4242424);
  ASSERT_TRUE(none) << none.error().render();
  EXPECT_TRUE(none->empty());
  auto mine = logind->sessions_of_user(::getuid());
  EXPECT_TRUE(mine) << mine.error().render();

  auto own = logind->session_of(::getpid());
  EXPECT_TRUE(own) << own.error().render();
  auto owner = logind->owner_of(::getpid());
  EXPECT_TRUE(owner) << owner.error().render();

  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  auto gone = logind->session_of(ended);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_errno(), ESRCH) << gone.error().render();
  auto gone_owner = logind->owner_of(ended);
  ASSERT_FALSE(gone_owner);
  EXPECT_EQ(gone_owner.error().os_errno(), ESRCH) << gone_owner.error().render();
}

utmp record_of(short type, std::string_view user, pid_t pid = ::getpid()) {
  utmp record{};
  record.ut_type = type;
  record.ut_pid = pid;
  std::memcpy(record.ut_user, user.data(), std::min(user.size(), sizeof record.ut_user));
  std::memcpy(record.ut_line, "pts/3", 5);
  return record;
}

// Without logind, who is logged in comes from a real utmp file in glibc's
// format, login.defs, /etc/shells and the account database.
TEST(LoginRecords, OnlyUserProcessEntriesOfExistingAccounts) {
  const pellmora::testing::TempDir dir;
  std::string file;
  const auto add = [&file](const utmp& record) { file.append(reinterpret_cast<const char*>(&record), sizeof record); };
  add(record_of(BOOT_TIME, "reboot"));
  add(record_of(LOGIN_PROCESS, "LOGIN"));  // a getty waiting at a console
  add(record_of(DEAD_PROCESS, "root"));    // a login that ended
  add(record_of(USER_PROCESS, "nobody", 4001));
  add(record_of(USER_PROCESS, "pellmora-no-such-account"));
  add(record_of(USER_PROCESS, "nobody", 4001));  // the same record again
  add(record_of(USER_PROCESS, "nobody", 4002));  // a second login of the same user
  // A name that fills ut_user has no terminating NUL.
  add(record_of(USER_PROCESS, std::string(sizeof(utmp{}.ut_user), 'x')));
  const utmp torn = record_of(USER_PROCESS, "root");  // a writer in the middle of it
  file.append(reinterpret_cast<const char*>(&torn), sizeof torn / 2);
  pellmora::testing::write_file(dir / "utmp", file);
  pellmora::testing::write_file(dir / "login.defs",
                                "# UID_MIN 100\nUID_MIN 1500\nSYS_UID_MAX 1499\nUID_MAX\t 59000 \n");
  pellmora::testing::write_file(dir / "shells",
                                "# /etc/shells: valid login shells\n/bin/sh\n\n  /bin/bash # ours\nnologin\n");

  auto provider = logind_sessions({dir / "utmp", dir / "login.defs", dir / "shells", "/proc"});
  auto records = provider->login_records();
  ASSERT_TRUE(records) << records.error().render();
  EXPECT_EQ(*records, (std::vector<LoginRecord>{{65534, 4001}, {65534, 4002}}));
  EXPECT_EQ(provider->login_uids(), (UidRange{1500, 59000}));
  auto shells = provider->listed_shells();
  ASSERT_TRUE(shells) << shells.error().render();
  EXPECT_EQ(*shells, (std::vector<std::string>{"/bin/sh", "/bin/bash"}));
  // Debian's own accounts, from the account database.
  EXPECT_EQ(provider->login_shell(0).value_or(std::nullopt), "/bin/bash");
  EXPECT_EQ(provider->login_shell(65534).value_or(std::nullopt), "/usr/sbin/nologin");
  auto none = provider->login_shell(4242424);
  ASSERT_TRUE(none) << none.error().render();
  EXPECT_FALSE(*none);

  // No utmp and no login.defs: nobody is logged in, and the users' range is 1000 to 60000.
  auto bare = logind_sessions({dir / "absent-utmp", dir / "absent-login.defs", dir / "absent-shells", "/proc"});
  auto no_records = bare->login_records();
  ASSERT_TRUE(no_records) << no_records.error().render();
  EXPECT_TRUE(no_records->empty());
  EXPECT_EQ(bare->login_uids(), (UidRange{1000, 60000}));
  pellmora::testing::write_file(dir / "login.defs", "#UID_MIN 1500\nUID_MIN many\nUID_MAX -1\n");
  EXPECT_EQ(provider->login_uids(), (UidRange{1000, 60000}));

  // What cannot be read is an error, never "nobody logged in" or "no shells" by mistake.
  EXPECT_FALSE(bare->listed_shells());
  auto unreadable = logind_sessions({dir.path(), dir / "login.defs", dir.path(), "/proc"});
  EXPECT_FALSE(unreadable->login_records());
  EXPECT_FALSE(unreadable->listed_shells());
}

// A utmp any account can grow through Debian's utempter helper: thousands of
// records, read whole, and a stamp that tells a caller whether to read them
// again.
TEST(LoginRecords, ManyRecordsAndTheStampOfTheirFile) {
  const pellmora::testing::TempDir dir;
  auto provider = logind_sessions({dir / "utmp", dir / "login.defs", dir / "shells", "/proc"});
  auto none = provider->login_records_stamp();
  ASSERT_TRUE(none) << none.error().render();
  EXPECT_EQ(*none, FileStamp{}) << "no utmp";

  std::string file;
  std::vector<LoginRecord> expected;
  for (pid_t pid = 5000; pid < 5000 + 1000; ++pid) {
    const utmp record = record_of(USER_PROCESS, pid % 2 ? "nobody" : "root", pid);
    file.append(reinterpret_cast<const char*>(&record), sizeof record);
    expected.push_back({pid % 2 ? 65534u : 0u, pid});
  }
  pellmora::testing::write_file(dir / "utmp", file);
  auto records = provider->login_records();
  ASSERT_TRUE(records) << records.error().render();
  EXPECT_EQ(*records, expected);

  struct stat st{};
  ASSERT_EQ(::stat((dir / "utmp").c_str(), &st), 0);
  auto stamp = provider->login_records_stamp();
  ASSERT_TRUE(stamp && *stamp) << (stamp ? "no stamp" : stamp.error().render());
  EXPECT_EQ((*stamp)->ino, st.st_ino);
  EXPECT_EQ((*stamp)->size, st.st_size);
  EXPECT_EQ(provider->login_records_stamp().value_or(std::nullopt), *stamp) << "the file as it was";
  const utmp more = record_of(USER_PROCESS, "root", 7000);
  file.append(reinterpret_cast<const char*>(&more), sizeof more);
  pellmora::testing::write_file(dir / "utmp", file);
  EXPECT_NE(provider->login_records_stamp().value_or(std::nullopt), *stamp) << "a record more";
}

// The uid a process runs as, from the real /proc and from status files of
// the test's making: ended processes and zombies run as nobody.
TEST(LoginRecords, TheUidARecordsProcessRunsAs) {
  auto real = logind_sessions();
  EXPECT_EQ(real->process_uid(::getpid()).value_or(std::nullopt), ::getuid());
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // A zombie until reaped, then gone.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  auto zombie = real->process_uid(child);
  ASSERT_TRUE(zombie) << zombie.error().render();
  EXPECT_FALSE(*zombie);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  auto gone = real->process_uid(child);
  ASSERT_TRUE(gone) << gone.error().render();
  EXPECT_FALSE(*gone);
  for (const pid_t none : {0, -1}) EXPECT_EQ(real->process_uid(none).value_or(0u), std::nullopt) << none;

  const pellmora::testing::TempDir proc;
  const auto status = [&proc](pid_t pid, const std::string& text) {
    std::filesystem::create_directories(proc / std::to_string(pid));
    pellmora::testing::write_file(proc / std::to_string(pid) / "status", text);
  };
  status(4001, "Name:\tbash\nState:\tS (sleeping)\nUid:\t1000\t0\t0\t0\nGid:\t1000\t1000\t1000\t1000\n");
  status(4002, "Name:\tbash\nState:\tZ (zombie)\nUid:\t1000\t1000\t1000\t1000\n");
  status(4003, "Name:\tbash\nState:\tS (sleeping)\n");
  auto faked = logind_sessions({"/nonexistent/utmp", "/nonexistent/login.defs", "/etc/shells", proc.path()});
  EXPECT_EQ(faked->process_uid(4001).value_or(std::nullopt), 1000u) << "the real uid, not the effective one";
  EXPECT_EQ(faked->process_uid(4002).value_or(0u), std::nullopt);
  EXPECT_EQ(faked->process_uid(4004).value_or(0u), std::nullopt);
  EXPECT_FALSE(faked->process_uid(4003)) << "a status without its Uid line";
}

}  // namespace
}  // namespace pellmora_agent::platform
