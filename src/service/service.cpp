#include "service.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include <pellmora/async/cancellation.hpp>
#include <pellmora/log.hpp>
#include <platform/accounts.hpp>
#include <platform/capabilities.hpp>
#include "log_target.hpp"
#include "runtime.hpp"

namespace pellmora_agent::service {

namespace {

std::string env_or(const config::EnvLookup& env, std::string_view name, std::string fallback) {
  auto v = env(name);
  if (!v || v->empty()) return fallback;
  return *v;
}

std::filesystem::path unit_dir(const Host& host) {
  return env_or(host.env, "PELLMORA_UNIT_DIR", std::string(DEFAULT_UNIT_DIR));
}

// Where the Debian package puts its unit; PELLMORA_PACKAGE_UNIT_DIR names
// another folder (tests).
std::filesystem::path package_unit(const Host& host) {
  return std::filesystem::path(env_or(host.env, "PELLMORA_PACKAGE_UNIT_DIR", std::string(PACKAGE_UNIT_DIR))) /
         std::string(UNIT_NAME);
}

bool present(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The service manager is reachable for this process: systemd acts only on
// root's requests for system units.
pellmora::Status connect(const Host& host) {
  if (!host.is_root()) {
    return std::unexpected(pellmora::Error("managing system services needs root (for example with sudo)")
                               .context(std::string(CONNECTING)));
  }
  return {};
}

// Runs `systemctl args...`; a program that cannot run is the manager being
// unreachable, a non-zero status is the failure of `step`.
pellmora::Status systemctl(const Host& host, std::vector<std::string> args, std::string_view step) {
  args.insert(args.begin(), "systemctl");
  auto outcome = host.runner->run(args);
  if (!outcome) return std::unexpected(std::move(outcome.error()).context(std::string(CONNECTING)));
  if (!outcome->success()) {
    std::string command = fmt::format("{}", fmt::join(args, " "));
    return std::unexpected(
        pellmora::Error(fmt::format("{}: {}", command, outcome->describe())).context(std::string(step)));
  }
  return {};
}

pellmora::Status unit_exists(const std::filesystem::path& unit_path) {
  struct stat st{};
  if (::lstat(unit_path.c_str(), &st) != 0) {
    const int err = errno;
    return std::unexpected(pellmora::Error(fmt::format("{}: {}", unit_path.string(), std::strerror(err)), err)
                               .context(std::string(OPENING)));
  }
  return {};
}

// Creates the file only when nothing of that name exists (no link followed),
// world-readable like every unit file, and removes it again when it could not
// be written whole.
pellmora::Status create_exclusive(const std::filesystem::path& path, std::string_view text) {
  const auto failed = [&path](std::string_view what, int err) {
    return std::unexpected(pellmora::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)), err)
                               .context(std::string(CREATING)));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return failed("create", errno);
  int err = 0;
  if (::fchmod(fd, 0644) != 0) err = errno;
  std::size_t done = 0;
  while (err == 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return failed("write", err);
  }
  return {};
}

pellmora::Result<std::filesystem::path> self_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(pellmora::Error(ec.message(), ec.value()).context(std::string(RESOLVING_EXE)));
  return path;
}

}  // namespace

Host real_host() {
  return Host{
      .runner = platform::process_runner(),
      .env = config::process_env(),
      .is_root = [] { return ::geteuid() == 0; },
      .executable = self_executable,
  };
}

pellmora::Result<ServiceInfo> service_info(const Host& host) {
  PELLMORA_TRY(exe, host.executable());
  if (!exe.is_absolute()) {
    return std::unexpected(
        pellmora::Error(fmt::format("not an absolute path: {}", exe.string())).context(std::string(RESOLVING_EXE)));
  }
  return ServiceInfo{std::move(exe), unit_dir(host) / std::string(UNIT_NAME)};
}

std::string exec_word(std::string_view word) {
  std::string escaped;
  bool quote = false;
  for (const char c : word) {
    switch (c) {
      case '%': escaped += "%%"; break;  // specifier
      case '$': escaped += "$$"; break;  // environment variable
      case '\\':
      case '"':
        escaped += '\\';
        escaped += c;
        quote = true;
        break;
      case ' ':
      case '\t':
      case '\'':
      case ';':
        escaped += c;
        quote = true;
        break;
      default: escaped += c;
    }
  }
  return quote ? fmt::format("\"{}\"", escaped) : escaped;
}

