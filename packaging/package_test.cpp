// The Debian package built from this tree, installed, upgraded, removed and
// purged by the real dpkg in a private root. dpkg runs the maintainer scripts
// outside a chroot there with DPKG_ROOT naming the root, which is how they
// are told that the system being changed is not the running one: they must
// then touch nothing of this machine (no systemctl, no /etc/group). What the
// scripts do on a running system is seen in a copy of this machine of its
// own (LiveSystem), with fakes for the kernel's modules and systemd.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/line_client.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora/version.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellmora::testing::Launch;
using pellmora::testing::Process;
using pellmora::testing::Ran;
using pellmora::testing::read_file;
using pellmora::testing::TempDir;
using pellmora::testing::write_file;

// The one package of this build (its fixture removes an earlier build's).
fs::path find_package() {
  fs::path found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(PELLMORA_TEST_PACKAGE_DIR, ec)) {
    if (entry.path().extension() == ".deb") found = entry.path();
  }
  return found;
}
const fs::path PACKAGE = find_package();

// A root with what dpkg and the maintainer scripts' tools need of a system:
// dpkg's database, the group files, the systemd folders.
class Root {
 public:
  Root() {
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "etc/systemd/system"}) {
      fs::create_directories(path() / d);
    }
    write_file(path() / "var/lib/dpkg/status", "");
    write_file(path() / "etc/group", "root:x:0:\nusers:x:100:\n");
    write_file(path() / "etc/gshadow", "root:*::\nusers:*::\n");
  }
  const fs::path& path() const { return root_.path(); }

  Ran dpkg(std::vector<std::string> args) const {
    Launch launch;
    // Depends are not in this root: only what the package itself does is tried here.
    launch.args = {"--root=" + path().string(), "--force-script-chrootless", "--force-depends",
                   "--log=" + (out_.path() / "dpkg.log").string()};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C.UTF-8"}};
    launch.output_dir = out_.path();
    launch.tag = "dpkg";
    return pellmora::testing::run_program("/usr/bin/dpkg", launch);
  }

  // The lines of etc/group that name the group.
  std::vector<std::string> group_lines(std::string_view group) const {
    std::vector<std::string> out;
    std::istringstream lines(read_file(path() / "etc/group"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(std::string(group) + ":")) out.push_back(line);
    }
    return out;
  }

 private:
  TempDir root_{"pellmora-root"};
  TempDir out_{"pellmora-dpkg-out"};
};

