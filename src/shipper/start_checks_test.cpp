#include "start_checks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora/testing/small_disk.hpp>

namespace pellmora_agent::shipper {
namespace {

namespace fs = std::filesystem;
using pellmora::testing::ScopedEnv;
using pellmora::testing::SmallDisk;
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
      {"a folder open to all below one others can pass through",
       [&](const fs::path& t) {
         fs::permissions(t, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
         folder(t / "open", fs::perms::all);
         return t / "open" / "data";
       },
       FolderRule{.own = true, .close = true, .create_mode = 0700},
       "{}/open is writable by group or others (mode 0777) without the sticky bit, so other accounts could put files "
       "of their choosing in the agent's data; the agent does not start until it is mended with `chmod go-w {}/open`"},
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
    if (fs::exists(t / "open")) {
      EXPECT_EQ(stat_of(t / "open").st_mode & 07777, 0777u) << c.name;  // refused, never mended
    }
    std::string expected = c.refusal;
    for (std::size_t at; (at = expected.find("{}")) != std::string::npos;) expected.replace(at, 2, t.path().string());
    EXPECT_EQ(opened.error().render(), expected) << c.name;
  }
}

// A folder that group or others may write, below one that none of them can
// pass through, could not have been reached by another account: it never
// stops the agent. Only the agent's own folders are closed again; one that
// cannot be (a read-only or immutable mount) and any other folder keep their
// mode. Each is said with a warning.
TEST(TrustedFolder, FoldersOpenToOthersBelowAClosedOneAreLetPass) {
  struct Case {
    std::string name;
    // Lays the folders out (disks mounted into the scratch folder are kept
    // in `disks`) and gives the path to walk.
    std::function<fs::path(const fs::path&, std::vector<std::unique_ptr<SmallDisk>>&)> lay;
    FolderRule rule;
    fs::path kept;  // relative to the scratch folder
    mode_t mode;    // what it holds after the walk
    std::string said;
  };
  const FolderRule data_rule{.own = true, .close = true, .create_mode = 0700};
  const FolderRule files_rule{.own = true, .create_mode = std::nullopt, .holds = "the agent's configuration"};
  const auto on_disk = [](const fs::path& t, std::vector<std::unique_ptr<SmallDisk>>& disks) {
    disks.push_back(std::make_unique<SmallDisk>(t / "disk", 1 << 20, 0700));
    EXPECT_EQ(disks.back()->error(), "") << "tests run as root and mount a tmpfs";
    folder(t / "disk" / "data", fs::perms::all);
    return t / "disk" / "data";
  };
  const auto read_only = [&](const fs::path& t, std::vector<std::unique_ptr<SmallDisk>>& disks) {
    const fs::path path = on_disk(t, disks);
    disks.back()->make_read_only();
    return path;
  };
  const auto immutable = [&](const fs::path& t, std::vector<std::unique_ptr<SmallDisk>>& disks) {
    const fs::path path = on_disk(t, disks);
    EXPECT_EQ(pellmora::testing::make_immutable(path), "");
    return path;
  };
  const auto group_above = [](const fs::path& t, std::vector<std::unique_ptr<SmallDisk>>&) {
    folder(t / "group" / "pellmora", fs::perms::owner_all);
    fs::permissions(t / "group", static_cast<fs::perms>(02775));
    return t / "group" / "pellmora";
  };
  const std::string closed = "folder was writable by group or others; group and others may no longer write it";
  const std::string cannot_close =
      "folder is writable by group or others and cannot be closed again, but no other account can reach it; the "
      "agent uses it as it is";
  const std::string kept =
      "folder is writable by group or others, but no other account can reach it; it keeps its mode";
  const std::vector<Case> cases = {
      {"the agent's own folder", on_disk, data_rule, "disk/data", 0755, closed},
      {"the agent's own folder on a read-only mount", read_only, data_rule, "disk/data", 0777, cannot_close},
      {"the agent's own folder made immutable", immutable, data_rule, "disk/data", 0777, cannot_close},
      {"the configuration's folder on a read-only mount", read_only, files_rule, "disk/data", 0777, kept},
      {"a group's folder above the configuration's", group_above, files_rule, "group", 02775, kept},
      {"a group's folder above the agent's own", group_above, data_rule, "group", 02775, kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::vector<std::unique_ptr<SmallDisk>> disks;
    const fs::path path = c.lay(t.path(), disks);
    auto sink = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::ScopedSink guard(sink);
    auto opened = open_trusted_folder(path, c.rule);
    ASSERT_TRUE(opened) << opened.error().render();
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ(stat_of(t.path() / c.kept).st_mode & 07777, c.mode);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, pellmora::log::Level::Warn);
    EXPECT_EQ(records[0].message, c.said);
    EXPECT_EQ(records[0].field("path"), (t.path() / c.kept).string());
  }
}

// A data folder that a read-only or full disk (or an immutable folder above
// it) keeps from being made holds nothing of another account's: the start
// goes on without it, with a warning, and everything that would lie in it is
// simply not there (no lock, the defaults, no identity, no record of commands).
TEST(CheckDataFolder, ADataFolderThatCannotBeMadeIsGoneAround) {
  struct Case {
    const char* name;
    enum { ReadOnly, NoInode, Immutable } disk;
    std::string error;
  };
  const Case cases[] = {
      {"a read-only disk", Case::ReadOnly, "Read-only file system"},
      {"a disk without a free inode", Case::NoInode, "No space left on device"},
      {"a folder root made immutable", Case::Immutable, "Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // Every inode in use: the top folder takes the one there is.
    SmallDisk disk(t / "lib", 1 << 20, 0755, c.disk == Case::NoInode ? 1 : 0);
    ASSERT_EQ(disk.error(), "") << "tests run as root and mount a tmpfs";
    if (c.disk == Case::ReadOnly) disk.make_read_only();
    if (c.disk == Case::Immutable) {
      ASSERT_EQ(pellmora::testing::make_immutable(disk.path()), "");
    }
    const fs::path data = t / "lib" / "pellmora";
    const ScopedEnv data_dir("PELLMORA_DATA_DIR", data.c_str());
    const ScopedEnv pipe("PELLMORA_PIPE", (t / "run" / "agent.sock").c_str());
    auto sink = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::ScopedSink guard(sink);
    const fs::path config_path = data / "config.json";
    auto checked = check_data_folder(data, config_path);
    ASSERT_TRUE(checked) << checked.error().render();
    EXPECT_FALSE(checked->exists());
    auto rest = check_configured(*checked, config::AgentConfig::defaults(), config_path);
    EXPECT_TRUE(rest) << rest.error().render();
    EXPECT_FALSE(fs::exists(data));
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, pellmora::log::Level::Warn);
    EXPECT_EQ(records[0].message,
              "the data folder cannot be made; the agent goes on without it: no lock, and none of its files there");
    EXPECT_EQ(records[0].field("path"), data.string());
    EXPECT_EQ(records[0].field("error"), "creating " + data.string() + ": " + c.error);
  }
}

// A file found writable by others in a folder none of them can pass through
// any longer is replaced at the start by a fresh copy, never chmod-ed: a
// process of another account that opened it for writing while the folder
// above was still open writes nothing the agent reads afterwards.
TEST(CheckDataFolder, AFileOpenedForWritingBeforeTheStartWritesNothingTheAgentReads) {
  TempDir t;
  t.let_others_enter();
  folder(t / "etc", static_cast<fs::perms>(0755));
  const fs::path file = t / "etc" / "config.json";
  const std::string chosen = R"({"shutdown": {"enabled": true, "countdown_s": 60}})";
  pellmora::testing::write_file(file, chosen);
  fs::permissions(file, static_cast<fs::perms>(0666));
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  pellmora::testing::Process writer = pellmora::testing::Process::fork(
      [&] {
        const pellmora::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        if (!fd.valid() || ::write(ready[1], "r", 1) != 1) return 1;
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) return 2;
        const std::string_view off = R"({"shutdown": {"enabled": false}})";
        if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), off.data(), off.size(), 0) < 0) return 3;
        return 0;
      },
      pellmora::testing::NOBODY);
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other account could not open the file";
  // Closed: from now on no other account can reach the folder.
  fs::permissions(t.path(), fs::perms::owner_all);

  auto checked = check_data_folder(t / "data", file);
  ASSERT_TRUE(checked) << checked.error().render();
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  EXPECT_EQ(writer.wait(), 0);
  ::close(ready[0]);
  ::close(go[1]);

  EXPECT_EQ(pellmora::testing::read_file(file), chosen);
  EXPECT_EQ(stat_of(file).st_mode & 07777, 0600u);
  auto loaded = config::AgentConfig::load(file);
  ASSERT_TRUE(loaded) << loaded.error().render();
  EXPECT_TRUE(loaded->shutdown.enabled);
}

