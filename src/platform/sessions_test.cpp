#include "sessions.hpp"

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

utmp record_of(short type, std::string_view user) {
  utmp record{};
  record.ut_type = type;
  record.ut_pid = ::getpid();
  std::memcpy(record.ut_user, user.data(), std::min(user.size(), sizeof record.ut_user));
  std::memcpy(record.ut_line, "pts/3", 5);
  return record;
}

// Without logind, who is logged in comes from a real utmp file in glibc's format.
TEST(LoginRecords, OnlyUserProcessEntriesOfExistingAccounts) {
  const pellmora::testing::TempDir dir;
  std::string file;
  const auto add = [&file](const utmp& record) { file.append(reinterpret_cast<const char*>(&record), sizeof record); };
  add(record_of(BOOT_TIME, "reboot"));
  add(record_of(LOGIN_PROCESS, "LOGIN"));  // a getty waiting at a console
  add(record_of(DEAD_PROCESS, "root"));    // a login that ended
  add(record_of(USER_PROCESS, "nobody"));  // uid 65534, logged in
  add(record_of(USER_PROCESS, "pellmora-no-such-account"));
  add(record_of(USER_PROCESS, "nobody"));  // a second login of the same user
  // A name that fills ut_user has no terminating NUL.
  add(record_of(USER_PROCESS, std::string(sizeof(utmp{}.ut_user), 'x')));
  const utmp torn = record_of(USER_PROCESS, "root");  // a writer in the middle of it
  file.append(reinterpret_cast<const char*>(&torn), sizeof torn / 2);
  pellmora::testing::write_file(dir / "utmp", file);
  pellmora::testing::write_file(dir / "login.defs", "# SYS_UID_MAX 100\nUID_MIN 1000\nSYS_UID_MAX\t 1500 \n");

  auto provider = logind_sessions({dir / "utmp", dir / "login.defs"});
  auto records = provider->login_records();
  ASSERT_TRUE(records) << records.error().render();
  EXPECT_EQ(*records, std::vector<uid_t>{65534});
  EXPECT_EQ(provider->system_uid_max(), 1500u);

  // No utmp and no login.defs: nobody is logged in, system accounts end at 999.
  auto bare = logind_sessions({dir / "absent-utmp", dir / "absent-login.defs"});
  auto none = bare->login_records();
  ASSERT_TRUE(none) << none.error().render();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(bare->system_uid_max(), 999u);
  pellmora::testing::write_file(dir / "login.defs", "#SYS_UID_MAX 1500\nSYS_UID_MAX many\n");
  EXPECT_EQ(provider->system_uid_max(), 999u);

  // A utmp that cannot be read is an error, never "nobody logged in" by mistake.
  auto unreadable = logind_sessions({dir.path(), dir / "login.defs"});
  EXPECT_FALSE(unreadable->login_records());
}

}  // namespace
}  // namespace pellmora_agent::platform
