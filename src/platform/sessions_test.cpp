#include "sessions.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pellmora_agent::platform
