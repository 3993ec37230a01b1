// What a pipe connection needs from the agent to answer requests.
//
// The connection decides who may ask what (the privilege gate) and turns each
// result into a response; an implementation only answers. Failures are one
// sentence for the user, sent back unchanged as an `error` response.
//
// Each operation is awaited to completion before the connection reads its
// next line. Arguments are borrowed for the duration of that await: an
// implementation copies what it keeps beyond it. The connection's privilege
// gate calls config_raw, send_command, enroll, config_view, set_config and
// test_snmp_target only for a privileged peer, answer_shutdown only for a
// privileged peer or a user at the machine, and audit_denied_command only
// after it refused a send_command to an unprivileged one.
//
// The backend is also where a connection subscribes to pushes, so the
// backend is the one thing the accept loop hands to each connection.
#pragma once

#include <cstdint>
#include <memory>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include <pellmora/async/broadcast.hpp>
#include <pellmora_ipc/config.hpp>
#include <pellmora_ipc/payload.hpp>
#include <pellmora_ipc/shutdown.hpp>

namespace pellmora_ipc::message {
struct Request;
}

namespace pellmora_agent::ipc_server {

// Success, or a sentence for the user.
using BackendOutcome = std::expected<void, std::string>;
// Success with an optional warning for the user (`ok_with_warning`), or a sentence.
using WarnedOutcome = std::expected<std::optional<std::string>, std::string>;
template <class T>
using BackendResult = std::expected<T, std::string>;

class IpcBackend {
 public:
  virtual ~IpcBackend() = default;

  // A receiver of every push sent from now on; a connection makes one at its
  // client's first subscribe, so pushes sent before it are never delivered.
  virtual pellmora::async::broadcast::Receiver<pellmora_ipc::payload::Push> subscribe_pushes() const = 0;

  virtual asio::awaitable<pellmora_ipc::payload::SnapshotPayload> snapshot() = 0;
  virtual asio::awaitable<pellmora_ipc::payload::ServiceStatus> service_status() = 0;
  // The answer to a request that only reads the state (get_snapshot,
  // get_service_status), already encoded as a response's "res"; null when the
  // backend keeps none, and the request is then answered through the above.
  virtual std::shared_ptr<const std::string> encoded_answer(const pellmora_ipc::message::Request&) { return nullptr; }
  // The stored configuration as JSON text, secrets already redacted.
  virtual asio::awaitable<std::string> config_raw() = 0;
  virtual asio::awaitable<BackendOutcome> send_command(const std::string& device_uid, std::uint8_t kind) = 0;
  // Only its completion is awaited.
  virtual asio::awaitable<void> audit_denied_command(const std::string& device_uid, std::uint8_t kind) = 0;
  // The blob holds a one-time enrollment code: never log it.
  virtual asio::awaitable<WarnedOutcome> enroll(const std::string& blob) = 0;
  virtual asio::awaitable<BackendResult<pellmora_ipc::config::ConfigView>> config_view() = 0;
  virtual asio::awaitable<WarnedOutcome> set_config(const pellmora_ipc::config::ConfigPatch& patch) = 0;
  virtual asio::awaitable<BackendResult<pellmora_ipc::config::SnmpProbeResult>> test_snmp_target(
      const pellmora_ipc::config::SnmpTargetPatch& target, const std::string& based_on) = 0;
  // defer true postpones the countdown, false ignores this power failure. A
  // refused answer (stale episode, second postpone, no countdown) fails with
  // its sentence instead of succeeding silently.
  virtual asio::awaitable<BackendOutcome> answer_shutdown(std::uint64_t episode, bool defer) = 0;
  // The current notice, none when no countdown state is current.
  virtual asio::awaitable<BackendResult<std::optional<pellmora_ipc::shutdown::ShutdownNotice>>> shutdown_notice() = 0;

 protected:
  IpcBackend() = default;
  IpcBackend(const IpcBackend&) = default;
  IpcBackend& operator=(const IpcBackend&) = default;
};

}  // namespace pellmora_agent::ipc_server
