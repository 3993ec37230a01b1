/*
 * Tests the systemd layer against a throwaway machine: a Machine holds temporary unit directories,
 * an environment map and a RecordingRunner, and hands all three to the code under test through a
 * Host whose lambdas read that Machine's current state. The management tests check the exact
 * command lines that install, uninstall, start and stop send, and what they leave on disk.
 * NotifyListener binds a real datagram socket, path or abstract, so notify and the Ready callback
 * can be checked by the datagrams that arrive. The run tests drive run_dispatcher with small
 * AgentRun coroutines to check thread placement, the systemd-only guard, SIGTERM, exit statuses
 * and when READY=1 is sent.
 */
#include "service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>

#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <pellmora/async/blocking.hpp>
#include <pellmora/async/pool.hpp>
#include <pellmora/async/cancellation.hpp>
#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>

namespace pellmora_agent::service {
namespace {

namespace fs = std::filesystem;

// Records every command line (systemctl, groupadd); the commands named in
// `failing` exit 1, and systemctl cannot be started at all with `cannot_start`.
class RecordingRunner final : public platform::CommandRunner {
 public:
  // Prefixes of the joined command line, not exact lines: "systemctl stop" also matches "systemctl
  // stop --no-block pellmora-agent".
  std::vector<std::string> failing;
  // Only affects argv[0] == "systemctl"; groupadd still succeeds, so a test can get past the group
  // step and fail at systemctl.
  bool cannot_start = false;
  std::vector<std::string> calls;

  // Every call is recorded before any failure is decided, so failed commands still appear in
  // `calls`.
  pellmora::Result<platform::CommandOutcome> run(const std::vector<std::string>& argv) override {
    std::string line;
    // Joins argv with single spaces, e.g. {"systemctl","enable","pellmora-agent"} becomes
    // "systemctl enable pellmora-agent", the form the expected call lists use.
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    if (cannot_start && argv.front() == "systemctl")
      return pellmora::fail("posix_spawnp systemctl: No such file or directory");
    for (const auto& f : failing) {
      // The outcome's first field is the exit status and its text ends up in the rendered error,
      // e.g. "exit status 1: Failed to groupadd".
      if (line.starts_with(f)) return platform::CommandOutcome{1, 0, "Failed to " + f};
    }
    return platform::CommandOutcome{0, 0, ""};
  }
};

struct Machine {
  pellmora::testing::TempDir home{"pellmora-units"};
  // Declared after `home` so that directory already exists when its path is copied; members
  // initialise in declaration order.
  fs::path dir = home.path();
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::map<std::string, std::string, std::less<>> env;
  bool root = true;

  pellmora::testing::TempDir package_home{"pellmora-package-units"};

  Machine() {
    // Both unit directories point into temporary dirs, so no test reads or writes the machine's
    // real systemd directories; the package test below relies on the second one.
    env["PELLMORA_UNIT_DIR"] = dir.string();
    env["PELLMORA_PACKAGE_UNIT_DIR"] = package_home.path().string();
  }

