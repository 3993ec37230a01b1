/*
 * Exercises the platform updater: the blocker that postpones updates, redaction of download
 * addresses, refused downloads, and the path from a signed update command through download, hash
 * check and dpkg run to the acknowledgement sent on reconciliation. The fixture builds real .deb
 * files with dpkg-deb. It prepends to PATH a tools folder whose dpkg script confines the real dpkg
 * to a temporary root and whose systemd-run script only records its arguments. It also captures
 * log lines so tests can check that the URL's query never appears. Each test gets its updater
 * through the fixture, so all of them share the fixture's host, stop token and tray relaunch
 * counter. Tests wrap that updater in a command processor, feed commands through the cloud suite,
 * then inspect the pending record, the files under the data folder and the acknowledgement bodies
 * posted.
 */
#include "platform.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <client/testing/cloud_suite.hpp>
#include <command/processor.hpp>
#include <pellmora/async/blocking.hpp>
#include <ipc_server/state_backend.hpp>
#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/run.hpp>
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora/version.hpp>
#include <pellmora_agent/source/mock.hpp>

namespace pellmora_agent::update::platform {
namespace {

using pellmora::testing::read_file;
using pellmora::testing::ScopedEnv;
using pellmora::testing::TempDir;
using pellmora::testing::write_file;
using pellmora_ipc::payload::DeviceState;
using pellmora_ipc::payload::DeviceView;
using pellmora_ipc::shutdown::ShutdownNotice;
using pellmora_ipc::shutdown::ShutdownPhase;
namespace fs = std::filesystem;

// The identity every fetch and reconcile in this file presents to the cloud suite; its first field
// matches the agent id the processor is built with.
const identity::Identity UPDATER_IDENTITY{"agent-1", "client-1", "secret-1"};
// Stands for a signed download token: it must never reach a log line or an acknowledgement.
constexpr std::string_view SECRET_QUERY = "?token=s3cr3t-query";

// Log sink that keeps each event as one searchable string. enabled returns true for every level,
// so no event is filtered out before write. The mutex lets write run on the updater's threads
// while the test thread calls has.
struct LogLines : pellmora::log::Sink {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  bool enabled(pellmora::log::Level, std::string_view) const override { return true; }
  void write(const pellmora::log::Event& e) override {
    std::string line(e.message);
    // Each field is appended as " name=value". A message with fields version=0.6.0 and code=0
    // becomes "dpkg exited and this agent is still running version=0.6.0 code=0", the exact text
    // the real-dpkg test searches for.
    for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + f.value;
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  // Substring match over all captured lines, so a secret is caught wherever it appears in a line.
  bool has(std::string_view text) const {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Readings and notices the blocker sees; answers change from the `arises_at`-th read on.
class ScriptedState final : public StateReader {
 public:
  // Counts every call. With arises_at 2, the first read returns no devices and every later read
  // returns one on-battery device. With arises_at 0 no device is ever reported.
  asio::awaitable<std::vector<DeviceView>> devices() override {
    ++reads;
    if (arises_at != 0 && reads >= arises_at) co_return std::vector<DeviceView>{on_battery()};
    co_return std::vector<DeviceView>{};
  }
  // The notice read always succeeds and carries no notice, so only the battery reading can block
  // here.
  asio::awaitable<NoticeRead> shutdown_notice() override { co_return NoticeRead{std::nullopt}; }

  // A device whose state carries only the ON_BATTERY flag; the blocker table test reuses it.
  static DeviceView on_battery() {
    DeviceView d;
    d.device_uid = "mock-onbattery";
    d.state = DeviceState{};
    d.state->status_flags = pellmora_ipc::payload::flags::ON_BATTERY;
    return d;
  }

  // Tests read this counter to check how many times the updater consulted the blocker.
  int reads = 0;
  int arises_at = 0;
};

// The real process start and wait; whether systemd runs the machine, and a
// start that fails, as the test says.
class TestHost final : public debian::InstallerHost {
 public:
  // The systemd answer is fixed at construction, so a test wanting systemd must swap host_ before
  // calling updater().
  explicit TestHost(bool systemd) : systemd_(systemd) {}
  bool under_systemd() const override { return systemd_; }
  // When refuse_start is set, spawn fails with this fixed text before anything runs; the updater
  // is expected to put "cannot start dpkg: " in front of it. Otherwise the real system host starts
  // the process.
  pellmora::Result<pid_t> spawn(const std::vector<std::string>& argv, int output_fd) override {
    if (refuse_start) return pellmora::fail("starting /bin/sh: No such file or directory");
    return real_->spawn(argv, output_fd);
  }
  std::optional<int> wait(pid_t pid) override { return real_->wait(pid); }

  bool refuse_start = false;

 private:
  bool systemd_;
  std::shared_ptr<debian::InstallerHost> real_ = debian::system_host();
};

// Polls done every 20 ms until it returns true or the limit passes. done is checked before the
// clock, so a condition that turns true on the last poll still counts as success.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs the command through the shell and records a failure, with the command text, on any nonzero
// status.
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class PlatformUpdaterTest : public client::testing::CloudSuite {
 protected:
  // Stops early if the cloud suite failed to start. It then builds the dpkg admin layout (info,
  // updates and an empty status database) and the install root, writes the tool scripts, and
  // prepends the tools folder to PATH last so the scripts shadow the system's dpkg and
  // systemd-run.
  void SetUp() override {
    CloudSuite::SetUp();
    if (HasFatalFailure()) return;
    pellmora::log::set_sink(log_);
    fs::create_directories(root_ / "admin" / "info");
    fs::create_directories(root_ / "admin" / "updates");
    fs::create_directories(root_ / "inst");
    write_file(root_ / "admin" / "status", "");
    // The real dpkg, kept to a private root; it notes the session it runs in.
    write_tool("dpkg", "#!/bin/sh\ncut -d' ' -f6 /proc/$$/stat >'" + (tools_ / "dpkg.sid").string() +
                           "'\nexec /usr/bin/dpkg --instdir='" + (root_ / "inst").string() + "' --admindir='" +
                           (root_ / "admin").string() + "' --log='" + (root_ / "dpkg.log").string() + "' \"$@\"\n");
    // Records its arguments, one per NUL, and does nothing.
    write_tool("systemd-run",
               "#!/bin/sh\nprintf '%s\\0' \"$@\" >'" + (tools_ / "systemd-run.args").string() + "'\nexit 0\n");
    path_ = std::make_unique<ScopedEnv>("PATH", (tools_.path().string() + ":" + std::getenv("PATH")).c_str());
  }
  void TearDown() override {
    // The sink is cleared before the suite tears down, so nothing logged afterwards reaches this
    // fixture's sink.
    pellmora::log::set_sink(nullptr);
    CloudSuite::TearDown();
  }

  // Mode 0755 makes the script runnable when the updater finds it through PATH.
  void write_tool(const std::string& name, const std::string& text) {
    write_file(tools_ / name, text);
    ::chmod((tools_ / name).c_str(), 0755);
  }

  // A package of the agent built now; `depends` names a package nobody has,
  // so dpkg refuses to configure it.
  fs::path build_package(const std::string& version, const std::string& depends = "") {
    // Each version gets its own tree. The payload file holds "agent <version>", so a test can tell
    // which version dpkg unpacked.
    const fs::path tree = packages_ / ("tree-" + version);
    fs::create_directories(tree / "DEBIAN");
    fs::create_directories(tree / "opt" / "pellmora");
    // The Depends line is written only when a dependency is named.
    write_file(tree / "DEBIAN" / "control", "Package: pellmora-agent\nVersion: " + version +
                                                "\nArchitecture: all\nMaintainer: Pellmora <dev@pellmora.test>\n" +
                                                (depends.empty() ? "" : "Depends: " + depends + "\n") +
                                                "Description: test package\n");
    write_file(tree / "opt" / "pellmora" / "agent.txt", "agent " + version + "\n");
    const fs::path deb = packages_ / ("pellmora-" + version + ".deb");
    // --root-owner-group records root ownership in the archive whatever user builds it.
    shell("dpkg-deb --root-owner-group --build '" + tree.string() + "' '" + deb.string() + "' >/dev/null");
    return deb;
  }

  // Serves `deb` at `path` and answers with the URL the command names.
  std::string serve(const std::string& path, const fs::path& deb) {
    // The script maps the path to a list of responses. The returned URL carries SECRET_QUERY, so
    // every served download also checks that the token stays out of the logs.
    cloud().script(R"({")" + path + R"(":[{"status":200,"file":")" + deb.string() + R"("}]})");
    return cloud().url() + path + std::string(SECRET_QUERY);
  }

  // The options' host, stop and relaunch_tray are always overwritten with the fixture's. A null
  // state reader means no readings, and the blocker then never blocks.
  std::shared_ptr<PlatformUpdater> updater(std::shared_ptr<StateReader> state = nullptr, UpdaterOptions options = {}) {
    options.host = host_;
    options.stop = stop_;
    options.relaunch_tray = [this] { ++relaunched_; };
    return std::make_shared<PlatformUpdater>(data_, std::move(state), std::move(options));
  }

  // On the heap: a processor cannot be moved (its one-thread check stays with it).
  std::unique_ptr<command::CommandProcessor> processor(std::shared_ptr<PlatformUpdater> u) {
    // Built with the cloud suite's signing key so the suite's signed commands verify; the executor
    // serves commands other than updates.
    auto p = std::make_unique<command::CommandProcessor>("agent-1", cloud().signing_public_key(),
                                                         std::make_shared<source::MockExecutor>());
    p->with_updater(std::move(u));
    return p;
  }

  std::string update_command(const std::string& id, const std::string& version, const std::string& url,
                             const std::string& sha) const {
    // Builds a one-element array holding an update command of type 8 with an empty device_uid. The
    // msi_url and msi_sha256 params carry the package URL and its hash, and not_after lies far
    // ahead so the command never expires.
    return R"([{"command_id":")" + id + R"(","device_uid":"","type":8,"params":{"version":")" + version +
           R"(","msi_url":")" + url + R"(","msi_sha256":")" + sha + R"("},"not_after":"2099-01-01T00:00:00Z"}])";
  }