// A second agent started beside a running one on the same data folder
// (another process of this program, root's, holding the lock) stops at the
// lock, a condition that passes, before it judges or mends any file there:
// a configuration an administrator widened meanwhile is the running agent's
// to use, and is not replaced under it.
TEST(CheckDataFolder, ASecondAgentStopsAtTheLockBeforeItTouchesAFile) {
  TempDir t;
  const fs::path data = t / "data";
  folder(data, fs::perms::owner_all);
  const fs::path config = data / "config.json";
  pellmora::testing::write_file(config, R"({"log_level": "info"})");
  fs::permissions(config, static_cast<fs::perms>(0666));
  const ino_t before = stat_of(config).st_ino;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pellmora::testing::Process running = pellmora::testing::Process::fork([&] {
    const pellmora::UniqueFd lock(::open((data / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return 1;
    const std::string pid = std::to_string(::getpid());
    if (::pwrite(lock.get(), pid.data(), pid.size(), 0) < 0 || ::write(ready[1], "L", 1) != 1) return 2;
    for (;;) ::pause();
  });
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  auto second = check_data_folder(data, config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), pellmora::Error::Code::Held);
  EXPECT_EQ(second.error().render(), "another pellmora-agent (pid " + std::to_string(running.pid()) +
                                         ") is already running with the data folder " + data.string());
  EXPECT_EQ(stat_of(config).st_ino, before);
  EXPECT_EQ(stat_of(config).st_mode & 07777, 0666u);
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
