// The agent's updater on Debian: it holds an update back while a UPS runs on
// battery or a shutdown is under way, downloads the package over https into
// the private updates folder while hashing it, checks it against the signed
// SHA-256, writes the pending-update record and starts `dpkg -i` detached
// from the agent (debian.hpp). A thread of its own waits for the installer
// and records how it ended; that explains a failed update later, or lets this
// same agent acknowledge an installer that ended without restarting it. After
// an update took effect it relaunches the tray program in the users' sessions.
//
// The agent's thread runs the logic; the download, the file work and the
// start of the installer run on the blocking pool, the wait for the installer
// on its own thread, so no pool thread is ever held by a running installer.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <pellmora/async/cancellation.hpp>
#include <pellmora_ipc/payload.hpp>
#include <pellmora_ipc/shutdown.hpp>
#include "debian.hpp"
#include "download.hpp"
#include "update.hpp"

namespace pellmora_agent::update::platform {

using NoticeRead = std::expected<std::optional<pellmora_ipc::shutdown::ShutdownNotice>, std::string>;

// The two reads the blocker makes of the agent's state, each made anew on every call.
class StateReader {
 public:
  virtual ~StateReader() = default;
  virtual asio::awaitable<std::vector<pellmora_ipc::payload::DeviceView>> devices() = 0;
  virtual asio::awaitable<NoticeRead> shutdown_notice() = 0;
};

// The reads through what serves the agent's socket (the shared state's
// backend): anything with the pipe backend's snapshot() and shutdown_notice().
template <class Backend>
class BackendReader final : public StateReader {
 public:
  explicit BackendReader(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
  // Each awaitable is named first: the g++ 12 coroutine trap (doc/architecture.md).
  asio::awaitable<std::vector<pellmora_ipc::payload::DeviceView>> devices() override {
    auto reading = backend_->snapshot();
    auto snapshot = co_await std::move(reading);
    co_return std::move(snapshot.devices);
  }
  asio::awaitable<NoticeRead> shutdown_notice() override {
    auto reading = backend_->shutdown_notice();
    auto notice = co_await std::move(reading);
    co_return notice;
  }

 private:
  std::shared_ptr<Backend> backend_;
};

template <class Backend>
std::shared_ptr<StateReader> read_through(std::shared_ptr<Backend> backend) {
  return std::make_shared<BackendReader<Backend>>(std::move(backend));
}

// "a UPS is on battery", "shutdown state unavailable", "a shutdown is in
// progress", or none, the first that applies.
std::optional<std::string> blocker_reason(const std::vector<pellmora_ipc::payload::DeviceView>& devices,
                                          const NoticeRead& notice);

struct UpdaterOptions {
  download::Limits download{};
  // Where blocking work goes; empty: the process's shared pool (never torn
  // down, so a waiter for a long installer never holds up an exit).
  asio::any_io_executor pool;
  // The agent's stop: cancels a download under way.
  pellmora::async::CancellationToken stop;
  std::shared_ptr<debian::InstallerHost> host = debian::system_host();
  // Starts the tray program in every user session that lacks it; never fails.
  std::function<void()> relaunch_tray;
};

class PlatformUpdater final : public AgentUpdater {
 public:
  // `state` none: nothing ever holds an update back.
  PlatformUpdater(std::filesystem::path data_dir, std::shared_ptr<StateReader> state, UpdaterOptions options = {});

  asio::awaitable<std::optional<std::string>> blocker() override;
  asio::awaitable<std::expected<void, NotStarted>> start(std::string command_id, UpdateRequest request) override;
  const std::filesystem::path& data_dir() const override { return data_dir_; }
  std::string failure_detail(const Pending& pending) const override;
  bool installer_finished(const Pending& pending) const override;
  asio::awaitable<void> after_update_applied() override;

 private:
  asio::any_io_executor pool() const;
  asio::awaitable<void> discard_package(const std::string& version);

  std::filesystem::path data_dir_;
  std::shared_ptr<StateReader> state_;
  UpdaterOptions options_;
  // The data folder's record: an updater made after a restart of enrolled
  // mode still learns how an installer started before it ended.
  std::shared_ptr<debian::ExitRecord> exit_record_;
};

}  // namespace pellmora_agent::update::platform