// A running system as dpkg changes it when it installs on that very system:
// no DPKG_ROOT, the scripts' "/" the system's own. The system is this
// machine's files under an overlay that keeps every change, with a dpkg
// database of its own, in a mount namespace that ends with the object; dpkg
// enters it (chroot) to run the maintainer scripts, as it does with --root
// alone. systemd "runs" there when asked: /run/systemd/system is there, in the
// system and around it. Fakes of the tools that would reach this machine's
// kernel and systemd come first on the scripts' PATH (/usr/local/sbin): each
// adds its name and arguments as a line to /usr/local/sbin/calls, and one
// whose <name>.fails file exists writes that file to standard error and fails.
class LiveSystem {
 public:
  explicit LiveSystem(bool systemd_runs = true) {
    fs::create_directories(dir_.path() / "root");
    fs::create_directories(dir_.path() / "changes");
    // The changes go to a tmpfs of the namespace: an overlay's upper layer
    // cannot lie on every file system this machine's /tmp may be.
    const char* setup = R"(set -e
root=$1 changes=$2 systemd=$3
mount -t tmpfs tmpfs "$changes"
mkdir "$changes/upper" "$changes/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$changes/upper,workdir=$changes/work" "$root"
for top in "" "$root"; do
  mount -t tmpfs tmpfs "$top/run"
  [ "$systemd" = no ] || mkdir -p "$top/run/systemd/system"
done
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/var/lib/dpkg"
mkdir "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
echo ready
exec sleep infinity
)";
    Launch launch;
    launch.args = {"--mount",
                   "--propagation",
                   "private",
                   "/bin/sh",
                   "-c",
                   setup,
                   "sh",
                   (dir_.path() / "root").string(),
                   (dir_.path() / "changes").string(),
                   systemd_runs ? "yes" : "no"};
    launch.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    launch.output_dir = dir_.path();
    launch.tag = "system";
    launch.own_group = true;  // killed with the test's thread, should the test end early
    holder_ = Process::start("/usr/bin/unshare", launch);
    const bool ready = pellmora::testing::eventually(
        [&] { return holder_.out().find("ready") != std::string::npos || !holder_.alive(); }, 60s);
    if (!ready || holder_.out().find("ready") == std::string::npos) {
      ADD_FAILURE() << "no system of its own: " << holder_.err();
      return;
    }
    const fs::path fakes = *this / "usr/local/sbin";
    fs::create_directories(fakes);
    write_file(fakes / "fake",
               "#!/bin/sh\n"
               "echo \"${0##*/} $*\" >>\"${0%/*}/calls\"\n"
               "if [ -e \"$0.fails\" ]; then cat \"$0.fails\" >&2; exit 1; fi\n");
    fs::permissions(fakes / "fake", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    for (const char* tool : {"modprobe", "deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
      fs::remove(fakes / tool);  // this machine's own, if it has one there
      fs::create_symlink("fake", fakes / tool);
    }
  }

  // A path of the system, as this test reaches it.
  fs::path operator/(std::string_view relative) const {
    return (fs::path("/proc") / std::to_string(holder_.pid()) / "root").concat(root().string()) / relative;
  }

  // dpkg on the system; with from_outside, on the system as one being made
  // from outside it (the scripts run around it with DPKG_ROOT, the fakes
  // still first on their PATH).
  Ran dpkg(std::vector<std::string> args, bool from_outside = false) const {
    Launch launch;
    launch.args = {"--target",        std::to_string(holder_.pid()),
                   "--mount",         "--",
                   "/usr/bin/dpkg",   "--root=" + root().string(),
                   "--force-depends", "--log=" + (dir_.path() / "dpkg.log").string()};
    if (from_outside) launch.args.push_back("--force-script-chrootless");
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    const std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    launch.env = {{"PATH", from_outside ? (root() / "usr/local/sbin").string() + ":" + path : path},
                  {"LC_ALL", "C.UTF-8"}};
    launch.output_dir = dir_.path();
    launch.tag = "dpkg";
    return pellmora::testing::run_program("/usr/bin/nsenter", launch);
  }

  // The fakes' calls since the last take, in their order.
  std::vector<std::string> take_calls() const {
    const fs::path calls = *this / "usr/local/sbin/calls";
    std::vector<std::string> out;
    std::istringstream lines(read_file(calls));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    write_file(calls, "");
    return out;
  }

 private:
  fs::path root() const { return dir_.path() / "root"; }

  TempDir dir_{"pellmora-system"};
  Process holder_;
};

// The modules a modules-load.d file names: its lines but blank ones and
// comments (# or ;), without the blanks around them.
std::vector<std::string> modules_named(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#' || line[first] == ';') continue;
    out.push_back(line.substr(first, line.find_last_not_of(" \t") + 1 - first));
  }
  return out;
}

// Of the fakes' calls, the loads of modules and the starts and stops of services.
std::vector<std::string> loads_and_starts(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  std::ranges::copy_if(calls, std::back_inserter(out), [](const std::string& call) {
    return call.starts_with("modprobe ") || call.starts_with("deb-systemd-invoke ");
  });
  return out;
}

std::string output_of(const fs::path& program, std::vector<std::string> args) {
  Launch launch;
  launch.args = std::move(args);
  TempDir out("pellmora-tool");
  launch.output_dir = out.path();
  launch.env = {{"PATH", "/usr/bin:/bin"}};
  return pellmora::testing::run_program(program, launch).out;
}

std::string field(const std::string& name) { return output_of("/usr/bin/dpkg-deb", {"-f", PACKAGE.string(), name}); }

// The version a build of the tree as committed carries: its release, its count
// of commits and its commit; none where git cannot tell them.
std::optional<std::string> commit_version() {
  const std::string source = PELLMORA_SOURCE_DIR;
  const std::string count = output_of("/usr/bin/git", {"-C", source, "rev-list", "--count", "HEAD"});
  const std::string hash = output_of("/usr/bin/git", {"-C", source, "rev-parse", "--short", "HEAD"});
  if (count.empty() || hash.empty()) return std::nullopt;
  return std::string(PELLMORA_RELEASE) + "+" + count.substr(0, count.size() - 1) + ".g" +
         hash.substr(0, hash.size() - 1);
}

