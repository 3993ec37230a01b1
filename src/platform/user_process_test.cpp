#include "user_process.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>

namespace pellmora_agent::platform {
namespace {

using pellmora::testing::NOBODY;
using pellmora::testing::TempDir;

TEST(UserAccount, ComesFromThePasswordAndGroupDatabases) {
  auto nobody = account_of(NOBODY);
  ASSERT_TRUE(nobody) << nobody.error().render();
  EXPECT_EQ(nobody->name, "nobody");
  EXPECT_EQ(nobody->gid, 65534u);
  EXPECT_EQ(nobody->groups, std::vector<gid_t>{65534});
  EXPECT_FALSE(nobody->home.empty());

  auto root = account_of(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->home, "/root");

  auto unknown = account_of(4'000'000);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().render(), "no user has uid 4000000");
}

// Each step that can fail in the child comes back to the caller by name; the
// program started for real runs as nobody (tests run as root).
TEST(DetachedStart, ReportsTheStepThatFailed) {
  TempDir dir;
  dir.let_others_enter();
  const auto locked = dir / "locked";
  std::filesystem::create_directory(locked);
  ::chmod(locked.c_str(), 0700);
  const auto plain = dir / "plain-file";
  pellmora::testing::write_file(plain, "#!/bin/sh\nexit 0\n");
  ::chmod(plain.c_str(), 0644);

  const DetachedStart base{"/bin/true", {"PATH=/usr/bin:/bin"}, "/", NOBODY, NOBODY, {NOBODY}};
  struct Case {
    std::string name;
    std::function<void(DetachedStart&)> change;
    std::string error;  // empty: started
  };
  const Case cases[] = {
      {"started", [](DetachedStart&) {}, ""},
      {"cwd the user cannot enter", [&](DetachedStart& s) { s.cwd = locked; },
       "chdir " + locked.string() + ": Permission denied"},
      {"program not executable", [&](DetachedStart& s) { s.program = plain; },
       "exec " + plain.string() + ": Permission denied"},
      {"program missing", [&](DetachedStart& s) { s.program = dir / "missing"; },
       "exec " + (dir / "missing").string() + ": No such file or directory"},
      {"too many groups", [](DetachedStart& s) { s.groups.assign(70'000, NOBODY); }, "setgroups: Invalid argument"},
      {"relative program", [](DetachedStart& s) { s.program = "true"; }, "not an absolute path: true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetachedStart start = base;
    c.change(start);
    auto r = start_detached_as(start);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().render();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().render(), c.error);
    }
    // The go-between is reaped, and the program is not this process's child.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  }
}

}  // namespace
}  // namespace pellmora_agent::platform
