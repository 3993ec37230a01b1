// pellmora-agent as a systemd service: the unit file and its registration
// (install, uninstall, start, stop through systemctl), and `service run`, the
// process systemd starts, which reports ready on the notify socket and runs
// the agent until SIGTERM. Ready is reported once the agent has read its
// configuration and built its source, so `systemctl start` returns only when
// the machine is protected, and fails when it cannot be.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <config/config.hpp>
#include <pellmora/async/fwd.hpp>
#include <pellmora/error.hpp>
#include <platform/command_runner.hpp>
#include "runtime.hpp"

namespace pellmora_agent::service {

inline constexpr std::string_view SERVICE_NAME = "pellmora-agent";
inline constexpr std::string_view UNIT_NAME = "pellmora-agent.service";
inline constexpr std::string_view DISPLAY_NAME = "Pellmora Agent";
inline constexpr std::string_view DESCRIPTION =
    "Monitors UPS devices and reports power telemetry to the monitoring cloud.";
inline constexpr std::string_view DEFAULT_UNIT_DIR = "/etc/systemd/system";
// The Debian package's unit (start and stop use it; install and uninstall
// leave it to the package).
inline constexpr std::string_view PACKAGE_UNIT_DIR = "/lib/systemd/system";

// Error lines of the steps, as users see them after "Error: ".
inline constexpr std::string_view CONNECTING = "connecting to the service manager (run elevated)";
inline constexpr std::string_view RESOLVING_EXE = "resolving current executable path";
inline constexpr std::string_view CREATING = "creating the service";
inline constexpr std::string_view CREATING_GROUP = "creating the administrators' group";
inline constexpr std::string_view OPENING = "opening the service";
inline constexpr std::string_view STARTING = "starting the service";
inline constexpr std::string_view STOPPING = "stopping the service";
inline constexpr std::string_view DELETING = "deleting the service";
inline constexpr std::string_view DISPATCHER =
    "starting the systemd dispatcher (this command is invoked by the systemd service; use `pellmora-agent run` to "
    "run interactively)";

// Exit statuses of `service run`, which systemd records.
inline constexpr int EXIT_AGENT_FAILED = 1;
inline constexpr int EXIT_NO_RUNTIME = 2;
// A configuration the agent cannot run (EX_CONFIG of sysexits.h): the unit
// does not restart on it (RestartPreventExitStatus=), since a restart reads
// the same file and fails the same way.
inline constexpr int EXIT_CONFIG = 78;

// What the service layer needs of the machine, replaceable in tests.
struct Host {
  std::shared_ptr<platform::CommandRunner> runner;  // runs systemctl and groupadd
  config::EnvLookup env;                            // PELLMORA_UNIT_DIR, INVOCATION_ID, NOTIFY_SOCKET
  std::function<bool()> is_root;
  std::function<pellmora::Result<std::filesystem::path>()> executable;  // this program's absolute path
};
Host real_host();

// The registration: the program's absolute path and the unit file's place.
struct ServiceInfo {
  std::filesystem::path executable;
  std::filesystem::path unit_path;
};
pellmora::Result<ServiceInfo> service_info(const Host& host);

// The unit file for `executable`; fails for a path that a unit file cannot
// carry (a line break in it).
pellmora::Result<std::string> unit_text(const std::filesystem::path& executable);
// One ExecStart word: `%` and `$` doubled, quoted when it holds blanks, quotes
// or backslashes, so systemd runs exactly this path.
std::string exec_word(std::string_view word);

// Makes the administrators' group (platform::ADMIN_GROUP; one already there is
// kept), writes the unit file (never over an existing one), then daemon-reload
// and enable. A failed reload or enable removes the file again: a failed
// install leaves no half-registered service behind. The group stays: the
// package owns it too, and its members would be lost with it.
pellmora::Status install(const Host& host);
// Stop (its result ignored), disable, remove the unit file, daemon-reload.
pellmora::Status uninstall(const Host& host);
// Ask systemd to start or stop the service without waiting for it.
pellmora::Status start(const Host& host);
pellmora::Status stop(const Host& host);

// Sends one sd_notify datagram (for example "READY=1") to NOTIFY_SOCKET: a
// path, or an abstract socket written with a leading '@'. Without the
// variable it does nothing.
pellmora::Status notify(const config::EnvLookup& env, std::string_view state);

// Whether the agent can run with `config` at all; the error says what to
// change. Today that is an SNMP source with no usable target.
pellmora::Status runnable(const config::AgentConfig& config);

// What the agent calls once it protects the machine: its configuration read
// and its first source built (or, with an unreadable identity, once it serves
// the pipe). Calling it again does nothing.
using Ready = std::function<void()>;

// `service run`: valid only in a process systemd started. Runs the agent on a
// runtime of its own until SIGTERM or SIGINT, and returns the exit status for
// systemd: 0, EXIT_AGENT_FAILED, EXIT_NO_RUNTIME, or EXIT_CONFIG (without
// running the agent) when runnable() refuses the configuration. Fails when
// systemd did not start this process or ready cannot be sent (the agent is
// stopped then). The agent gets the runtime's pools for blocking work and the
// ready report as its last arguments.
using AgentRun = std::function<asio::awaitable<pellmora::Status>(config::AgentConfig, std::filesystem::path,
                                                                 pellmora::async::CancellationToken, Pools, Ready)>;
pellmora::Result<int> run_dispatcher(config::AgentConfig config, std::filesystem::path config_path, const Host& host,
                                     const AgentRun& agent);

}  // namespace pellmora_agent::service