pellmora::Result<std::string> unit_text(const std::filesystem::path& executable) {
  const std::string exe = executable.string();
  if (exe.find_first_of("\n\r") != std::string::npos) {
    return pellmora::fail(
        fmt::format("the program's path holds a line break, which a unit file cannot carry: {}", exe));
  }
  // The sandbox leaves what the agent does working and nothing more. It
  // writes only its data folder and its socket's folder (the rest of the file
  // system is read-only, the home folders and /dev too, /tmp its own). It
  // opens hidraw devices and no other hardware: the device list names hidraw
  // by its driver's name (systemd looks its major number up when the unit
  // starts, so the package loads hid at boot, before the service), and the
  // strict policy opens nothing but the list, so the console's screen
  // (/dev/vcsa*), memory, disks, other sessions' terminals (/dev/pts/*,
  // /dev/ptmx, which the closed policy leaves open) and every other device
  // stay closed. The list names the pseudo devices the agent and the programs
  // it runs (systemctl, systemd-run, a tray) may open: /dev/null, /dev/zero,
  // /dev/full and the random sources; none of them uses a terminal, as
  // nothing the unit starts has one. A read-only mount keeps no one from
  // writing to a device node, it only keeps files from being made in /dev,
  // /dev/shm and /dev/mqueue. Its message queues and shared memory are its own. It asks systemd over D-Bus
  // for the power-off, the update's transient unit (where dpkg runs, outside
  // this sandbox) and the tray's relaunch in a user's manager, so it needs
  // neither reboot() nor mounts. Its capabilities, the ones every process of
  // this program keeps (platform/capabilities.hpp): the socket's group
  // (CHOWN); hidraw nodes and users' runtime folders whatever their owner
  // (DAC_OVERRIDE); a tray started as its user where no user manager answers
  // (SETUID, SETGID). It has none that reaches into another process (running
  // trays are found by the names and owners /proc shows everyone), and no
  // opening of files by handle, which would reach any file of a file system
  // through the one writable mount of it. Nothing it runs is set-uid. A system
  // call the filter refuses fails with EPERM rather than ending the agent.
  // /run is named read-only on its own: systemd 252 leaves it writable under
  // ProtectSystem=strict once ProtectKernelTunables= or ProtectControlGroups=
  // is set (scripts/dev systemd-check probes it).
  return fmt::format(
      "# {description}\n"
      "[Unit]\n"
      "Description={display}\n"
      "Documentation=man:pellmora-agent(8)\n"
      "Wants=network-online.target\n"
      "After=network-online.target systemd-logind.service\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={exe} service run\n"
      "Restart=on-failure\n"
      "RestartSec=5s\n"
      "RestartPreventExitStatus={config_status}\n"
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
      "CapabilityBoundingSet={capabilities}\n"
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
      "WantedBy=multi-user.target\n",
      fmt::arg("description", DESCRIPTION), fmt::arg("display", DISPLAY_NAME), fmt::arg("exe", exec_word(exe)),
      fmt::arg("config_status", EXIT_CONFIG), fmt::arg("capabilities", platform::capabilities::unit_list()));
}

pellmora::Status install(const Host& host) {
  PELLMORA_CHECK(connect(host));
  // A second unit in /etc would hide the package's and outlive its removal.
  if (const auto packaged = package_unit(host); present(packaged)) {
    return std::unexpected(
        pellmora::Error(fmt::format("the pellmora package has installed the service already: {}", packaged.string()))
            .context(std::string(CREATING)));
  }
  PELLMORA_TRY(info, service_info(host));
  if (auto group = platform::create_admin_group(*host.runner); !group) {
    return std::unexpected(std::move(group.error()).context(std::string(CREATING_GROUP)));
  }
  auto text = unit_text(info.executable);
  if (!text) return std::unexpected(std::move(text.error()).context(std::string(CREATING)));
  PELLMORA_CHECK(create_exclusive(info.unit_path, *text));
  const std::string name(SERVICE_NAME);
  auto registered = systemctl(host, {"daemon-reload"}, CREATING);
  if (registered) registered = systemctl(host, {"enable", name}, CREATING);
  if (!registered) {
    // Nothing half-made stays behind: a failed install can simply be repeated.
    ::unlink(info.unit_path.c_str());
    (void)systemctl(host, {"daemon-reload"}, CREATING);
    return registered;
  }
  return {};
}

pellmora::Status uninstall(const Host& host) {
  PELLMORA_CHECK(connect(host));
  const auto unit_path = unit_dir(host) / std::string(UNIT_NAME);
  if (!present(unit_path) && present(package_unit(host))) {
    return std::unexpected(
        pellmora::Error("the service belongs to the pellmora package: remove the package (apt remove pellmora)")
            .context(std::string(DELETING)));
  }
  PELLMORA_CHECK(unit_exists(unit_path));
  const std::string name(SERVICE_NAME);
  // A service that is not running cannot be stopped; that is no reason to keep it.
  (void)systemctl(host, {"stop", "--no-block", name}, STOPPING);
  PELLMORA_CHECK(systemctl(host, {"disable", name}, DELETING));
  if (::unlink(unit_path.c_str()) != 0) {
    const int err = errno;
    return std::unexpected(pellmora::Error(fmt::format("remove {}: {}", unit_path.string(), std::strerror(err)), err)
                               .context(std::string(DELETING)));
  }
  return systemctl(host, {"daemon-reload"}, DELETING);
}