// What `program args` prints, with the sanitizers' settings of this run.
Ran run_installed(const fs::path& program, std::vector<std::string> args) {
  Launch launch;
  launch.args = std::move(args);
  launch.env = pellmora::testing::sanitizer_env();
  launch.env["PATH"] = "/usr/bin:/bin";
  TempDir out("pellmora-tool");
  launch.output_dir = out.path();
  return pellmora::testing::run_program(program, launch);
}

TEST(DebianPackage, InstallsItsFilesWithTheirModesTheGroupAndTheEnabledService) {
  Root root;
  const Ran installed = root.dpkg({"-i", PACKAGE.string()});
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;

  struct Entry {
    const char* path;
    mode_t mode;
  };
  const Entry entries[] = {
      {"usr/bin/pellmora-agent", 0755},
      {"usr/bin/pellmora-settings", 0755},
      {"usr/bin/pellmora-tray", 0755},
      {"lib/systemd/system/pellmora-agent.service", 0644},
      {"usr/lib/modules-load.d/pellmora.conf", 0644},
      {"usr/share/applications/pellmora-settings.desktop", 0644},
      {"etc/xdg/autostart/pellmora-tray.desktop", 0644},
      {"usr/share/icons/hicolor/64x64/apps/pellmora.png", 0644},
      {"usr/share/doc/pellmora/copyright", 0644},
      {"usr/share/doc/pellmora/changelog.gz", 0644},
      {"usr/share/man/man8/pellmora-agent.8.gz", 0644},
      {"usr/share/man/man1/pellmora-settings.1.gz", 0644},
      {"usr/share/man/man1/pellmora-tray.1.gz", 0644},
      {"var/lib/dpkg/info/pellmora.postinst", 0755},
      {"var/lib/dpkg/info/pellmora.prerm", 0755},
      {"var/lib/dpkg/info/pellmora.postrm", 0755},
  };
  for (const auto& e : entries) {
    struct stat st{};
    ASSERT_EQ(::lstat((root.path() / e.path).c_str(), &st), 0) << e.path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    EXPECT_EQ(st.st_uid, 0u) << e.path;
    EXPECT_EQ(st.st_gid, 0u) << e.path;
  }
  // The unit is the one `service install` writes for this path.
  EXPECT_EQ(read_file(root.path() / "lib/systemd/system/pellmora-agent.service"),
            read_file(fs::path(PELLMORA_SOURCE_DIR) / "packaging" / "pellmora-agent.service"));
  // Each entry finds its program's windows by the class the program gives them.
  EXPECT_NE(
      read_file(root.path() / "usr/share/applications/pellmora-settings.desktop").find("\nExec=pellmora-settings\n"),
      std::string::npos);
  EXPECT_NE(read_file(root.path() / "usr/share/applications/pellmora-settings.desktop")
                .find("\nStartupWMClass=Pellmora-settings\n"),
            std::string::npos);
  EXPECT_NE(read_file(root.path() / "etc/xdg/autostart/pellmora-tray.desktop").find("\nStartupWMClass=Pellmora-tray\n"),
            std::string::npos);
  // The autostart entry is a conffile and outlives a removal; with the program
  // gone it must start nothing at login.
  EXPECT_NE(read_file(root.path() / "etc/xdg/autostart/pellmora-tray.desktop").find("\nTryExec=pellmora-tray\n"),
            std::string::npos);
  // The changelog names this version, compressed without a name or time (gzip -n).
  EXPECT_TRUE(output_of("/bin/gzip", {"-dc", (root.path() / "usr/share/doc/pellmora/changelog.gz").string()})
                  .starts_with("pellmora (" + std::string(pellmora::BUILD_VERSION) + ") unstable; urgency=medium\n"));
  const std::string gz = read_file(root.path() / "usr/share/doc/pellmora/changelog.gz");
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "a time in the gzip header";
  EXPECT_EQ(gz[3] & 0x08, 0) << "a file name in the gzip header";

  // The one file in /etc is the administrator's to change or remove.
  EXPECT_EQ(read_file(root.path() / "var/lib/dpkg/info/pellmora.conffiles"),
            "/etc/xdg/autostart/pellmora-tray.desktop\n");

  // A system group of its own, empty.
  const auto group = root.group_lines("pellmora-admin");
  ASSERT_EQ(group.size(), 1u);
  const auto gid = std::stoul(group[0].substr(group[0].find(":x:") + 3));
  EXPECT_LT(gid, 1000u) << group[0];
  EXPECT_TRUE(group[0].ends_with(":")) << group[0];
  // The service is enabled for the next boot (no systemd runs in this root).
  const fs::path wants = root.path() / "etc/systemd/system/multi-user.target.wants/pellmora-agent.service";
  ASSERT_TRUE(fs::is_symlink(wants));
  EXPECT_EQ(fs::read_symlink(wants), "/lib/systemd/system/pellmora-agent.service");

  // The libraries come from dpkg-shlibdeps, the maintainer scripts' tools and
  // the libraries the agent loads when it first needs them by name.
  const std::string depends = field("Depends");
  for (const char* needed :
       {"libc6", "libfltk1.3", "passwd", "init-system-helpers", "libsystemd0", "libcurl4 (>= 7.85.0)"}) {
    EXPECT_NE(depends.find(needed), std::string::npos) << depends;
  }
}