  // A fresh client per call; run drives the coroutine to completion on the test thread and returns
  // its status.
  pellmora::Status fetch(command::CommandProcessor& p) {
    client::CloudClient client(cloud().url());
    return pellmora::testing::run(p.fetch_and_process(client, UPDATER_IDENTITY, 0));
  }
  void reconcile(command::CommandProcessor& p) {
    client::CloudClient client(cloud().url());
    pellmora::testing::run(p.reconcile_pending_update(client, UPDATER_IDENTITY));
  }

  // The acknowledgement bodies sent, without their time.
  std::vector<std::string> ack_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : cloud().requests()) {
      if (r.method != "POST" || !r.path.starts_with("/v1/commands/")) continue;
      out.push_back(r.body.substr(0, r.body.find(",\"ts_device\":")) + "}");
    }
    return out;
  }

  // Prefixes the running test's name, so command ids and pending records never collide between
  // tests.
  std::string test_id(std::string_view name) const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + std::string(name);
  }

  void expect_no_secret_logged() const {
    // substr(1) drops the leading "?", so the check still fires if the query was logged without
    // it.
    EXPECT_FALSE(log_->has(SECRET_QUERY.substr(1))) << "the URL's query reached the log";
  }

  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  TempDir tools_{"pellmora-tools"};
  TempDir packages_{"pellmora-packages"};
  TempDir root_{"pellmora-dpkg-root"};
  TempDir data_parent_{"pellmora-data"};
  // SetUp does not create this folder; the updater creates what it needs under it.
  fs::path data_ = data_parent_ / "var-lib-pellmora";
  // Not under systemd by default, so the installer script is spawned directly rather than through
  // systemd-run.
  std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>(false);
  // Passed to every updater; cancelling it asks a running update to stop.
  pellmora::async::CancellationToken stop_;
  // Counts tray relaunch requests; only an applied update should raise it.
  int relaunched_ = 0;
  // Declared last, so it is destroyed before the temporary folders.
  std::unique_ptr<ScopedEnv> path_;
};

