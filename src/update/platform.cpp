#include "platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <pellmora/async/blocking.hpp>
#include <pellmora/async/pool.hpp>
#include <pellmora/log.hpp>
#include <pellmora_ipc/status_flags.hpp>
#include "log_target.hpp"

namespace pellmora_agent::update::platform {
namespace {

using pellmora_ipc::shutdown::ShutdownPhase;
using Started = std::expected<void, NotStarted>;

std::unexpected<NotStarted> failed(std::string reason) {
  return std::unexpected(NotStarted::failed(std::move(reason)));
}
std::unexpected<NotStarted> stopped() { return std::unexpected(NotStarted{NotStarted::Why::Stopped, {}}); }

bool same_digest(std::string_view computed, std::string_view signed_digest) {
  return std::equal(computed.begin(), computed.end(), signed_digest.begin(), signed_digest.end(),
                    [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

// On the pool: the package streamed into its file and checked. Whatever
// fails, no package file of this version is left behind.
Started fetch_package(const std::filesystem::path& data_dir, const UpdateRequest& request,
                      const download::Limits& limits, const pellmora::async::CancellationToken& stop) {
  auto dir = debian::open_updates_dir(data_dir);
  if (!dir) return failed("cannot create the updates folder: " + dir.error().render());
  const std::string name = debian::package_name(request.version);
  auto file = debian::create_file(dir->get(), name);
  if (!file) return failed("cannot save the package: " + file.error().render());
  const auto discard = [&] { ::unlinkat(dir->get(), name.c_str(), 0); };

  auto digest = download::fetch_into(request.msi_url, file->get(), limits, [&stop] { return stop.is_cancelled(); });
  if (!digest) {
    discard();
    if (digest.error().stopped) return stopped();
    return failed("download failed: " + digest.error().text);
  }
  if (!same_digest(*digest, request.msi_sha256)) {
    discard();
    return failed("downloaded package hash " + *digest + " does not match the signed " + request.msi_sha256);
  }
  if (::fsync(file->get()) != 0 || file->close() != 0) {
    const int error = errno;
    discard();
    return failed("cannot save the package: " + std::string(std::strerror(error)));
  }
  return {};
}

// On the pool: the installer command started, its output going to the log.
pellmora::Result<pid_t> launch(debian::InstallerHost& host, const std::filesystem::path& data_dir,
                               const std::string& version) {
  PELLMORA_TRY(dir, debian::open_updates_dir(data_dir));
  // A status left by an earlier run of this version must not speak for this one.
  ::unlinkat(dir.get(), debian::exit_path(data_dir, version).filename().c_str(), 0);
  PELLMORA_TRY(log, debian::open_log(dir.get(), debian::log_path(data_dir, version).filename().string()));
  return host.spawn(debian::installer_argv(data_dir, version, host.under_systemd()), log.get());
}

// The wait for the installer, on a thread of its own that is never joined:
// an installer may run for minutes or hang, and a pool thread held by it
// would be missing to the work that protects the machine, and would hold up
// the agent's stop (a pool is joined when the agent ends).
void watch_installer(std::shared_ptr<debian::InstallerHost> host, std::shared_ptr<debian::ExitRecord> record, pid_t pid,
                     std::string command_id, std::string version) {
  auto wait = [host = std::move(host), record = std::move(record), pid, command_id = std::move(command_id),
               version = std::move(version)] {
    const auto code = host->wait(pid);
    pellmora::log::warn(LOG_TARGET, "dpkg exited and this agent is still running",
                        {{"version", version}, {"code", code ? std::to_string(*code) : std::string("none")}});
    record->record({command_id, version, code});
  };
  try {
    // Stop signals go to the agent's thread, never to this one.
    const pellmora::async::StopSignalsBlocked quiet;
    std::thread(std::move(wait)).detach();
  } catch (const std::system_error& e) {
    // dpkg runs and the record is written: the agent that runs after it
    // acknowledges the update; only this process never learns how it ended.
    pellmora::log::error(LOG_TARGET, "could not start the wait for dpkg; the next agent will acknowledge the update",
                         {{"version", version}, {"error", e.what()}});
  }
}

std::filesystem::path made_absolute(std::filesystem::path dir) {
  std::error_code ec;
  auto full = std::filesystem::absolute(dir, ec);
  return ec ? dir : full;
}

}  // namespace

std::optional<std::string> blocker_reason(const std::vector<pellmora_ipc::payload::DeviceView>& devices,
                                          const NoticeRead& notice) {
  const bool on_battery = std::any_of(devices.begin(), devices.end(), [](const auto& d) {
    return d.state && (d.state->status_flags & pellmora_ipc::payload::flags::ON_BATTERY) != 0;
  });
  if (on_battery) return "a UPS is on battery";
  if (!notice) return "shutdown state unavailable";
  if (*notice && ((*notice)->phase == ShutdownPhase::Counting || (*notice)->phase == ShutdownPhase::Deferred)) {
    return "a shutdown is in progress";
  }
  return std::nullopt;
}

PlatformUpdater::PlatformUpdater(std::filesystem::path data_dir, std::shared_ptr<StateReader> state,
                                 UpdaterOptions options)
    : data_dir_(made_absolute(std::move(data_dir))),
      state_(std::move(state)),
      options_(std::move(options)),
      exit_record_(debian::exit_record_of(data_dir_)) {}

asio::any_io_executor PlatformUpdater::pool() const {
  return options_.pool ? options_.pool : pellmora::async::blocking_pool().get_executor();
}

asio::awaitable<std::optional<std::string>> PlatformUpdater::blocker() {
  if (!state_) co_return std::nullopt;
  auto listing = state_->devices();
  const auto devices = co_await std::move(listing);
  auto reading = state_->shutdown_notice();
  const auto notice = co_await std::move(reading);
  co_return blocker_reason(devices, notice);
}

asio::awaitable<void> PlatformUpdater::discard_package(const std::string& version) {
  auto removing = pellmora::async::run_blocking(pool(), [path = debian::package_path(data_dir_, version)] {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  });
  co_await std::move(removing);
}

asio::awaitable<Started> PlatformUpdater::start(std::string command_id, UpdateRequest request) {
  if (!download::url_allowed(request.msi_url)) co_return failed("update refused: the package url is not https");
  pellmora::log::info(LOG_TARGET, "downloading the update",
                      {{"version", request.version}, {"url", download::redacted(request.msi_url)}});
  auto fetching = pellmora::async::run_blocking(
      pool(), [dir = data_dir_, request, limits = options_.download, stop = options_.stop] {
        return fetch_package(dir, request, limits, stop);
      });
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));

  // The download may have taken minutes: a power failure or a countdown that
  // began meanwhile holds the installer back, which would stop the agent.
  if (options_.stop.is_cancelled()) {
    auto discarding = discard_package(request.version);
    co_await std::move(discarding);
    co_return stopped();
  }
  auto asked = blocker();
  auto reason = co_await std::move(asked);
  if (reason) {
    auto discarding = discard_package(request.version);
    co_await std::move(discarding);
    co_return std::unexpected(NotStarted{NotStarted::Why::Postponed, std::move(*reason)});
  }

  auto recording = pellmora::async::run_blocking(
      pool(),
      [dir = data_dir_, pending = Pending{command_id, request.version}] { return write_pending(dir, pending); });
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return failed("cannot record the pending update: " + recorded.error().render());

  auto starting = pellmora::async::run_blocking(
      pool(),
      [host = options_.host, dir = data_dir_, version = request.version] { return launch(*host, dir, version); });
  auto started = co_await std::move(starting);
  if (!started) {
    auto clearing = pellmora::async::run_blocking(pool(), [dir = data_dir_] { clear_pending(dir); });
    co_await std::move(clearing);
    co_return failed("cannot start dpkg: " + started.error().render());
  }

  watch_installer(options_.host, exit_record_, *started, command_id, request.version);
  pellmora::log::info(LOG_TARGET, "dpkg started; the service will be restarted by the installer",
                      {{"version", request.version}});
  co_return Started{};
}

std::string PlatformUpdater::failure_detail(const Pending& pending) const {
  return debian::failure_detail(*exit_record_, data_dir_, pending);
}

bool PlatformUpdater::installer_finished(const Pending& pending) const {
  return debian::installer_finished(*exit_record_, pending);
}

asio::awaitable<void> PlatformUpdater::after_update_applied() {
  if (!options_.relaunch_tray) co_return;
  auto relaunching = pellmora::async::run_blocking(pool(), options_.relaunch_tray);
  co_await std::move(relaunching);
}

}  // namespace pellmora_agent::update::platform
