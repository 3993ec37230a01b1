#include "accounts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellmora_agent::platform {
namespace {

TEST(Accounts, GroupsOfTheMachine) {
  EXPECT_EQ(find_group("root"), std::optional<gid_t>(0));
  EXPECT_EQ(find_group("pellmora-no-such-group"), std::nullopt);
  EXPECT_EQ(find_group(""), std::nullopt);
}

// Answers every program with `exit_code` and keeps what it was asked to run.
class ScriptedRunner final : public CommandRunner {
 public:
  int exit_code = 0;
  std::vector<std::vector<std::string>> calls;
  pellmora::Result<CommandOutcome> run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    return CommandOutcome{exit_code, 0, exit_code == 0 ? "" : "groupadd: cannot lock /etc/group; try again later."};
  }
};

TEST(Accounts, TheAdministratorsGroupIsASystemGroupAndAnExistingOneIsKept) {
  ScriptedRunner runner;
  ASSERT_TRUE(create_admin_group(runner));
  ASSERT_TRUE(create_admin_group(runner));
  const std::vector<std::string> once = {"groupadd", "--system", "--force", "pellmora-admin"};
  EXPECT_EQ(runner.calls, (std::vector<std::vector<std::string>>{once, once}));

  runner.exit_code = 10;
  auto failed = create_admin_group(runner);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render(),
            "groupadd --system --force pellmora-admin: exit status 10: groupadd: cannot lock /etc/group; try again "
            "later.");
}

}  // namespace
}  // namespace pellmora_agent::platform
