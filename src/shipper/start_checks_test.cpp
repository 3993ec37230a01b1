#include "start_checks.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pellmora/log.hpp>
#include <pellmora/owner_only.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora/testing/small_disk.hpp>
#include <platform/lock_file.hpp>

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

// Runs `mend` in a child that is killed (SIGKILL) the moment it would rename
// anything: a replacement cut off after its private copy is written and
// flushed, before that copy takes the file's name, as a kill at the worst
// moment leaves it. Answers how the child ended.
int killed_before_its_rename(const std::function<void()>& mend) {
  pellmora::testing::Process child = pellmora::testing::Process::fork([&] {
    struct sigaction on_rename{};
    on_rename.sa_handler = [](int) { ::kill(::getpid(), SIGKILL); };
    if (::sigaction(SIGSYS, &on_rename, nullptr) != 0) return 1;
    // Every rename traps instead of running (seccomp), and the trap kills.
    sock_filter rules[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      return 2;
    }
    mend();
    return 3;  // never renamed anything
  });
  return child.wait();
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Agents killed while they replaced their files leave the private copies
// behind; the next start removes them, in each folder where the agent
// replaces files and for those files only: in the data folder, whose lock it
// holds, all of them; in a folder of the configuration elsewhere, those whose
// process has ended. Copies of another account, links, folders, look-alike
// names, copies of files the agent keeps elsewhere and a copy a live process
// may still be making outside the data folder stay as they are.
TEST(CheckConfigured, TheCopiesOfAgentsKilledInTheMiddleOfAReplacementAreRemovedAtTheNextStart) {
  TempDir t;
  const fs::path data = t / "data";
  const fs::path etc = t / "etc";
  const fs::path run = t / "run";
  folder(data, fs::perms::owner_all);
  folder(etc, static_cast<fs::perms>(0755));
  folder(run, static_cast<fs::perms>(0755));
  const ScopedEnv data_dir("PELLMORA_DATA_DIR", data.c_str());
  const ScopedEnv pipe("PELLMORA_PIPE", (run / "agent.sock").c_str());
  const fs::path config_path = etc / "config.json";
  // Files an administrator left open to others, which agents replace by
  // private copies (and a lock file, which they replace by a fresh one).
  const auto wider = [](const fs::path& file, std::string_view text) {
    pellmora::testing::write_file(file, text);
    fs::permissions(file, static_cast<fs::perms>(0644));
  };
  wider(config_path, R"({"source": "mock"})");
  wider(data / "identity.json", R"({"agent_id":"a1","client_id":"c1","client_secret":"s1"})");
  wider(data / "buffer.db-wal", std::string(100000, 'w'));
  wider(data / LOCK_FILE, "");
  wider(run / "agent.sock.lock", "");

  // Agents killed while they replaced those files, each leaving its copy.
  const auto copy_mend = [](const fs::path& file) { return [file] { (void)pellmora::files::make_owner_only(file); }; };
  const auto lock_mend = [](const fs::path& folder_path, const std::string& name) {
    return [folder_path, name] {
      const pellmora::UniqueFd at(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      (void)platform::lock_file::take(at.get(), name, (folder_path / name).string(), {});
    };
  };
  const std::vector<std::pair<fs::path, std::string>> crashes = {{data, "identity.json"},
                                                                 {data, "buffer.db-wal"},
                                                                 {etc, "config.json"},
                                                                 {data, std::string(LOCK_FILE)},
                                                                 {run, "agent.sock.lock"}};
  for (const auto& [where, name] : crashes) {
    const std::function<void()> mend =
        name.ends_with(".lock") ? std::function<void()>(lock_mend(where, name)) : copy_mend(where / name);
    EXPECT_EQ(killed_before_its_rename(mend), 128 + SIGKILL) << where / name << ": not cut off at its rename";
  }
  std::vector<fs::path> left;
  // What the crashes left: one copy each, named after its dead maker.
  for (const auto& [where, name] : crashes) {
    std::size_t copies = 0;
    for (const std::string& entry : names_in(where)) {
      if (entry.starts_with(name + ".new.")) {
        ++copies;
        left.push_back(where / entry);
      }
    }
    EXPECT_EQ(copies, 1u) << where / name;
  }

  // A process that runs (it may be in the middle of making a copy) and a pid
  // that runs none (a crashed child's).
  pellmora::testing::Process live = pellmora::testing::Process::fork([]() -> int {
    for (;;) ::pause();
  });
  const std::string running = std::to_string(live.pid());
  std::string ended;
  {
    pellmora::testing::Process gone = pellmora::testing::Process::fork([] { return 0; });
    ended = std::to_string(gone.pid());
    EXPECT_EQ(gone.wait(), 0);
  }
  const auto lay = [](const fs::path& file) { pellmora::testing::write_file(file, "left"); };
  // Removed as well: in the data folder no other agent can be making one,
  // and the record of handled commands is replaced like the others.
  for (const std::string& name : {"buffer.db.new." + running, "handled-commands.json.new." + ended}) {
    lay(data / name);
    left.push_back(data / name);
  }
  // Kept.
  lay(etc / ("config.json.new." + running));
  lay(data / ("identity.json.new." + ended));
  ASSERT_EQ(::chown((data / ("identity.json.new." + ended)).c_str(), 65534, 65534), 0);
  lay(t / "elsewhere");
  fs::create_symlink(t / "elsewhere", data / ("buffer.db.new." + ended));
  fs::create_directory(data / ("buffer.db-shm.new." + ended));
  for (const std::string& look_alike : std::vector<std::string>{
           "identity.json.new." + ended + "a", "identity.json.new.0" + ended, "identity.json.new.",
           "identity.json.new.-" + ended, "identity.json.old." + ended, "identity.json.new." + ended + ".tmp",
           "identity.jsonx.new." + ended, "config.json.new." + ended}) {
    lay(data / look_alike);
  }
  lay(etc / ("identity.json.new." + ended));
  const auto before_data = names_in(data);
  const auto before_etc = names_in(etc);
  const auto before_run = names_in(run);

  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  auto checked = check_data_folder(data, config_path);
  ASSERT_TRUE(checked) << checked.error().render();
  auto rest = check_configured(*checked, config::AgentConfig::defaults(), config_path);
  ASSERT_TRUE(rest) << rest.error().render();

  // Everything but the copies is where it was.
  const auto without_left = [&](std::vector<std::string> names, const fs::path& where) {
    std::erase_if(names, [&](const std::string& name) {
      return std::find(left.begin(), left.end(), where / name) != left.end();
    });
    return names;
  };
  EXPECT_EQ(names_in(data), without_left(before_data, data));
  EXPECT_EQ(names_in(etc), without_left(before_etc, etc));
  EXPECT_EQ(names_in(run), without_left(before_run, run));
  EXPECT_EQ(pellmora::testing::read_file(t / "elsewhere"), "left");
  // Each removal is said, naming the file.
  std::vector<fs::path> said;
  for (const auto& record : sink->records()) {
    if (record.message == "removed a private copy that an interrupted replacement left behind") {
      EXPECT_EQ(record.level, pellmora::log::Level::Info);
      said.emplace_back(record.field("path"));
    }
  }
  std::sort(said.begin(), said.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(said, left);
}

}  // namespace
}  // namespace pellmora_agent::shipper
