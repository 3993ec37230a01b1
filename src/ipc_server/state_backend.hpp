// The pipe backend of the running agent: every request a connection passes on
// is answered from, or handed on through, the one shared state.
#pragma once

#include <chrono>
#include <memory>

#include <config/config.hpp>
#include "backend.hpp"
#include "config_handlers.hpp"
#include "handlers.hpp"
#include "ipc_backend.hpp"

namespace pellmora_agent::ipc_server::backend {

// What the handlers use besides the shared state; tests shorten the limits and
// fake the environment and the probe.
struct BackendOptions {
  config::EnvLookup env = config::process_env();
  // The SNMP helper replaces this with the real probe.
  SnmpProbe probe = probe_not_in_this_build;
  ProbeParams probe_params{};
  std::chrono::steady_clock::duration command_answer_limit = COMMAND_ANSWER_LIMIT;
  std::chrono::steady_clock::duration shutdown_answer_limit = SHUTDOWN_ANSWER_LIMIT;
  // The cloud client's limits for a pipe enrollment.
  enroll::EnrollOptions enroll{};
};

class StateBackend final : public IpcBackend {
 public:
  explicit StateBackend(std::shared_ptr<SharedState> shared, BackendOptions options = {});

  pellmora::async::broadcast::Receiver<Push> subscribe_pushes() const override;

  asio::awaitable<SnapshotPayload> snapshot() override;
  asio::awaitable<ServiceStatus> service_status() override;
  std::shared_ptr<const std::string> encoded_answer(const pellmora_ipc::message::Request& request) override;
  asio::awaitable<std::string> config_raw() override;
  asio::awaitable<BackendOutcome> send_command(const std::string& device_uid, std::uint8_t kind) override;
  asio::awaitable<void> audit_denied_command(const std::string& device_uid, std::uint8_t kind) override;
  asio::awaitable<WarnedOutcome> enroll(const std::string& blob) override;
  asio::awaitable<BackendResult<ConfigView>> config_view() override;
  asio::awaitable<WarnedOutcome> set_config(const ConfigPatch& patch) override;
  asio::awaitable<BackendResult<SnmpProbeResult>> test_snmp_target(const SnmpTargetPatch& target,
                                                                   const std::string& based_on) override;
  asio::awaitable<BackendOutcome> answer_shutdown(std::uint64_t episode, bool defer) override;
  asio::awaitable<BackendResult<std::optional<ShutdownNotice>>> shutdown_notice() override;

  const std::shared_ptr<SharedState>& shared() const { return shared_; }

 private:
  std::shared_ptr<SharedState> shared_;
  BackendOptions options_;
};

inline std::shared_ptr<IpcBackend> make_backend(std::shared_ptr<SharedState> shared, BackendOptions options = {}) {
  return std::make_shared<StateBackend>(std::move(shared), std::move(options));
}

}  // namespace pellmora_agent::ipc_server::backend
