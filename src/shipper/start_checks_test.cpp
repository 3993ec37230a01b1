#include "start_checks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pellmora/testing/files.hpp>

namespace pellmora_agent::shipper {
namespace {

namespace fs = std::filesystem;
using pellmora::testing::TempDir;

void folder(const fs::path& path, fs::perms perms) {
  fs::create_directories(path);
  fs::permissions(path, perms);
}

struct stat stat_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Walks that end on a folder: links of root's are followed wherever they
// lead, missing folders are made with their mode whatever the umask, and the
// folder found is the one the descriptor holds.
TEST(TrustedFolder, OpensWhatRootsLinksLeadTo) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> lay;  // gives the path to walk
    FolderRule rule;
    fs::path found;  // relative to the scratch folder
    mode_t mode;
  };
  const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
  const std::vector<Case> cases = {
      {"a relative link of root's in a sticky folder, through ..",
       [&](const fs::path& t) {
         folder(t / "shared", sticky);
         folder(t / "real", fs::perms::owner_all);
         fs::create_directory_symlink("../real", t / "shared" / "data");
         return t / "shared" / "data";
       },
       FolderRule{.own = true, .create_mode = std::nullopt}, "real", 0700},
      {"a sticky folder at the end of a path that is only read",
       [&](const fs::path& t) {
         folder(t / "shared", sticky);
         return t / "shared";
       },
       FolderRule{}, "shared", 01777},
      {"missing folders made under a narrow umask", [&](const fs::path& t) { return t / "run" / "pellmora"; },
       FolderRule{.own = true, .create_mode = 0755}, "run/pellmora", 0755},
  };
  for (const auto& c : cases) {
    TempDir t;
    const fs::path path = c.lay(t.path());
    const mode_t before = ::umask(077);
    auto opened = open_trusted_folder(path, c.rule);
    ::umask(before);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().render();
    ASSERT_TRUE(opened->has_value()) << c.name;
    struct stat held{};
    ASSERT_EQ(::fstat((*opened)->get(), &held), 0);
    const struct stat expected = stat_of(t.path() / c.found);
    EXPECT_EQ(held.st_ino, expected.st_ino) << c.name;
    EXPECT_EQ(expected.st_mode & 07777, c.mode) << c.name;
    if (c.found == "run/pellmora") {
      EXPECT_EQ(stat_of(t.path() / "run").st_mode & 07777, 0755u) << c.name;
    }
  }
}

// What stops a walk: a link another account owns anywhere on the way, a
// folder the agent fills that others can write though it is sticky, a loop.
// A missing folder that is not the agent's to make is no answer at all.
TEST(TrustedFolder, RefusesWhatAnotherAccountCouldChange) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> lay;  // gives the path to walk
    FolderRule rule;
    std::string refusal;  // "" for a missing folder, left alone; else the scratch folder as {}
  };
  const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
  const std::vector<Case> cases = {
      {"a link of another account half way",
       [&](const fs::path& t) {
         folder(t / "shared", sticky);
         folder(t / "real" / "sub", fs::perms::owner_all);
         fs::create_directory_symlink(t / "real", t / "shared" / "hop");
         EXPECT_EQ(::lchown((t / "shared" / "hop").c_str(), 65534, 65534), 0);
         return t / "shared" / "hop" / "sub";
       },
       FolderRule{.own = true, .create_mode = std::nullopt},
       "{}/shared/hop is a symbolic link owned by uid 65534, neither root nor the agent's own account, so that "
       "account could point it at a folder of its own choosing; the agent does not start until it is removed with "
       "`rm {}/shared/hop` and, if it is wanted, made again by root"},
      {"a sticky folder the agent fills",
       [&](const fs::path& t) {
         folder(t / "logs", sticky);
         return t / "logs";
       },
       FolderRule{.own = true, .create_mode = 0700, .holds = "the agent's log folder"},
       "{}/logs is a shared folder (mode 1777) in which other accounts can make names, so they could put files of "
       "their choosing in the agent's log folder; the agent does not start until it is given a folder of its own "
       "instead, one that no other account can write"},
      {"a link that leads to itself",
       [&](const fs::path& t) {
         fs::create_directory_symlink(t / "loop", t / "loop");
         return t / "loop";
       },
       FolderRule{}, "examining {}/loop: too many links"},
      {"a missing folder not the agent's to make", [&](const fs::path& t) { return t / "later" / "identity"; },
       FolderRule{}, ""},
      // Not made, and the folder that would hold it is the nearest one there:
      // in a shared one, another account could make it first.
      {"a missing folder of the agent's files below a shared one",
       [&](const fs::path& t) {
         folder(t / "shared", sticky);
         return t / "shared" / "later" / "etc";
       },
       FolderRule{.own = true, .create_mode = std::nullopt, .holds = "the agent's configuration"},
       "{}/shared is a shared folder (mode 1777) in which other accounts can make names, so they could put files of "
       "their choosing in the agent's configuration; the agent does not start until it is given a folder of its own "
       "instead, one that no other account can write"},
  };
  for (const auto& c : cases) {
    TempDir t;
    const fs::path path = c.lay(t.path());
    auto opened = open_trusted_folder(path, c.rule);
    if (c.refusal.empty()) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().render();
      EXPECT_FALSE(opened->has_value()) << c.name;
      EXPECT_FALSE(fs::exists(t / "later")) << c.name;
      continue;
    }
    ASSERT_FALSE(opened) << c.name;
    std::string expected = c.refusal;
    for (std::size_t at; (at = expected.find("{}")) != std::string::npos;) expected.replace(at, 2, t.path().string());
    EXPECT_EQ(opened.error().render(), expected) << c.name;
  }
}

// The question whether an agent holds a data folder: answered without
// waiting, never through a link or a FIFO, and leaving the lock as it found it.
TEST(DataFolderHeld, TellsOfAHolderAndKeepsNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& data, const fs::path& elsewhere)> lay;
    bool locked;  // an exclusive lock taken on data/agent.lock as laid
    bool held;
  };
  const auto lock_file = [](const fs::path& data, const fs::path&) {
    pellmora::testing::write_file(data / LOCK_FILE, "1\n");
  };
  const auto link_to_elsewhere = [](const fs::path& data, const fs::path& elsewhere) {
    pellmora::testing::write_file(elsewhere / LOCK_FILE, "1\n");
    fs::create_symlink(elsewhere / LOCK_FILE, data / LOCK_FILE);
  };
  const Case cases[] = {
      {"no lock file", [](const fs::path&, const fs::path&) {}, false, false},
      {"a lock file nobody holds", lock_file, false, false},
      {"held", lock_file, true, true},
      {"a link to a held file", link_to_elsewhere, true, false},
      {"a FIFO",
       [](const fs::path& data, const fs::path&) { ASSERT_EQ(::mkfifo((data / LOCK_FILE).c_str(), 0600), 0); }, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(data);
    fs::create_directories(elsewhere);
    c.lay(data, elsewhere);
    std::optional<pellmora::UniqueFd> holder;
    if (c.locked) {
      holder.emplace(::open((data / LOCK_FILE).c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(holder->valid());
      ASSERT_EQ(::flock(holder->get(), LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_EQ(data_folder_held(data), c.held);
    holder.reset();
    // Nothing kept: an agent starting now takes the lock.
    if (fs::is_regular_file(fs::symlink_status(data / LOCK_FILE))) {
      const pellmora::UniqueFd next(::open((data / LOCK_FILE).c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(next.valid());
      EXPECT_EQ(::flock(next.get(), LOCK_EX | LOCK_NB), 0);
    }
  }
}

}  // namespace
}  // namespace pellmora_agent::shipper