// The unit `service install` wrote, or the package's.
pellmora::Status any_unit_exists(const Host& host) {
  if (present(package_unit(host))) return {};
  return unit_exists(unit_dir(host) / std::string(UNIT_NAME));
}

pellmora::Status start(const Host& host) {
  PELLMORA_CHECK(connect(host));
  PELLMORA_CHECK(any_unit_exists(host));
  return systemctl(host, {"start", "--no-block", std::string(SERVICE_NAME)}, STARTING);
}

pellmora::Status stop(const Host& host) {
  PELLMORA_CHECK(connect(host));
  PELLMORA_CHECK(any_unit_exists(host));
  return systemctl(host, {"stop", "--no-block", std::string(SERVICE_NAME)}, STOPPING);
}

pellmora::Status notify(const config::EnvLookup& env, std::string_view state) {
  const auto where = env("NOTIFY_SOCKET");
  if (!where || where->empty()) return {};
  const std::string& path = *where;
  if (path[0] != '/' && path[0] != '@')
    return pellmora::fail(fmt::format("NOTIFY_SOCKET is not a socket path: {}", path));

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() > sizeof(addr.sun_path)) return pellmora::fail(fmt::format("NOTIFY_SOCKET is too long: {}", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  // '@' names the abstract namespace, whose addresses start with a zero byte.
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return pellmora::fail_errno("notify socket", errno);
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  const int err = errno;
  ::close(fd);
  if (sent < 0) return pellmora::fail_errno(fmt::format("sending {} to {}", state, path), err);
  if (static_cast<std::size_t>(sent) != state.size())
    return pellmora::fail(fmt::format("sending {} to {}: short write", state, path));
  return {};
}

pellmora::Status runnable(const config::AgentConfig& config) {
  if (config.source == config::SourceKind::Snmp) {
    if (auto valid = config.snmp.validate(); !valid) {
      return std::unexpected(std::move(valid.error()).context("invalid SNMP config"));
    }
  }
  return {};
}

pellmora::Result<int> run_dispatcher(config::AgentConfig config, std::filesystem::path config_path, const Host& host,
                                     const AgentRun& agent) {
  const bool under_systemd =
      !env_or(host.env, "INVOCATION_ID", "").empty() || !env_or(host.env, "NOTIFY_SOCKET", "").empty();
  if (!under_systemd) {
    return std::unexpected(
        pellmora::Error("neither INVOCATION_ID nor NOTIFY_SOCKET is set: systemd did not start this process")
            .context(std::string(DISPATCHER)));
  }

  if (auto usable = runnable(config); !usable) {
    pellmora::log::error(LOG_TARGET, "the configuration cannot be run; the service stays stopped until it is changed",
                         {{"error", usable.error().render()}});
    return EXIT_CONFIG;
  }

  auto runtime = Runtime::create();
  if (!runtime) {
    pellmora::log::error(LOG_TARGET, "could not build the asynchronous runtime for the service",
                         {{"error", runtime.error().render()}});
    return EXIT_NO_RUNTIME;
  }

  // The stop signal is watched before ready is reported, so that a stop that
  // follows ready at once is a clean stop and not the default death by SIGTERM.
  const pellmora::async::CancellationToken token;
  (*runtime)->stop_on_signals(token, [&host](int) {
    pellmora::log::info(LOG_TARGET, "systemd requested stop/shutdown; cancelling run loop");
    // Tells systemd the stop has begun; it waits for the exit either way.
    if (auto sent = notify(host.env, "STOPPING=1"); !sent) {
      pellmora::log::warn(LOG_TARGET, "could not tell systemd the service is stopping",
                          {{"error", sent.error().render()}});
    }
  });

  // Called on the agent's thread; systemd would stop an agent it never heard
  // from anyway, so one that cannot say it is ready stops at once.
  bool ready_sent = false;
  std::optional<pellmora::Error> not_ready;
  const Ready ready = [&] {
    if (ready_sent) return;
    ready_sent = true;
    if (auto sent = notify(host.env, "READY=1"); !sent) {
      pellmora::log::error(LOG_TARGET, "service_main failed", {{"error", sent.error().render()}});
      not_ready = std::move(sent.error());
      token.cancel();
    }
  };

  auto ran = (*runtime)->block_on(
      [&]() { return agent(std::move(config), std::move(config_path), token, (*runtime)->pools(), ready); });
  runtime->reset();
  if (not_ready) return std::unexpected(std::move(*not_ready).context("reporting the service as running"));
  if (!ran) {
    pellmora::log::error(LOG_TARGET, "service run loop exited with error", {{"error", ran.error().render()}});
    return EXIT_AGENT_FAILED;
  }
  return 0;
}

}  // namespace pellmora_agent::service