// The table fixes the blocker's order: a battery reading is checked first and wins even over an
// unreadable notice. A device without state blocks nothing. An unreadable notice blocks only when
// no battery is seen. Of the notice phases, only Counting and Deferred block.
TEST(UpdateBlocker, BatteryFirstThenTheNotice) {
  const auto notice = [](ShutdownPhase phase) {
    ShutdownNotice n;
    n.phase = phase;
    return NoticeRead{n};
  };
  DeviceView unread;
  unread.device_uid = "mock-online";
  DeviceView on_mains = unread;
  on_mains.state = DeviceState{};
  on_mains.state->status_flags = pellmora_ipc::payload::flags::ON_MAINS;
  const DeviceView on_battery = ScriptedState::on_battery();
  const NoticeRead none{std::nullopt};
  // A failed notice read, as when no shutdown supervisor can be reached.
  const NoticeRead unreadable = std::unexpected(std::string("no supervisor"));
  struct Case {
    const char* name;
    std::vector<DeviceView> devices;
    NoticeRead notice;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"nothing read yet", {unread}, none, std::nullopt},
      {"on mains", {unread, on_mains}, none, std::nullopt},
      {"on battery", {on_mains, on_battery}, none, "a UPS is on battery"},
      {"battery wins over an unreadable notice", {on_battery}, unreadable, "a UPS is on battery"},
      {"unreadable notice", {on_mains}, unreadable, "shutdown state unavailable"},
      {"counting", {}, notice(ShutdownPhase::Counting), "a shutdown is in progress"},
      {"deferred", {}, notice(ShutdownPhase::Deferred), "a shutdown is in progress"},
      {"ignored", {}, notice(ShutdownPhase::Ignored), std::nullopt},
      {"cancelled", {}, notice(ShutdownPhase::Cancelled), std::nullopt},
      {"expired", {}, notice(ShutdownPhase::Expired), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(blocker_reason(c.devices, c.notice), c.reason) << c.name;

  // An updater built without a state reader reports no blocker at all.
  PlatformUpdater without_state(fs::temp_directory_path(), nullptr);
  EXPECT_EQ(pellmora::testing::run(without_state.blocker()), std::nullopt);
}

// Goes through the real IPC backend. The first call sees a device with no reading and no notice
// channel, so the notice is unavailable. Once the device reads on battery, the battery reason
// wins, as in the table above.
TEST(UpdateBlocker, ReadsTheAgentsSharedStateThroughItsPipeBackend) {
  auto shared = ipc_server::backend::SharedState::create();
  DeviceView ups;
  ups.device_uid = "mock-onbattery";
  shared->set_devices({ups});
  auto backend = std::make_shared<ipc_server::backend::StateBackend>(shared);
  // read_through adapts the IPC backend into the StateReader the updater consults.
  PlatformUpdater u(fs::temp_directory_path(), read_through(std::shared_ptr<ipc_server::IpcBackend>(backend)));
  // No shutdown supervisor has published its notice channel yet.
  EXPECT_EQ(pellmora::testing::run(u.blocker()), "shutdown state unavailable");
  DeviceState reading;
  reading.status_flags = pellmora_ipc::payload::flags::ON_BATTERY;
  shared->set_device_state("mock-onbattery", reading);
  EXPECT_EQ(pellmora::testing::run(u.blocker()), "a UPS is on battery");
}

// Redaction keeps scheme, host, port and path and drops user info, query and fragment. Text
// without a scheme becomes "<not a URL>".
TEST(UpdateDownload, AddressesAreLoggedWithoutUserQueryOrFragment) {
  EXPECT_EQ(download::redacted("https://user:pw@cdn.example:8443/a/pellmora.deb?sig=x&exp=1#f"),
            "https://cdn.example:8443/a/pellmora.deb");
  EXPECT_EQ(download::redacted("https://cdn.example?sig=x"), "https://cdn.example");
  EXPECT_EQ(download::redacted("no scheme?sig=x"), "<not a URL>");
  // A path far longer than any real one is cut, never inside a character.
  const std::string shown =
      download::redacted("https://cdn.example/" + std::string(235, 'a') + "\u00e9" + std::string(1 << 20, 'b'));
  EXPECT_EQ(shown, "https://cdn.example/" + std::string(235, 'a') + "...");
}

// Each case must fail with Why::Failed and its exact reason, leaving neither a package file nor a
// pending record.
TEST_F(PlatformUpdaterTest, RefusedDownloadsLeaveNothingBehind) {
  const fs::path deb = build_package("0.6.0");
  const std::string sha = download::sha256_hex(read_file(deb));
  cloud().script(
      R"({"/pkg/good.deb":[{"status":200,"file":")" + deb.string() + R"("}],"/pkg/drip.deb":[{"status":200,"file":")" +
      deb.string() +
      R"(","stall":30}],"/pkg/missing.deb":[{"status":404}],"/pkg/huge.deb":[{"status":200,"oversize":5000}],"/pkg/to-http":[{"status":302,"headers":{"Location":")" +
      cloud().url("http") + R"(/pkg/good.deb"}}]})");
  const std::string base = cloud().url();
  struct Case {
    const char* name;
    std::string url;
    std::string sha;
    std::string reason;
  };
  const Case cases[] = {
      {"plain http", cloud().url("http") + "/pkg/good.deb", sha, "update refused: the package url is not https"},
      {"scheme in capitals", "HTTPS://" + base.substr(8) + "/pkg/good.deb", sha,
       "update refused: the package url is not https"},
      {"over the cap", base + "/pkg/huge.deb", sha, "download failed: the package is larger than 4096 bytes"},
      {"hash mismatch", base + "/pkg/good.deb", std::string(64, 'A'),
       "downloaded package hash " + sha + " does not match the signed " + std::string(64, 'A')},
      {"not found", base + "/pkg/missing.deb", sha, "download failed: HTTP 404 Not Found"},
      {"redirect to http", base + "/pkg/to-http", sha, "download failed: redirected to an address that is not https"},
      {"too slow", base + "/pkg/drip.deb", sha,
       "download failed: the download stayed below 1024 bytes a second for 1 s"},
  };
  UpdaterOptions options;
  // Limits are shrunk so the oversize and slow cases fail within a second or two.
  options.download.max_bytes = 4096;
  options.download.low_speed_window = std::chrono::seconds(1);
  auto u = updater(nullptr, options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = pellmora::testing::run(
        u->start(test_id(c.name), UpdateRequest{"0.6.0", c.url + std::string(SECRET_QUERY), c.sha}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().why, NotStarted::Why::Failed);
    EXPECT_EQ(started.error().reason, c.reason);
    EXPECT_FALSE(fs::exists(debian::package_path(data_, "0.6.0")));
    EXPECT_FALSE(read_pending(data_));
  }
  // The refused schemes never reached the network, and the redirect was not followed.
  for (const auto& r : cloud().requests()) EXPECT_EQ(r.listener, "https") << r.path;
  expect_no_secret_logged();
  // The dpkg script writes this file on start, so its absence shows dpkg never ran.
  EXPECT_FALSE(fs::exists(tools_ / "dpkg.sid"));
}

