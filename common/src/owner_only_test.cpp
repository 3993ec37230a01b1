#include <pellmora/owner_only.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <memory>

#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/small_disk.hpp>

namespace pellmora::files {
namespace {

namespace fs = std::filesystem;
using pellmora::testing::TempDir;
using pellmora::testing::write_file;

struct Owned {
  mode_t mode;
  uid_t uid;
  ino_t ino = 0;
};

Owned owned(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777, st.st_uid, st.st_ino};
}

// The tests run as root, so a file can be handed to another account. A wider
// file is a new one afterwards, with the same content: whoever opened the old
// one holds nothing the agent reads.
TEST(OwnerOnly, WiderModesAreReplacedAndOtherOwnersRefused) {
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
    write_file(file, R"({"agent_id":"a"})");
    ASSERT_EQ(::chown(file.c_str(), c.uid, c.uid), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const Owned before = owned(file);
    auto made = make_owner_only(file);
    if (c.uid != 0) {
      ASSERT_FALSE(made) << c.uid;
      EXPECT_EQ(made.error().render(), fmt::format("owned by uid {}, not by this process's account (uid 0)", c.uid));
      EXPECT_EQ(made.error().os_errno(), EPERM);
    } else {
      ASSERT_TRUE(made) << made.error().render();
      EXPECT_EQ(*made ? std::optional<std::string>((*made)->found) : std::nullopt, c.found) << std::oct << c.mode;
      EXPECT_FALSE(*made && (*made)->left) << std::oct << c.mode;
    }
    const Owned now = owned(file);
    EXPECT_EQ(now.mode, c.after.mode) << std::oct << c.mode;
    EXPECT_EQ(now.uid, c.after.uid);
    EXPECT_EQ(now.ino != before.ino, c.found.has_value()) << std::oct << c.mode;
    EXPECT_EQ(pellmora::testing::read_file(file), R"({"agent_id":"a"})");
    // Nothing left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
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

// Said with a warning that names the file and never its content; a disk
// that cannot take a copy (read-only here) leaves the file in use as it is,
// never refused: nobody else can reach it, and a refusal would cost the
// protection.
TEST(OwnerOnly, TheWarningNamesTheFileAndNeverItsContent) {
  struct Case {
    const char* name;
    bool read_only;
    std::string message;
    mode_t after;
  };
  const Case cases[] = {
      {"a disk that takes the copy", false,
       "a private file was open to other accounts; replaced by a private copy (0600)", 0600},
      {"a read-only disk", true,
       "a private file is open to other accounts and no private copy can take its place; it is used as it is", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    pellmora::testing::SmallDisk disk(tmp / "disk", 1 << 20);
    ASSERT_EQ(disk.error(), "") << "tests run as root and mount a tmpfs";
    const fs::path file = disk.path() / "config.json";
    write_file(file, R"({"snmp":{"targets":[{"community":"sekrit-community"}]}})");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    if (c.read_only) disk.make_read_only();
    auto sink = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::ScopedSink guard(sink);
    EXPECT_TRUE(keep_owner_only(file, "test"));
    if (!c.read_only) {
      EXPECT_TRUE(keep_owner_only(file, "test"));  // already right: nothing more is said
    }
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, pellmora::log::Level::Warn);
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].field("path"), file.string());
    EXPECT_EQ(records[0].field("found"), "mode 0644");
    for (const auto& [name, value] : records[0].fields) EXPECT_EQ(value.find("sekrit"), std::string::npos) << name;
    EXPECT_EQ(owned(file).mode, c.after);
  }
}

}  // namespace
}  // namespace pellmora::files