  // The lambdas capture `this`: the Host must not outlive the Machine, and later changes to `env`
  // or `root` are seen by Hosts made earlier.
  Host host() {
    return Host{
        .runner = runner,
        .env = [this](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .is_root = [this] { return root; },
        .executable = [] { return pellmora::Result<fs::path>(fs::path("/opt/pellmora/bin/pellmora-agent")); },
    };
  }
  // Same file name as UNIT_NAME; install writes here because PELLMORA_UNIT_DIR points at `dir`.
  fs::path unit() const { return dir / "pellmora-agent.service"; }
};

using pellmora::testing::read_file;

// The administrators' group, made a system group; one already there is kept.
const std::string GROUPADD = "groupadd --system --force pellmora-admin";

// The device list is strict: the closed policy would add /dev/ptmx and every
// /dev/pts/N, where other sessions type.
TEST(ServiceUnit, FileContents) {
  // The whole text is compared, so any directive changed in unit_text must change here too;
  // RestartPreventExitStatus=78 is EXIT_CONFIG.
  EXPECT_EQ(*unit_text("/usr/bin/pellmora-agent"),
            "# Monitors UPS devices and reports power telemetry to the monitoring cloud.\n"
            "[Unit]\n"
            "Description=Pellmora Agent\n"
            "Documentation=man:pellmora-agent(8)\n"
            "Wants=network-online.target\n"
            "After=network-online.target systemd-logind.service\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=/usr/bin/pellmora-agent service run\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "RestartPreventExitStatus=78\n"
            "RuntimeDirectory=pellmora\n"
            "StateDirectory=pellmora\n"
            "StateDirectoryMode=0700\n"
            "ProtectSystem=strict\n"
            "ReadOnlyPaths=/run /dev\n"
            "ReadWritePaths=/var/lib/pellmora /run/pellmora\n"
            "PrivateTmp=yes\n"
            "ProtectHome=read-only\n"
            "PrivateMounts=yes\n"
            "PrivateIPC=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "DevicePolicy=strict\n"
            "DeviceAllow=/dev/null rw\n"
            "DeviceAllow=/dev/zero rw\n"
            "DeviceAllow=/dev/full rw\n"
            "DeviceAllow=/dev/random rw\n"
            "DeviceAllow=/dev/urandom rw\n"
            "DeviceAllow=char-hidraw rw\n"
            "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_SETUID CAP_SETGID\n"
            "NoNewPrivileges=yes\n"
            "RestrictSUIDSGID=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictNamespaces=yes\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "SystemCallArchitectures=native\n"
            "SystemCallFilter=~@clock @cpu-emulation @debug @module @mount @obsolete @raw-io @reboot @swap "
            "open_by_handle_at\n"
            "SystemCallErrorNumber=EPERM\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // A line break would let the path end ExecStart and start a directive of its own, so unit_text
  // returns an error instead of text.
  EXPECT_FALSE(unit_text("/tmp/evil\nExecStartPre=/bin/rm -rf /").has_value());
}

TEST(ServiceUnit, ThePackagedUnitIsTheOneInstallWrites) {
  // The packaged unit must equal, byte for byte, what install would write for
  // /usr/bin/pellmora-agent; PELLMORA_SOURCE_DIR comes from the build.
  EXPECT_EQ(read_file(fs::path(PELLMORA_SOURCE_DIR) / "packaging" / "pellmora-agent.service"),
            *unit_text("/usr/bin/pellmora-agent"));
}

TEST(ServiceUnit, ExecStartPathIsOneLiteralWord) {
  // Pairs of input path and expected ExecStart word: a blank, quote, backslash or ';' causes
  // quoting, with quote and backslash escaped by a backslash inside it; '%' and '$' are doubled
  // whether quoted or not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/pellmora-agent", "/usr/bin/pellmora-agent"},
      {"/opt/my tools/pellmora-agent", "\"/opt/my tools/pellmora-agent\""},
      {"/opt/100%/agent", "/opt/100%%/agent"},
      {"/opt/$HOME/agent", "/opt/$$HOME/agent"},
      {"/opt/a\"b\\c/agent", "\"/opt/a\\\"b\\\\c/agent\""},
      {"/opt/a;b/agent", "\"/opt/a;b/agent\""},
  };
  // Streaming `in` names the failing case in the test output.
  for (const auto& [in, out] : cases) EXPECT_EQ(exec_word(in), out) << in;
}

TEST(ServiceManagement, InstallWritesTheUnitThenReloadsAndEnables) {
  Machine m;
  ASSERT_TRUE(install(m.host()));
  EXPECT_EQ(read_file(m.unit()), *unit_text("/opt/pellmora/bin/pellmora-agent"));
  // Mode 0644: readable by all, writable only by the owner.
  EXPECT_EQ(fs::status(m.unit()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // groupadd precedes the systemctl calls; writing the unit file runs no command, so it does not
  // show up here.
  EXPECT_EQ(m.runner->calls,
            (std::vector<std::string>{GROUPADD, "systemctl daemon-reload", "systemctl enable pellmora-agent"}));

  // A second install never touches the existing registration.
  std::ofstream(m.unit(), std::ios::app) << "# edited by the administrator\n";
  const std::string edited = read_file(m.unit());
  // The group step runs again before install finds the existing file, which is why GROUPADD ends
  // the call list; --force keeps a second groupadd harmless.
  auto again = install(m.host());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().headline(), "creating the service");
  // The administrator's appended line survives: install refuses rather than overwrite.
  EXPECT_EQ(read_file(m.unit()), edited);
  EXPECT_EQ(m.runner->calls, (std::vector<std::string>{GROUPADD, "systemctl daemon-reload",
                                                       "systemctl enable pellmora-agent", GROUPADD}));
}

// groupadd fails first, so neither the unit file nor any systemctl call follows.
TEST(ServiceManagement, NoGroupNoService) {
  Machine m;
  m.runner->failing = {"groupadd"};
  auto r = install(m.host());
  ASSERT_FALSE(r);
  // Rendered as headline, command line, exit status and the command's output, joined by ": ".
  EXPECT_EQ(r.error().render(),
            "creating the administrators' group: groupadd --system --force pellmora-admin: exit status 1: Failed to "
            "groupadd");
  EXPECT_FALSE(fs::exists(m.unit()));
  EXPECT_EQ(m.runner->calls, (std::vector<std::string>{GROUPADD}));
}

// The link points at a file that does not exist, so checking the link's path would say false
// either way; the target is checked instead.
TEST(ServiceManagement, InstallDoesNotFollowALinkInThePlaceOfTheUnit) {
  Machine m;
  const fs::path target = m.dir / "elsewhere";
  fs::create_symlink(target, m.unit());
  auto r = install(m.host());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().headline(), "creating the service");
  EXPECT_FALSE(fs::exists(target));
}

// Only enable fails; daemon-reload before it succeeds.
TEST(ServiceManagement, AFailedRegistrationLeavesNoUnitBehind) {
  Machine m;
  m.runner->failing = {"systemctl enable"};
  auto r = install(m.host());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "creating the service: systemctl enable pellmora-agent: exit status 1: Failed to systemctl enable");
  // The unit file is removed after the failed enable.
  EXPECT_FALSE(fs::exists(m.unit()));
  // A daemon-reload follows the removal, making it the last call.
  EXPECT_EQ(m.runner->calls.back(), "systemctl daemon-reload");
  m.runner->failing.clear();
  // Nothing from the failed attempt blocks a fresh install.
  EXPECT_TRUE(install(m.host()));
}

TEST(ServiceManagement, TheServiceManagerOutOfReach) {
  Machine m;
  m.root = false;
  // All four operations share the signature Status(const Host&), so they fit one initializer list.
  for (auto op : {install, uninstall, start, stop}) {
    auto r = op(m.host());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().headline(), "connecting to the service manager (run elevated)");
  }
  // Without root nothing runs at all, not even groupadd.
  EXPECT_TRUE(m.runner->calls.empty());
  EXPECT_FALSE(fs::exists(m.unit()));