TEST_F(PlatformUpdaterTest, RealDpkgInstallsThePackageInANewSessionAndTheExitIsRecorded) {
  const fs::path deb = build_package("0.6.0");
  // A redirect within https is followed.
  cloud().script(R"({"/pkg/latest":[{"status":302,"headers":{"Location":"/pkg/pellmora-0.6.0.deb"}}],)"
                 R"("/pkg/pellmora-0.6.0.deb":[{"status":200,"file":")" +
                 deb.string() + R"("}]})");
  std::string sha = download::sha256_hex(read_file(deb));
  // The signed hash is sent in uppercase, so the comparison is expected to ignore case.
  for (auto& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto u = updater();
  const auto made = processor(u);
  auto& p = *made;
  const std::string id = test_id("update");
  cloud().commands(update_command(id, "0.6.0", cloud().url() + "/pkg/latest" + std::string(SECRET_QUERY), sha));
  ASSERT_TRUE(fetch(p));

  const Pending pending{id, "0.6.0"};
  EXPECT_EQ(read_pending(data_), pending);
  // The installer runs after fetch returns, so the test polls for its end.
  ASSERT_TRUE(eventually([&] { return u->installer_finished(pending); }));
  EXPECT_EQ(read_file(root_ / "inst" / "opt" / "pellmora" / "agent.txt"), "agent 0.6.0\n");
  // Started in a session of its own, not the test's.
  const std::string sid = read_file(tools_ / "dpkg.sid");
  ASSERT_FALSE(sid.empty());
  // getsid(0) is the test's own session; a different id shows dpkg was started in a new session.
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
  const std::string log_file = debian::log_path(data_, "0.6.0").string();
  EXPECT_EQ(u->failure_detail(pending), "dpkg exited with 0, see " + log_file);
  EXPECT_NE(read_file(log_file).find("Unpacking pellmora-agent (0.6.0)"), std::string::npos);
  // The exit file holds dpkg's exit code followed by a newline.
  EXPECT_EQ(read_file(debian::exit_path(data_, "0.6.0")), "0\n");
  EXPECT_TRUE(log_->has("dpkg exited and this agent is still running version=0.6.0 code=0"));

  // The package is the hashed file, private to the agent.
  struct stat st{};
  ASSERT_EQ(::stat(debian::updates_dir(data_).c_str(), &st), 0);
  // The updates folder is owner-only (0700) and the package file owner read/write (0600).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(debian::package_path(data_, "0.6.0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(debian::package_path(data_, "0.6.0")), read_file(deb));

  // Nothing acknowledged while dpkg ran; this agent still runs its own version, so it
  // reports the update as not applied, with dpkg's exit.
  EXPECT_TRUE(ack_bodies().empty());
  // Once the installer has finished, the processor reports the acknowledgement as ready. Reconcile
  // then posts status 4, because this process still runs its own build version and not the one
  // named.
  EXPECT_TRUE(pellmora::testing::run(p.update_ack_ready()));
  reconcile(p);
  EXPECT_EQ(
      ack_bodies(),
      (std::vector<std::string>{
          R"({"status":4,"result":{"reason":"installation did not upgrade the agent (still 0.5.3): dpkg exited with 0, see )" +
          log_file + R"("}})"}));
  EXPECT_FALSE(read_pending(data_));
  expect_no_secret_logged();
}