// hid is loaded at boot, before the service: systemd resolves the unit's
// char-hidraw when the unit starts, from the drivers loaded by then. An
// installation on a running system loads the same before it starts or
// restarts the service, so a UPS plugged in later is read from the first
// installation on, not only after a reboot.
TEST(DebianPackage, LoadsHidBeforeTheServiceStarts) {
  LiveSystem system;
  ASSERT_FALSE(HasFailure());
  const Ran installed = system.dpkg({"-i", PACKAGE.string()});
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  const auto modules = modules_named(read_file(system / "usr/lib/modules-load.d/pellmora.conf"));
  EXPECT_EQ(modules, std::vector<std::string>{"hid"});
  // Every service follows sysinit.target, which systemd-modules-load.service
  // comes before, unless it leaves out the default dependencies.
  const std::string unit = read_file(system / "lib/systemd/system/pellmora-agent.service");
  EXPECT_NE(unit.find("\nDeviceAllow=char-hidraw rw\n"), std::string::npos);
  EXPECT_EQ(unit.find("DefaultDependencies="), std::string::npos);

  const auto loaded_then = [&](const char* action) {
    std::vector<std::string> calls;
    for (const auto& module : modules) calls.push_back("modprobe -b " + module);
    calls.push_back("deb-systemd-invoke " + std::string(action) + " pellmora-agent.service");
    return calls;
  };
  // A first installation starts the service; installed again, as an upgrade
  // is, it restarts it.
  EXPECT_EQ(loads_and_starts(system.take_calls()), loaded_then("start"));
  EXPECT_EQ(installed.err.find("kernel module"), std::string::npos) << installed.err;
  const Ran upgraded = system.dpkg({"-i", PACKAGE.string()});
  ASSERT_EQ(upgraded.code, 0) << upgraded.out << upgraded.err;
  EXPECT_EQ(loads_and_starts(system.take_calls()), loaded_then("restart"));
}

// The modules come from the installed modules-load.d file as systemd reads
// it. One that does not load costs the installation nothing: a warning says
// what it means, the next module is still tried and the service started.
TEST(DebianPackage, AModuleThatDoesNotLoadIsAWarningAndTheServiceStarts) {
  LiveSystem system;
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(system.dpkg({"--unpack", PACKAGE.string()}).code, 0);
  write_file(system / "usr/lib/modules-load.d/pellmora.conf", "# loaded at boot\n\n  hid \n; not this\nuinput");
  write_file(system / "usr/local/sbin/modprobe.fails",
             "modprobe: ERROR: could not insert module: Operation not permitted\n");
  const Ran configured = system.dpkg({"--configure", "pellmora"});
  EXPECT_EQ(configured.code, 0) << configured.out << configured.err;
  EXPECT_EQ(loads_and_starts(system.take_calls()),
            (std::vector<std::string>{"modprobe -b hid", "modprobe -b uinput",
                                      "deb-systemd-invoke start pellmora-agent.service"}));
  for (const char* module : {"hid", "uinput"}) {
    EXPECT_NE(configured.err.find("pellmora: the kernel module " + std::string(module) +
                                  " is not loaded: a USB UPS plugged in before pellmora-agent restarts is not read\n"),
              std::string::npos)
        << configured.err;
  }
  EXPECT_EQ(output_of("/usr/bin/dpkg-query",
                      {"--admindir=" + (system / "var/lib/dpkg").string(), "-W", "--showformat=${Status}", "pellmora"}),
            "install ok installed");
}

