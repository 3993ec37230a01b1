/*
 * Implements the agent's `IpcBackend` by handing each request to the matching function in
 * `backend` over the one `SharedState`. It adds the limits, environment and probe taken from
 * `BackendOptions`. Methods that answer at once compute their result and `co_return` it without
 * suspending. Methods that wait copy the `shared_ptr` first, so the state outlives the wait.
 */
#include "state_backend.hpp"

#include <utility>
#include <variant>

#include <pellmora_ipc/message.hpp>

namespace pellmora_agent::ipc_server::backend {

StateBackend::StateBackend(std::shared_ptr<SharedState> shared, BackendOptions options)
    : shared_(std::move(shared)), options_(std::move(options)) {}

pellmora::async::broadcast::Receiver<Push> StateBackend::subscribe_pushes() const {
  return shared_->subscribe_pushes();
}

// The snapshot is built synchronously; the coroutine form only fits the interface.
asio::awaitable<SnapshotPayload> StateBackend::snapshot() { co_return backend::snapshot(*shared_); }

asio::awaitable<ServiceStatus> StateBackend::service_status() { co_return backend::service_status(*shared_); }

// Only service status and snapshot have ready-encoded answers here; any other request gets null.
std::shared_ptr<const std::string> StateBackend::encoded_answer(const pellmora_ipc::message::Request& request) {
  using Request = pellmora_ipc::message::Request;
  if (std::holds_alternative<Request::GetServiceStatus>(request.kind)) return encoded_service_status(*shared_);
  if (std::holds_alternative<Request::GetSnapshot>(request.kind)) return encoded_snapshot(*shared_);
  return nullptr;
}

asio::awaitable<std::string> StateBackend::config_raw() { co_return backend::config_raw(*shared_); }

asio::awaitable<BackendOutcome> StateBackend::send_command(const std::string& device_uid, std::uint8_t kind) {
  // The shared state stays alive while the command waits, whatever the agent does meanwhile.
  const auto shared = shared_;
  co_return co_await backend::send_command(*shared, device_uid, kind, options_.command_answer_limit);
}

// Records the denied command synchronously, then finishes without suspending.
asio::awaitable<void> StateBackend::audit_denied_command(const std::string& device_uid, std::uint8_t kind) {
  backend::audit_denied_command(*shared_, device_uid, kind);
  co_return;
}

asio::awaitable<WarnedOutcome> StateBackend::enroll(const std::string& blob) {
  // The shared state stays alive while the enrollment waits for the cloud.
  const auto shared = shared_;
  co_return co_await backend::enroll(*shared, blob, options_.enroll);
}

asio::awaitable<BackendResult<ConfigView>> StateBackend::config_view() { co_return backend::config_view(*shared_); }

asio::awaitable<WarnedOutcome> StateBackend::set_config(const ConfigPatch& patch) {
  // As in `send_command`, the local copy keeps the state alive across the `co_await`.
  const auto shared = shared_;
  co_return co_await backend::set_config(*shared, patch, options_.env);
}

asio::awaitable<BackendResult<SnmpProbeResult>> StateBackend::test_snmp_target(const SnmpTargetPatch& target,
                                                                               const std::string& based_on) {
  const auto shared = shared_;
  // The probe and its parameters come from the options, so tests can swap in a fake probe.
  co_return co_await backend::test_snmp_target(*shared, target, based_on, options_.probe, options_.probe_params);
}

asio::awaitable<BackendOutcome> StateBackend::answer_shutdown(std::uint64_t episode, bool defer) {
  const auto shared = shared_;
  // The answer to the shutdown episode waits at most `shutdown_answer_limit`.
  co_return co_await backend::answer_shutdown(*shared, episode, defer, options_.shutdown_answer_limit);
}

asio::awaitable<BackendResult<std::optional<ShutdownNotice>>> StateBackend::shutdown_notice() {
  co_return backend::shutdown_notice(*shared_);
}

}  // namespace pellmora_agent::ipc_server::backend