  m.root = true;
  // Root but systemctl cannot be spawned: reported under the same headline as a missing root.
  m.runner->cannot_start = true;
  auto r = install(m.host());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().headline(), "connecting to the service manager (run elevated)");
  EXPECT_FALSE(fs::exists(m.unit()));
}

// With no unit file anywhere, every operation but install fails before running a command.
TEST(ServiceManagement, StartStopAndUninstall) {
  Machine m;
  for (auto op : {uninstall, start, stop}) {
    auto r = op(m.host());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().headline(), "opening the service");
  }
  EXPECT_TRUE(m.runner->calls.empty());

  ASSERT_TRUE(install(m.host()));
  // Cleared so only the calls of start, stop and uninstall are compared.
  m.runner->calls.clear();
  ASSERT_TRUE(start(m.host()));
  ASSERT_TRUE(stop(m.host()));
  // The service is not running: its stop fails, and the removal goes on.
  m.runner->failing = {"systemctl stop"};
  ASSERT_TRUE(uninstall(m.host()));
  EXPECT_FALSE(fs::exists(m.unit()));
  // uninstall's own stop matches the failing prefix yet the remaining steps run; start and stop
  // both pass --no-block and return without waiting.
  EXPECT_EQ(m.runner->calls, (std::vector<std::string>{
                                 "systemctl start --no-block pellmora-agent",
                                 "systemctl stop --no-block pellmora-agent",
                                 "systemctl stop --no-block pellmora-agent",
                                 "systemctl disable pellmora-agent",
                                 "systemctl daemon-reload",
                             }));

  ASSERT_TRUE(install(m.host()));
  m.runner->failing = {"systemctl start"};
  auto r = start(m.host());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().headline(), "starting the service");
  // disable comes before removing the file, so its failure leaves the unit in place.
  m.runner->failing = {"systemctl disable"};
  r = uninstall(m.host());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().headline(), "deleting the service");
  EXPECT_TRUE(fs::exists(m.unit()));
}