// Where the service is not started, nothing is loaded either: a system being
// made from outside (DPKG_ROOT), or one where systemd does not run.
TEST(DebianPackage, LoadsNothingWhereItStartsNothing) {
  struct Case {
    const char* what;
    bool systemd_runs;
    bool from_outside;
  };
  for (const Case& c :
       {Case{"another system, made from this one", true, true}, Case{"no systemd running", false, false}}) {
    SCOPED_TRACE(c.what);
    LiveSystem system(c.systemd_runs);
    ASSERT_FALSE(HasFailure());
    const Ran installed = system.dpkg({"-i", PACKAGE.string()}, c.from_outside);
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    const auto calls = system.take_calls();
    // The fakes were asked (the service was enabled), so they were in reach.
    EXPECT_NE(std::ranges::find(calls, "deb-systemd-helper enable pellmora-agent.service"), calls.end());
    EXPECT_EQ(loads_and_starts(calls), std::vector<std::string>{});
  }
}

// The package, its file name, its changelog and every program say the
// version of this build, and the agent tells it to its clients.
TEST(DebianPackage, CarriesTheVersionOfItsBuildThatEveryProgramAndTheAgentsStatusSay) {
  const std::string version(pellmora::BUILD_VERSION);
  EXPECT_EQ(field("Version"), version + "\n");
  EXPECT_EQ(PACKAGE.filename(), "pellmora_" + version + "_" + PELLMORA_DEB_ARCH + ".deb");
  // A git checkout's build: its release, its count of commits and its commit.
  if (const auto commit = commit_version()) {
    EXPECT_TRUE(version == *commit || version == *commit + ".dirty") << version << " is not a build of " << *commit;
  } else {
    EXPECT_EQ(version, PELLMORA_RELEASE);
  }

  Root root;
  ASSERT_EQ(root.dpkg({"-i", PACKAGE.string()}).code, 0);
  for (const char* program : {"pellmora-agent", "pellmora-settings", "pellmora-tray"}) {
    const Ran ran = run_installed(root.path() / "usr/bin" / program, {"--version"});
    EXPECT_EQ(ran.code, 0) << program << ": " << ran.err;
    EXPECT_EQ(ran.out, std::string(program) + " " + version + "\n");
  }

  // The installed agent: its greeting and its status.
  pellmora::testing::AgentSandbox sandbox;
  const fs::path agent = root.path() / "usr/bin/pellmora-agent";
  auto running = sandbox.spawn_program(agent, {"run", "--source", "mock"}, "agent");
  ASSERT_TRUE(pellmora::testing::wait_for_socket(sandbox.socket(), 60s)) << running.err();
  pellmora::testing::LineClient client(sandbox.socket());
  ASSERT_TRUE(client.send(pellmora::testing::GREETING));
  EXPECT_EQ(client.line(),
            R"({"t":"welcome","protocol_version":1,"agent_version":")" + version + R"(","privileged":true})");
  const Ran status = pellmora::testing::run_program(
      agent, Launch{.args = {"status"}, .env = sandbox.env, .output_dir = sandbox.dir(), .tag = "status"});
  EXPECT_NE(status.out.find("\nAgent version: " + version + "\n"), std::string::npos) << status.out << status.err;
}