#ifdef PELLMORA_TEST_PACKAGE_DIR
// The package built from this tree (packaging/), named by an update to the
// next release, downloaded, checked and installed by the real dpkg with its
// maintainer scripts, in a root of its own (DPKG_ROOT tells the scripts that
// the system they change is not this one).
TEST_F(PlatformUpdaterTest, ThePackageOfThisTreeIsInstalledWithItsMaintainerScripts) {
  // A system root of its own, with the dpkg database folders and group files that the package's
  // maintainer scripts read and change.
  const fs::path system = root_ / "system";
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "etc/systemd/system"}) {
    fs::create_directories(system / d);
  }
  write_file(system / "var/lib/dpkg/status", "");
  write_file(system / "etc/group", "root:x:0:\n");
  write_file(system / "etc/gshadow", "root:*::\n");
  // Depends are not in this root: what is tried is the package itself.
  write_tool("dpkg", "#!/bin/sh\nexec /usr/bin/dpkg --root='" + system.string() +
                         "' --force-script-chrootless --force-depends --log='" + (root_ / "dpkg.log").string() +
                         "' \"$@\"\n");
  // The one package of this build, at this build's version.
  fs::path deb;
  // Takes the .deb found in the package folder; the test expects exactly one there.
  for (const auto& entry : fs::directory_iterator(PELLMORA_TEST_PACKAGE_DIR)) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << "no package in " << PELLMORA_TEST_PACKAGE_DIR;
  const std::string version = PELLMORA_TEST_UPDATE_VERSION;
  const std::string url = serve("/pkg/pellmora.deb", deb);
  auto u = updater();
  const auto made = processor(u);
  auto& p = *made;
  const std::string id = test_id("update");
  cloud().commands(update_command(id, version, url, download::sha256_hex(read_file(deb))));
  ASSERT_TRUE(fetch(p));

  const Pending pending{id, version};
  // A longer limit, because the maintainer scripts run as well.
  ASSERT_TRUE(eventually([&] { return u->installer_finished(pending); }, std::chrono::seconds(120)));
  const std::string log = read_file(debian::log_path(data_, version));
  EXPECT_EQ(read_file(debian::exit_path(data_, version)), "0\n") << log;
  EXPECT_NE(log.find("Setting up pellmora (" + std::string(pellmora::BUILD_VERSION) + ")"), std::string::npos) << log;
  struct stat st{};
  ASSERT_EQ(::stat((system / "usr/bin/pellmora-agent").c_str(), &st), 0);
  // The 07777 mask takes in the setuid, setgid and sticky bits, so the binary must be exactly
  // 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(read_file(system / "var/lib/dpkg/status").find("Package: pellmora\nStatus: install ok installed\n"),
            std::string::npos);
  // The maintainer scripts ran: the group made, the service enabled.
  EXPECT_NE(read_file(system / "etc/group").find("\npellmora-admin:x:"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(system / "etc/systemd/system/multi-user.target.wants/pellmora-agent.service"));

  // This test process did not restart: it runs its own version, below the
  // release the command named, and reports so.
  EXPECT_TRUE(pellmora::testing::run(p.update_ack_ready()));
  reconcile(p);
  EXPECT_EQ(
      ack_bodies(),
      (std::vector<std::string>{
          R"({"status":4,"result":{"reason":"installation did not upgrade the agent (still 0.5.3): dpkg exited with 0, see )" +
          debian::log_path(data_, version).string() + R"("}})"}));
}
#endif

