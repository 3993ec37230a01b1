#include <pellmora/owner_only.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>

namespace pellmora::files {
namespace {

namespace fs = std::filesystem;
using pellmora::testing::TempDir;
using pellmora::testing::write_file;

struct Owned {
  mode_t mode;
  uid_t uid;
};

Owned owned(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777, st.st_uid};
}

// The tests run as root, so a file can be handed to another account.
TEST(OwnerOnly, WiderModesAreSetBackAndOtherOwnersRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "these cases hand files to other accounts";
  struct Case {
    mode_t mode;
    uid_t uid;
    std::optional<std::string> found;
    Owned after;
  };
  const Case cases[] = {
      {0600, 0, std::nullopt, {0600, 0}},
      {0400, 0, std::nullopt, {0400, 0}},  // narrower is fine
      {0644, 0, "mode 0644", {0600, 0}},
      {0660, 0, "mode 0660", {0600, 0}},
      {04600, 0, "mode 4600", {0600, 0}},
      // Another account chose the content: refused and left as it is.
      {0600, 65534, std::nullopt, {0600, 65534}},
      {0644, 1000, std::nullopt, {0644, 1000}},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    const fs::path file = tmp / "identity.json";
    fs::remove(file);
    write_file(file, "{}");
    ASSERT_EQ(::chown(file.c_str(), c.uid, c.uid), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto made = make_owner_only(file);
    if (c.uid != 0) {
      ASSERT_FALSE(made) << c.uid;
      EXPECT_EQ(made.error().render(), fmt::format("owned by uid {}, not by this process's account (uid 0)", c.uid));
      EXPECT_EQ(made.error().os_errno(), EPERM);
    } else {
      ASSERT_TRUE(made) << made.error().render();
      EXPECT_EQ(*made, c.found) << std::oct << c.mode;
    }
    const Owned now = owned(file);
    EXPECT_EQ(now.mode, c.after.mode) << std::oct << c.mode;
    EXPECT_EQ(now.uid, c.after.uid);
  }
}

TEST(OwnerOnly, LinksAndMissingFilesAreLeftAlone) {
  TempDir tmp;
  const fs::path target = tmp / "elsewhere";
  write_file(target, "x");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_symlink(target, tmp / "buffer.db");
  for (const fs::path& path : {tmp / "buffer.db", tmp / "absent.json", tmp.path()}) {
    auto made = make_owner_only(path);
    ASSERT_TRUE(made) << made.error().render();
    EXPECT_EQ(*made, std::nullopt) << path;
  }
  EXPECT_EQ(owned(target).mode, 0644u);  // never reached through the link
}

TEST(OwnerOnly, TheWarningNamesTheFileAndNeverItsContent) {
  TempDir tmp;
  const fs::path file = tmp / "config.json";
  write_file(file, R"({"snmp":{"targets":[{"community":"sekrit-community"}]}})");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  keep_owner_only(file, "test");
  keep_owner_only(file, "test");  // already right: nothing more is said
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, pellmora::log::Level::Warn);
  EXPECT_EQ(records[0].message, "a private file was open to other accounts; set back to owner-only access (0600)");
  EXPECT_EQ(records[0].field("path"), file.string());
  EXPECT_EQ(records[0].field("found"), "mode 0644");
  for (const auto& [name, value] : records[0].fields) EXPECT_EQ(value.find("sekrit"), std::string::npos) << name;
}

}  // namespace
}  // namespace pellmora::files