// What cmake/PellmoraVersion.cmake does over `tree` with `git` as its git:
// its exit and messages, and the version it wrote into `out` ("" for none).
struct Told {
  Ran ran;
  std::string version;
};
Told tell_version(const fs::path& tree, const fs::path& out, const std::string& git,
                  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}}) {
  Launch launch;
  launch.args = {"-DSOURCE_DIR=" + tree.string(),
                 "-DRELEASE=0.5.3",
                 "-DGIT=" + git,
                 "-DOUTPUT_DIR=" + out.string(),
                 "-P",
                 (fs::path(PELLMORA_SOURCE_DIR) / "cmake/PellmoraVersion.cmake").string()};
  launch.env = std::move(env);
  TempDir logs("pellmora-version-logs");
  launch.output_dir = logs.path();
  Told told{pellmora::testing::run_program(PELLMORA_CMAKE, launch), ""};
  if (fs::exists(out / "version.txt")) {
    const std::string text = read_file(out / "version.txt");
    EXPECT_TRUE(text.ends_with("\n")) << text;
    told.version = text.substr(0, text.size() - 1);
    const std::string source = read_file(out / "version.cpp");
    EXPECT_NE(source.find("RELEASE = \"0.5.3\";"), std::string::npos) << source;
    EXPECT_NE(source.find("BUILD_VERSION = \"" + told.version + "\";"), std::string::npos) << source;
  }
  return told;
}

// git in `dir`; its first line of output.
std::string git_in(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string(), "-c", "user.name=Pellmora", "-c", "user.email=t@pellmora.io"});
  Launch launch;
  launch.args = std::move(args);
  launch.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.string()}};
  TempDir logs("pellmora-git-logs");
  launch.output_dir = logs.path();
  const Ran ran = pellmora::testing::run_program("/usr/bin/git", launch);
  EXPECT_EQ(ran.code, 0) << ran.err;
  return ran.out.substr(0, ran.out.find('\n'));
}

// A commit of `file` holding `text`; its short hash.
std::string commit_in(const fs::path& dir, const std::string& text) {
  write_file(dir / "file", text);
  git_in(dir, {"add", "file"});
  git_in(dir, {"commit", "-q", "-m", text});
  return git_in(dir, {"rev-parse", "--short", "HEAD"});
}

// cmake/PellmoraVersion.cmake over a repository of its own: each commit's
// version sorts above its parent's in dpkg's order, a build with changes
// between its commit and the next, and the release alone below them all.
TEST(DebianPackage, EachCommitsVersionSortsAboveItsParents) {
  TempDir tree("pellmora-tree");
  TempDir out("pellmora-version");
  TempDir logs("pellmora-version-logs");
  const auto version = [&] {
    const Told told = tell_version(tree.path(), out.path(), "/usr/bin/git");
    EXPECT_EQ(told.ran.code, 0) << told.ran.err;
    return told.version;
  };
  const auto commit = [&](const std::string& text) { return commit_in(tree.path(), text); };

  std::vector<std::string> versions = {version()};  // no repository: the release
  EXPECT_EQ(versions.back(), "0.5.3");
  git_in(tree.path(), {"init", "-q"});
  const std::string first = commit("one");
  versions.push_back(version());
  EXPECT_EQ(versions.back(), "0.5.3+1.g" + first);
  const std::string second = commit("two");
  versions.push_back(version());
  EXPECT_EQ(versions.back(), "0.5.3+2.g" + second);
  // Unchanged, nothing is written again, so nothing is compiled again.
  const auto old_time = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(out.path() / "version.cpp", old_time);
  EXPECT_EQ(version(), versions.back());
  EXPECT_EQ(fs::last_write_time(out.path() / "version.cpp"), old_time);
  write_file(tree.path() / "file", "changed");
  versions.push_back(version());
  EXPECT_EQ(versions.back(), "0.5.3+2.g" + second + ".dirty");
  const std::string third = commit("three");
  versions.push_back(version());
  EXPECT_EQ(versions.back(), "0.5.3+3.g" + third);

  for (std::size_t i = 1; i < versions.size(); ++i) {
    const Ran compared = pellmora::testing::run_program(
        "/usr/bin/dpkg",
        Launch{.args = {"--compare-versions", versions[i - 1], "lt", versions[i]}, .output_dir = logs.path()});
    EXPECT_EQ(compared.code, 0) << versions[i - 1] << " is not below " << versions[i];
  }
}