TEST_F(PlatformUpdaterTest, PackageDpkgRefusesIsReportedByTheNextAgent) {
  // The unmet Depends lets dpkg unpack but makes it fail to configure, exiting 1.
  const fs::path deb = build_package("0.6.0", "pellmora-missing-dependency");
  const std::string url = serve("/pkg/broken.deb", deb);
  const std::string id = test_id("update");
  {
    auto u = updater();
    const auto made = processor(u);
    auto& p = *made;
    cloud().commands(update_command(id, "0.6.0", url, download::sha256_hex(read_file(deb))));
    ASSERT_TRUE(fetch(p));
    ASSERT_TRUE(eventually([&] { return u->installer_finished({id, "0.6.0"}); }));
  }
  EXPECT_TRUE(ack_bodies().empty());

  // The next agent process: a record it did not write, and no memory of dpkg's run.
  forget_written(data_);
  auto next = updater();
  const auto made = processor(next);
  auto& p = *made;
  // An empty script serves nothing, so reconcile can only report what the files say.
  cloud().script("{}");
  reconcile(p);
  EXPECT_EQ(
      ack_bodies(),
      (std::vector<std::string>{
          R"({"status":4,"result":{"reason":"installation did not upgrade the agent (still 0.5.3): dpkg exited with 1, see )" +
          debian::log_path(data_, "0.6.0").string() + R"("}})"}));
  EXPECT_FALSE(read_pending(data_));
  // A failed install never asks for the tray to be relaunched.
  EXPECT_EQ(relaunched_, 0);
}