// A unit in the package directory: start and stop use it, while install and uninstall refuse
// without touching it.
TEST(ServiceManagement, TheUnitOfThePackageIsStartedAndStoppedButLeftToThePackage) {
  Machine m;
  pellmora::testing::write_file(m.package_home.path() / "pellmora-agent.service",
                                *unit_text("/usr/bin/pellmora-agent"));
  ASSERT_TRUE(start(m.host()));
  ASSERT_TRUE(stop(m.host()));
  auto r = install(m.host());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "creating the service: the pellmora package has installed the service already: " +
                                    (m.package_home.path() / "pellmora-agent.service").string());
  // Nothing is written to the administrator's unit directory.
  EXPECT_FALSE(fs::exists(m.unit()));
  r = uninstall(m.host());
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().render(),
      "deleting the service: the service belongs to the pellmora package: remove the package (apt remove pellmora)");
  EXPECT_TRUE(fs::exists(m.package_home.path() / "pellmora-agent.service"));
  // Only start and stop reached the runner; install refused before groupadd, so the package check
  // precedes the group step.
  EXPECT_EQ(m.runner->calls, (std::vector<std::string>{
                                 "systemctl start --no-block pellmora-agent",
                                 "systemctl stop --no-block pellmora-agent",
                             }));
}

// A datagram socket standing in for systemd's notify socket.
class NotifyListener {
 public:
  // Binds a datagram socket, the kind sd_notify messages are sent on.
  explicit NotifyListener(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The pid keeps concurrent test processes apart, and the suffix keeps the two kinds apart.
    const std::string name = "pellmora-notify-" + std::to_string(::getpid()) + (abstract ? "-a" : "-p");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (abstract) {
      // sun_path[0] stays zero from `addr{}`, which puts the name in the abstract namespace; "@"
      // is how NOTIFY_SOCKET writes that zero.
      address_ = "@" + name;
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
    } else {
      // Path socket under gtest's temp dir; a leftover file from an earlier run would make bind
      // fail, hence the unlink.
      address_ = ::testing::TempDir() + name;
      ::unlink(address_.c_str());
      std::memcpy(addr.sun_path, address_.data(), address_.size());
    }
    // address_ is one byte longer than name in the abstract case, matching the leading zero byte,
    // so the length covers exactly the name with no trailing zero; abstract names are compared by
    // that length.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    // EXPECT, not ASSERT, because a constructor cannot return from the test.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  ~NotifyListener() {
    ::close(fd_);
    // Only a path socket leaves a file behind; abstract addresses start with '@'.
    if (address_[0] == '/') ::unlink(address_.c_str());
  }
  const std::string& address() const { return address_; }
  // What has arrived so far, without waiting.
  std::vector<std::string> pending() const {
    std::vector<std::string> got;
    char buf[256];
    // recv returns -1 once the queue is empty, which ends the loop; datagrams over 256 bytes would
    // be cut.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
      got.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Blocks until a datagram arrives.
  std::string receive() const {
    char buf[256];
    // Waits with no timeout: a datagram that never comes hangs the test.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("<recv failed>") : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  std::string address_;
};

TEST(ServiceNotify, ReadyReachesPathAndAbstractSockets) {
  // A fresh Machine and listener per kind, so each run sees only its own address.
  for (bool abstract : {false, true}) {
    NotifyListener listener(abstract);
    Machine m;
    m.env["NOTIFY_SOCKET"] = listener.address();
    ASSERT_TRUE(notify(m.host().env, "READY=1")) << listener.address();
    EXPECT_EQ(listener.receive(), "READY=1");
  }
  Machine m;
  // No NOTIFY_SOCKET: notify succeeds and sends nothing.
  EXPECT_TRUE(notify(m.host().env, "READY=1"));  // no socket: nothing to tell
  m.env["NOTIFY_SOCKET"] = "relative/path";
  // Neither '/' nor '@' begins it, so the address is refused.
  EXPECT_FALSE(notify(m.host().env, "READY=1"));
}

// Matches AgentRun's signature, so it can be passed to run_dispatcher directly; it reports ready,
// then holds until the token is cancelled.
asio::awaitable<pellmora::Status> until_cancelled(config::AgentConfig, fs::path, pellmora::async::CancellationToken t,
                                                  Pools, Ready ready) {
  ready();
  co_await t.cancelled();
  co_return pellmora::Status{};
}

// The agent's own work stays on the thread that runs it; blocking work goes to
// the pool the runtime hands over and comes back to that thread.
TEST(ServiceRun, TheAgentRunsOnTheCallingThreadAndBlockingWorkOnThePool) {
  Machine m;
  // INVOCATION_ID alone lets run_dispatcher accept the process as started by systemd; with no
  // NOTIFY_SOCKET, ready has nowhere to go.
  m.env["INVOCATION_ID"] = "0123";
  const auto caller = std::this_thread::get_id();
  std::thread::id agent_thread, pool_thread, resumed_on;
  std::thread::id protection_thread;
  const AgentRun agent = [&](config::AgentConfig, fs::path, pellmora::async::CancellationToken, Pools pools,
                             Ready) -> asio::awaitable<pellmora::Status> {
    agent_thread = std::this_thread::get_id();
    // The co_await resumes on the agent's thread, which resumed_on checks below.
    auto job = pellmora::async::run_blocking(pools.blocking, [] { return std::this_thread::get_id(); });
    pool_thread = co_await std::move(job);
    auto guarded = pellmora::async::run_blocking(pools.protection, [] { return std::this_thread::get_id(); });
    protection_thread = co_await std::move(guarded);
    resumed_on = std::this_thread::get_id();
    co_return pellmora::Status{};
  };
  auto r = run_dispatcher(config::AgentConfig::defaults(), "/x/config.json", m.host(), agent);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(agent_thread, caller);
  EXPECT_EQ(resumed_on, caller);
  // Different from the caller and not a default id, so the job did run, and on another thread.
  EXPECT_NE(pool_thread, caller);
  EXPECT_NE(pool_thread, std::thread::id{});
  EXPECT_NE(protection_thread, caller);
  EXPECT_NE(protection_thread, std::thread::id{});
}

// Neither INVOCATION_ID nor NOTIFY_SOCKET is set, so run_dispatcher refuses before calling the
// agent.
TEST(ServiceRun, OnlyUnderSystemd) {
  Machine m;
  bool ran = false;
  const AgentRun agent = [&ran](config::AgentConfig c, fs::path p, pellmora::async::CancellationToken t, Pools pools,
                                Ready ready) {
    ran = true;
    return until_cancelled(std::move(c), std::move(p), std::move(t), std::move(pools), std::move(ready));
  };
  auto r = run_dispatcher(config::AgentConfig::defaults(), "/x/config.json", m.host(), agent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().headline(),
            "starting the systemd dispatcher (this command is invoked by the systemd service; use `pellmora-agent run` "
            "to run interactively)");
  EXPECT_FALSE(ran);
}

TEST(ServiceRun, ReadyThenStopOnSigterm) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a signal handler only at its next safe point; a
  // SIGTERM that lands just before the agent's thread parks in epoll_wait then
  // waits for another signal. The AddressSanitizer run covers this test, and
  // the load test stops the real agent built with ThreadSanitizer by signal.
  GTEST_SKIP() << "signal timing under ThreadSanitizer";
#endif
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  NotifyListener listener(true);
  Machine m;
  // NOTIFY_SOCKET alone is enough for run_dispatcher to run.
  m.env["NOTIFY_SOCKET"] = listener.address();
  // The stopper blocks SIGTERM itself, so the signal it sends goes to the
  // thread that runs the agent, never to the stopper parked in its receive.
  std::optional<std::thread> stopper;
  {
    // A new thread inherits the creating thread's signal mask, so the stopper is created inside
    // this scope.
    const pellmora::async::StopSignalsBlocked quiet;
    stopper.emplace([&listener] {
      // READY=1 comes first, so the signal arrives only after the agent has reported ready.
      EXPECT_EQ(listener.receive(), "READY=1");
      ::kill(::getpid(), SIGTERM);
      // The dispatcher reports STOPPING=1 on the signal before the agent finishes.
      EXPECT_EQ(listener.receive(), "STOPPING=1");
    });
  }
  auto r = run_dispatcher(config::AgentConfig::defaults(), "/x/config.json", m.host(), until_cancelled);
  // Joined after run_dispatcher returns, once the stopper has seen STOPPING=1.
  stopper->join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(sink->count("systemd requested stop/shutdown; cancelling run loop"), 1u);
}

TEST(ServiceRun, AFailedAgentEndsWithStatusOne) {
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  Machine m;
  // Treated as started by systemd, with no notify socket.
  m.env["INVOCATION_ID"] = "0123";
  const AgentRun failing = [](config::AgentConfig, fs::path, pellmora::async::CancellationToken, Pools,
                              Ready) -> asio::awaitable<pellmora::Status> {
    co_return pellmora::fail("no SNMP target is configured");
  };
  auto r = run_dispatcher(config::AgentConfig::defaults(), "/x/config.json", m.host(), failing);
  ASSERT_TRUE(r);
  // A failed Status from the agent becomes EXIT_AGENT_FAILED, not an error Result.
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(sink->count("service run loop exited with error"), 1u);
}

// systemctl start returns at READY=1: before the agent has built its source it
// would report a machine protected that is not.
TEST(ServiceRun, ReadyOnlyWhenTheAgentSaysItProtectsAndOnce) {
  NotifyListener listener(true);
  Machine m;
  m.env["NOTIFY_SOCKET"] = listener.address();
  std::vector<std::string> before_ready;
  const AgentRun agent = [&](config::AgentConfig, fs::path, pellmora::async::CancellationToken, Pools,
                             Ready ready) -> asio::awaitable<pellmora::Status> {
    // Read while the agent runs but before it calls ready: run_dispatcher must not send READY=1 on
    // its own.
    before_ready = listener.pending();
    ready();
    ready();  // a source built again after a change
    co_return pellmora::Status{};
  };
  auto r = run_dispatcher(config::AgentConfig::defaults(), "/x/config.json", m.host(), agent);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(before_ready, std::vector<std::string>{});
  // Two ready() calls give one datagram.
  EXPECT_EQ(listener.pending(), std::vector<std::string>{"READY=1"});
}

TEST(ServiceRun, AnAgentThatCannotReportReadyIsStopped) {
  Machine m;
  // The directory does not exist, so sending ready fails.
  m.env["NOTIFY_SOCKET"] = "/nonexistent/notify.sock";
  bool stopped = false;
  const AgentRun agent = [&](config::AgentConfig, fs::path, pellmora::async::CancellationToken t, Pools,
                             Ready ready) -> asio::awaitable<pellmora::Status> {
    ready();
    co_await t.cancelled();
    stopped = true;
    co_return pellmora::Status{};
  };
  auto r = run_dispatcher(config::AgentConfig::defaults(), "/x/config.json", m.host(), agent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().headline(), "reporting the service as running");
  // The failed report cancels the agent's token: the agent finished its own run instead of being
  // left behind.
  EXPECT_TRUE(stopped);
}

// A configuration the agent cannot run ends with EX_CONFIG before ready, so
// `systemctl start` fails and the unit does not restart into the same fault.
TEST(ServiceRun, AnUnrunnableConfigurationEndsWithStatus78AndNeverReady) {
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  NotifyListener listener(true);
  Machine m;
  m.env["NOTIFY_SOCKET"] = listener.address();
  config::AgentConfig config = config::AgentConfig::defaults();
  // The default configuration with an SNMP source has no target, which runnable() refuses.
  config.source = config::SourceKind::Snmp;
  bool ran = false;
  const AgentRun agent = [&ran](config::AgentConfig c, fs::path p, pellmora::async::CancellationToken t, Pools pools,
                                Ready ready) {
    ran = true;
    return until_cancelled(std::move(c), std::move(p), std::move(t), std::move(pools), std::move(ready));
  };
  auto r = run_dispatcher(config, "/x/config.json", m.host(), agent);
  ASSERT_TRUE(r);
  // EXIT_CONFIG is returned as a value, with the agent never called and no READY=1 sent.
  EXPECT_EQ(*r, 78);
  EXPECT_FALSE(ran);
  EXPECT_EQ(listener.pending(), std::vector<std::string>{});
  EXPECT_EQ(sink->count("the configuration cannot be run; the service stays stopped until it is changed"), 1u);
  // The packaged unit must carry the matching RestartPreventExitStatus= line, or systemd would
  // restart into the same refusal.
  EXPECT_NE(read_file(fs::path(PELLMORA_SOURCE_DIR) / "packaging" / "pellmora-agent.service")
                .find("\nRestartPreventExitStatus=78\n"),
            std::string::npos);
}

}  // namespace
}  // namespace pellmora_agent::service