// A tree that is its own git checkout (.git at its top) but whose history git
// cannot give whole has no version, and the configuration and the build stop
// saying why and how to mend it: a shallow clone's count, or the release
// alone where git cannot read the checkout, would sort below the builds
// before it. git's own refusal of a checkout of another account stands; a
// tree that is no checkout of its own is the release alone.
TEST(DebianPackage, ACheckoutWhoseHistoryGitCannotGiveWholeStopsTheVersionSayingWhy) {
  TempDir work("pellmora-trees");
  const fs::path full = work.path() / "full";
  fs::create_directories(full);
  git_in(full, {"init", "-q"});
  for (const char* text : {"one", "two"}) commit_in(full, text);
  const std::string head = commit_in(full, "three");
  fs::create_directories(full / "inner");
  const fs::path shallow = work.path() / "shallow";
  git_in(work.path(), {"clone", "-q", "--depth", "1", "file://" + full.string(), shallow.string()});
  // A whole clone that belongs to nobody (uid 65534), built by root.
  const fs::path foreign = work.path() / "foreign";
  git_in(work.path(), {"clone", "-q", "--no-hardlinks", full.string(), foreign.string()});
  for (const auto& entry : fs::recursive_directory_iterator(foreign)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
  ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
  // Neither this machine's git configuration nor root's counts: a HOME of
  // its own, and no system file.
  fs::create_directories(work.path() / "home");
  const std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", (work.path() / "home").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};

  struct Case {
    const char* name;
    fs::path tree;
    std::string git;
    std::map<std::string, std::string> more_env;
    std::string version;            // "" = none, the script fails
    std::vector<std::string> said;  // in its message
  };
  const std::vector<Case> cases = {
      {"the checkout", full, "/usr/bin/git", {}, "0.5.3+3.g" + head, {}},
      {"a folder inside it", full / "inner", "/usr/bin/git", {}, "0.5.3", {}},
      {"a shallow clone of it",
       shallow,
       "/usr/bin/git",
       {},
       "",
       {"is a shallow clone", "git -C " + shallow.string() + " fetch --unshallow", "without --depth"}},
      {"a clone of another account, by root after su -",
       foreign,
       "/usr/bin/git",
       {},
       "",
       {"belongs to another account", "sudo", "git config --global --add safe.directory " + foreign.string(),
        "detected dubious ownership"}},
      {"the same by sudo from its owner", foreign, "/usr/bin/git", {{"SUDO_UID", "65534"}}, "0.5.3+3.g" + head, {}},
      {"the checkout without git", full, "/nonexistent/git", {}, "", {"git is not installed", "apt-get install git"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out("pellmora-version");
    auto case_env = env;
    case_env.insert(c.more_env.begin(), c.more_env.end());
    const Told told = tell_version(c.tree, out.path(), c.git, case_env);
    EXPECT_EQ(told.version, c.version) << told.ran.err;
    if (c.version.empty()) {
      EXPECT_NE(told.ran.code, 0);
      EXPECT_FALSE(fs::exists(out.path() / "version.cpp"));
    } else {
      EXPECT_EQ(told.ran.code, 0) << told.ran.err;
    }
    // CMake wraps the message's lines: its words, one space between each.
    std::string message;
    std::istringstream words(told.ran.err);
    for (std::string word; words >> word;) message += word + " ";
    for (const auto& said : c.said) EXPECT_NE(message.find(said), std::string::npos) << said << "\n" << told.ran.err;
  }
}

// Every build before the versions carried commits was the release alone; the
// package of this build replaces such a one, agent and unit, as an upgrade.
TEST(DebianPackage, UpgradesAnOlderBuild) {
  if (!commit_version()) GTEST_SKIP() << "no git here: every build is the release itself";
  const std::string version(pellmora::BUILD_VERSION);
  TempDir tree("pellmora-older");
  fs::create_directories(tree.path() / "DEBIAN");
  write_file(tree.path() / "DEBIAN/control", "Package: pellmora\nVersion: " + std::string(PELLMORA_RELEASE) +
                                                 "\nArchitecture: " + PELLMORA_DEB_ARCH +
                                                 "\nMaintainer: Pellmora <packages@pellmora.io>\n"
                                                 "Description: an older build\n");
  fs::create_directories(tree.path() / "usr/bin");
  write_file(tree.path() / "usr/bin/pellmora-agent", "#!/bin/sh\necho pellmora-agent older\n");
  fs::permissions(tree.path() / "usr/bin/pellmora-agent", fs::perms::owner_all | fs::perms::group_read |
                                                              fs::perms::group_exec | fs::perms::others_read |
                                                              fs::perms::others_exec);
  fs::create_directories(tree.path() / "lib/systemd/system");
  write_file(tree.path() / "lib/systemd/system/pellmora-agent.service", "[Service]\nDevicePolicy=closed\n");
  const fs::path older = tree.path() / "older.deb";
  const Ran built = pellmora::testing::run_program(
      "/usr/bin/dpkg-deb", Launch{.args = {"--root-owner-group", "-Znone", "-b", tree.path().string(), older.string()},
                                  .env = {{"PATH", "/usr/bin:/bin"}},
                                  .output_dir = tree.path()});
  ASSERT_EQ(built.code, 0) << built.err;

  Root root;
  ASSERT_EQ(root.dpkg({"-i", older.string()}).code, 0);
  const Ran upgraded = root.dpkg({"-i", PACKAGE.string()});
  ASSERT_EQ(upgraded.code, 0) << upgraded.out << upgraded.err;
  EXPECT_NE(upgraded.out.find("Unpacking pellmora (" + version + ") over (" + PELLMORA_RELEASE + ")"),
            std::string::npos)
      << upgraded.out;
  EXPECT_EQ(output_of("/usr/bin/dpkg-query", {"--admindir=" + (root.path() / "var/lib/dpkg").string(), "-W",
                                              "--showformat=${Version}", "pellmora"}),
            version);
  EXPECT_EQ(read_file(root.path() / "lib/systemd/system/pellmora-agent.service"),
            read_file(fs::path(PELLMORA_SOURCE_DIR) / "packaging" / "pellmora-agent.service"));
  EXPECT_EQ(run_installed(root.path() / "usr/bin/pellmora-agent", {"--version"}).out,
            "pellmora-agent " + version + "\n");
}

TEST(DebianPackage, ReinstallKeepsOneGroupAndRemovalThenPurgeLeaveNothingButTheGroup) {
  Root root;
  ASSERT_EQ(root.dpkg({"-i", PACKAGE.string()}).code, 0);
  // An administrator's account in the group, and the agent's data.
  const std::string made = root.group_lines("pellmora-admin").at(0);
  const std::string member_line = made + "alice";
  std::string groups = read_file(root.path() / "etc/group");
  groups.replace(groups.find(made), made.size(), member_line);
  write_file(root.path() / "etc/group", groups);
  fs::create_directories(root.path() / "var/lib/pellmora/logs");
  write_file(root.path() / "var/lib/pellmora/config.json", "{}");

  const Ran again = root.dpkg({"-i", PACKAGE.string()});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(root.group_lines("pellmora-admin"), std::vector<std::string>{member_line});
  EXPECT_TRUE(fs::exists(root.path() / "var/lib/pellmora/config.json"));

  const Ran removed = root.dpkg({"-r", "pellmora"});
  ASSERT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(root.path() / "usr/bin/pellmora-agent"));
  EXPECT_FALSE(fs::exists(root.path() / "lib/systemd/system/pellmora-agent.service"));
  EXPECT_FALSE(fs::exists(root.path() / "etc/systemd/system/multi-user.target.wants/pellmora-agent.service"));
  // Removal keeps the data; only a purge takes it.
  EXPECT_TRUE(fs::exists(root.path() / "var/lib/pellmora/config.json"));

  const Ran purged = root.dpkg({"-P", "pellmora"});
  ASSERT_EQ(purged.code, 0) << purged.out << purged.err;
  EXPECT_FALSE(fs::exists(root.path() / "var/lib/pellmora"));
  EXPECT_FALSE(fs::exists(root.path() / "etc/systemd/system/pellmora-agent.service")) << "the removal's mask stays";
  EXPECT_FALSE(fs::exists(root.path() / "var/lib/dpkg/info/pellmora.postinst"));
  EXPECT_FALSE(fs::exists(root.path() / "etc/xdg/autostart/pellmora-tray.desktop"));
  // Files elsewhere may carry the group's number: it stays, with its members.
  EXPECT_EQ(root.group_lines("pellmora-admin"), std::vector<std::string>{member_line});
}

}  // namespace