// Under systemd, dpkg runs inside a transient unit started by systemd-run; the recorded script
// only saves the arguments.
TEST_F(PlatformUpdaterTest, UnderSystemdDpkgRunsInATransientUnitThatRestartsTheAgent) {
  host_ = std::make_shared<TestHost>(true);
  const fs::path deb = build_package("0.6.0");
  const std::string url = serve("/pkg/unit.deb", deb);
  auto u = updater();
  // The unit is named from the parsed numbers; the files keep the text.
  const std::string version = "+0.06.0";
  auto started = pellmora::testing::run(u->start(test_id("u"), {version, url, download::sha256_hex(read_file(deb))}));
  ASSERT_TRUE(started) << started.error().reason;
  ASSERT_TRUE(eventually([&] { return u->installer_finished({test_id("u"), version}); }));

  const std::string updates = debian::updates_dir(data_).string();
  // In the script, $1 is the package, $2 the log and $3 the exit file, with the unit's name as $0.
  // The code goes to $3.tmp and is renamed, so a reader sees either no exit file or a complete
  // one, and the agent service is restarted after dpkg.
  const std::vector<std::string> expected = {
      "--unit=pellmora-agent-update-0.6.0",
      "--collect",
      "--wait",
      "--",
      "/bin/sh",
      "-c",
      "DEBIAN_FRONTEND=noninteractive dpkg --force-confdef --force-confold -i -- \"$1\" >>\"$2\" 2>&1; rc=$?; echo "
      "\"pellmora-agent: dpkg exited with $rc\" >>\"$2\"; "
      "echo \"$rc\" >\"$3.tmp\" && mv -f -- \"$3.tmp\" \"$3\"; "
      "systemctl restart pellmora-agent.service >>\"$2\" 2>&1; exit $rc",
      "pellmora-agent-update",
      updates + "/pellmora-+0.06.0.deb",
      updates + "/install-+0.06.0.log",
      updates + "/install-+0.06.0.exit",
  };
  const std::string recorded = read_file(tools_ / "systemd-run.args");
  std::vector<std::string> argv;
  // Each argument ends with a NUL, so the last find lands on the final NUL and at then equals the
  // size, ending the loop.
  for (std::size_t at = 0; at < recorded.size();) {
    const auto end = recorded.find('\0', at);
    argv.push_back(recorded.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(argv, expected);
  EXPECT_TRUE(fs::exists(debian::package_path(data_, version)));
}

TEST_F(PlatformUpdaterTest, InstallerThatCannotStartClearsTheRecordAndKeepsThePackage) {
  // The package is downloaded and checked before the start is refused.
  host_->refuse_start = true;
  const fs::path deb = build_package("0.6.0");
  auto u = updater();
  auto started = pellmora::testing::run(
      u->start(test_id("u"), {"0.6.0", serve("/pkg/a.deb", deb), download::sha256_hex(read_file(deb))}));
  ASSERT_FALSE(started);
  // The host's error is reported after the "cannot start dpkg: " prefix.
  EXPECT_EQ(started.error().reason, "cannot start dpkg: starting /bin/sh: No such file or directory");
  EXPECT_FALSE(read_pending(data_));
  // The record is cleared and also not marked as written by this process.
  EXPECT_FALSE(pending_written_by_this_process(data_));
  EXPECT_TRUE(fs::exists(debian::package_path(data_, "0.6.0")));
}

// A symlink is planted at the package path, pointing at another file, and the folder is loosened
// to 0755. After start, the path must be a regular file holding the package, the target unchanged,
// and the folder owner-only again.
TEST_F(PlatformUpdaterTest, LinksPlantedInTheUpdatesFolderAreNeverFollowed) {
  host_->refuse_start = true;  // only the files matter here
  const fs::path deb = build_package("0.6.0");
  const std::string sha = download::sha256_hex(read_file(deb));
  const fs::path elsewhere = data_parent_ / "elsewhere";
  write_file(elsewhere, "not the agent's");
  fs::create_directories(debian::updates_dir(data_));
  ::chmod(debian::updates_dir(data_).c_str(), 0755);
  fs::create_symlink(elsewhere, debian::package_path(data_, "0.6.0"));
  auto u = updater();
  (void)pellmora::testing::run(u->start(test_id("file"), {"0.6.0", serve("/pkg/c.deb", deb), sha}));
  EXPECT_FALSE(fs::is_symlink(debian::package_path(data_, "0.6.0")));
  EXPECT_EQ(read_file(debian::package_path(data_, "0.6.0")), read_file(deb));
  EXPECT_EQ(read_file(elsewhere), "not the agent's");
  EXPECT_EQ(fs::status(debian::updates_dir(data_)).permissions() & fs::perms::all, fs::perms::owner_all);

  // An updates folder that is a link is refused as a whole.
  fs::remove_all(debian::updates_dir(data_));
  fs::create_directories(data_parent_ / "other-folder");
  fs::create_directory_symlink(data_parent_ / "other-folder", debian::updates_dir(data_));
  // With the updates folder itself a link to another folder, start fails while opening it and
  // writes nothing into the target.
  auto refused = pellmora::testing::run(u->start(test_id("folder"), {"0.6.0", serve("/pkg/c.deb", deb), sha}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().reason.starts_with("cannot create the updates folder: opening "))
      << refused.error().reason;
  EXPECT_TRUE(fs::is_empty(data_parent_ / "other-folder"));
}

TEST_F(PlatformUpdaterTest, BlockerArisingDuringTheDownloadPostponesAndRemovesThePackage) {
  const fs::path deb = build_package("0.6.0");
  auto state = std::make_shared<ScriptedState>();
  // The first read, when the command is taken up, is clear; the second, after the download, sees
  // the battery, so the update is postponed.
  state->arises_at = 2;  // clear when the command is taken up, on battery once the package is in
  auto u = updater(state);
  const auto made = processor(u);
  auto& p = *made;
  const std::string id = test_id("update");
  cloud().commands(update_command(id, "0.6.0", serve("/pkg/b.deb", deb), download::sha256_hex(read_file(deb))));
  ASSERT_TRUE(fetch(p));
  // Exactly two blocker checks: one before the download and one after it.
  EXPECT_EQ(state->reads, 2);
  // A postponed update is acknowledged with status 4 and postponed set; the downloaded package is
  // removed and dpkg never runs.
  EXPECT_EQ(ack_bodies(),
            (std::vector<std::string>{
                R"({"status":4,"result":{"postponed":true,"reason":"update postponed: a UPS is on battery"}})"}));
  EXPECT_FALSE(fs::exists(debian::package_path(data_, "0.6.0")));
  EXPECT_FALSE(read_pending(data_));
  EXPECT_FALSE(fs::exists(tools_ / "dpkg.sid"));
}

TEST_F(PlatformUpdaterTest, StopDuringTheDownloadRemovesThePartialFileAndSendsNoAcknowledgement) {
  // Large enough that half of it is on disk while the server stalls.
  const fs::path deb = packages_ / "big.deb";
  // 4 << 20 bytes, four MiB, so a part is on disk before the 30-second stall.
  write_file(deb, std::string(std::size_t{4} << 20, 'p'));
  cloud().script(R"({"/pkg/slow.deb":[{"status":200,"file":")" + deb.string() + R"(","stall":30}]})");
  auto u = updater();
  const auto made = processor(u);
  auto& p = *made;
  const std::string id = test_id("update");
  cloud().commands(update_command(id, "0.6.0", cloud().url() + "/pkg/slow.deb", download::sha256_hex(read_file(deb))));

  const fs::path partial = debian::package_path(data_, "0.6.0");
  std::atomic<bool> saw_partial = false;
  // The thread holds a copy of the token; cancelling it reaches the updater, which the test relies
  // on.
  std::jthread stopper([&, stop = stop_] {
    saw_partial = eventually([&] {
      std::error_code ec;
      // file_size with an error code does not throw while the file is missing, but then returns
      // the all-ones value, which is above 0; !ec rules that case out.
      return fs::file_size(partial, ec) > 0 && !ec;
    });
    stop.cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(fetch(p));
  stopper.join();
  EXPECT_TRUE(saw_partial);
  // fetch must return well inside the 30-second stall, showing the stop ended the download.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(read_pending(data_));
  EXPECT_TRUE(ack_bodies().empty());
  // The stop is only logged, with the command id; no acknowledgement is sent.
  EXPECT_TRUE(log_->has("update abandoned: the agent is stopping command_id=" + id));
}

// A dpkg that does not end until the test lets it: its wait holds no thread
// of the pool the updater works on, a second update is refused while it runs
// and leaves the first one's record alone, and once it ends the first update
// is acknowledged as ever.
TEST_F(PlatformUpdaterTest, OneUpdateAtATimeAndTheInstallersWaitHoldsNoPoolThread) {
  // Release's destructor writes the release file, so the script's loop ends even when an assertion
  // leaves the test early.
  const fs::path release = tools_ / "release";
  struct Release {
    fs::path file;
    ~Release() { write_file(file, ""); }
  } release_at_end{release};
  // The script appends its PID to dpkg.started, then waits for the release file for at most 1200
  // rounds of 0.1 s and exits 1.
  write_tool("dpkg", "#!/bin/sh\necho \"$$\" >>'" + (tools_ / "dpkg.started").string() + "'\ni=0\nwhile [ ! -e '" +
                         release.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\nexit 1\n");
  const fs::path deb = packages_ / "any.deb";
  write_file(deb, "the fake dpkg never reads it");
  const std::string sha = download::sha256_hex(read_file(deb));
  cloud().script(R"({"/pkg/first.deb":[{"status":200,"file":")" + deb.string() +
                 R"("}],"/pkg/second.deb":[{"status":200,"file":")" + deb.string() + R"("}]})");
  const std::string base = cloud().url();

  // One thread: the pool is full if the installer's wait takes it.
  asio::thread_pool one(1);
  UpdaterOptions options;
  options.pool = one.get_executor();
  auto u = updater(nullptr, options);
  const auto made = processor(u);
  auto& p = *made;
  const std::string first = test_id("first");
  const std::string second = test_id("second");
  // Drops the outer brackets so two commands can be joined into one array.
  const auto strip = [](std::string list) { return list.substr(1, list.size() - 2); };
  cloud().commands(update_command(first, "0.6.0", base + "/pkg/first.deb", sha));
  ASSERT_TRUE(fetch(p));
  ASSERT_TRUE(eventually([&] { return fs::exists(tools_ / "dpkg.started"); }));
  // This job can only finish if the pool's single thread is free, showing the installer's wait
  // does not occupy it.
  auto job = pellmora::async::run_blocking(one.get_executor(), [] { return 7; });
  EXPECT_EQ(pellmora::testing::run(std::move(job)), 7);

  // Redelivers the first command alongside a second one; only the second is acknowledged, refused
  // because an update is already running.
  cloud().commands("[" + strip(update_command(first, "0.6.0", base + "/pkg/first.deb", sha)) + "," +
                   strip(update_command(second, "0.7.0", base + "/pkg/second.deb", sha)) + "]");
  ASSERT_TRUE(fetch(p));
  EXPECT_EQ(ack_bodies(),
            (std::vector<std::string>{R"({"status":4,"result":{"reason":"an update is already running"}})"}));
  EXPECT_EQ(cloud().requests_to("/v1/commands/" + second + "/ack").size(), 1u);
  // The refusal leaves the first update's record and files in place, and nothing is downloaded for
  // 0.7.0.
  EXPECT_EQ(read_pending(data_), (Pending{first, "0.6.0"}));
  EXPECT_FALSE(fs::exists(debian::package_path(data_, "0.7.0")));
  // The first newline is also the last character, so dpkg.started holds one PID and dpkg was
  // started once.
  EXPECT_EQ(read_file(tools_ / "dpkg.started").find('\n'), read_file(tools_ / "dpkg.started").size() - 1)
      << "a second dpkg was started";

  // dpkg ends: the first update is acknowledged by this agent, which still runs its own version.
  write_file(release, "");
  ASSERT_TRUE(eventually([&] { return u->installer_finished({first, "0.6.0"}); }));
  // With nothing served and no commands, the next fetch sends only the first update's
  // acknowledgement, with dpkg's exit code 1.
  cloud().script("{}");
  cloud().commands("[]");
  ASSERT_TRUE(fetch(p));
  EXPECT_EQ(
      ack_bodies(),
      (std::vector<std::string>{
          R"({"status":4,"result":{"reason":"installation did not upgrade the agent (still 0.5.3): dpkg exited with 1, see )" +
          debian::log_path(data_, "0.6.0").string() + R"("}})"}));
  EXPECT_FALSE(read_pending(data_));
}

TEST_F(PlatformUpdaterTest, AppliedUpdateRelaunchesTheTrayOnce) {
  fs::create_directories(data_);
  // A record naming this build's own version, made to look written by an earlier process, stands
  // for an update that took effect.
  ASSERT_TRUE(write_pending(data_, {test_id("u"), std::string(pellmora::BUILD_VERSION)}));
  forget_written(data_);
  const auto made = processor(updater());
  auto& p = *made;
  reconcile(p);
  // Status 3 carries the running version, and the tray is relaunched exactly once.
  EXPECT_EQ(ack_bodies(), (std::vector<std::string>{R"({"status":3,"result":{"version":"0.5.3"}})"}));
  EXPECT_EQ(relaunched_, 1);
}

}  // namespace
}  // namespace pellmora_agent::update::platform
