// The one object through which the agent's activities meet the pipe server:
// what clients are shown (devices, status, brand, the raw configuration), what
// their requests need (contexts, the two turn-taking locks, the queues out of
// the pipe, the current shutdown notice) and the channels that signal back
// (pushes, enrollment, reconfiguration, shutdown settings).
//
// Every user runs on the agent's one io_context thread, so the parts are plain
// members read and written between suspension points. The two AsyncMutexes
// stay: configuration edits and pipe enrollments hold them across waits.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pellmora/async/broadcast.hpp>
#include <pellmora/async/mutex.hpp>
#include <pellmora/async/oneshot.hpp>
#include <pellmora/async/owner_thread.hpp>
#include <pellmora/async/queue.hpp>
#include <pellmora/async/watch.hpp>
#include <pellmora_ipc/branding.hpp>
#include <pellmora_ipc/payload.hpp>
#include <pellmora_ipc/shutdown.hpp>
#include <shutdown/decide.hpp>

// Defined in config_context.hpp and enroll/enroll_context.hpp; the state
// only holds them.
namespace pellmora_agent::config_patch {
struct ConfigContext;
}
namespace pellmora_agent::enroll {
struct EnrollContext;
}

namespace pellmora_agent::ipc_server::backend {

namespace async = pellmora::async;
using pellmora_ipc::branding::Brand;
using pellmora_ipc::payload::DeviceState;
using pellmora_ipc::payload::DeviceView;
using pellmora_ipc::payload::Push;
using pellmora_ipc::payload::ServiceStatus;
using pellmora_ipc::shutdown::ShutdownNotice;
using pellmora_ipc::shutdown::ShutdownStatus;
using shutdown::decide::ShutdownSettings;

// Success, or one sentence for the user.
using Outcome = std::expected<void, std::string>;
using ReplySender = async::oneshot::Sender<Outcome>;

inline constexpr std::size_t PUSH_CAPACITY = 256;

// A device command from a privileged pipe client, for the cloud loop.
struct LocalCommand {
  std::string device_uid;
  std::uint8_t kind = 0;
  ReplySender reply;

  // The pipe caller gave up (its wait ended and it dropped the answering
  // end): the command must not be carried out any more.
  bool abandoned() const { return reply.is_closed(); }
};

// A device command the pipe refused to an unprivileged client, for the audit.
struct DeniedCommand {
  std::string device_uid;
  std::uint8_t kind = 0;
};

// A user's answer to a countdown, for the local loop: postpone (defer true) or
// ignore. The loop answers through `reply`, so a refused answer reaches the
// client as an error with its reason instead of a silent success.
struct ShutdownAnswer {
  std::uint64_t episode = 0;
  bool defer = false;
  std::optional<ReplySender> reply;
};

class SharedState : public std::enable_shared_from_this<SharedState> {
  struct Private {};

 public:
  explicit SharedState(Private);
  static std::shared_ptr<SharedState> create();

  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // ---- what clients are shown ------------------------------------------
  // Holds the configuration with every SNMP secret value replaced by "[redacted]".
  void set_config_raw(std::string_view text);
  const std::string& config_raw() const {
    owner_.check();
    return config_raw_;
  }

  // Replaces the brand and republishes a held status with it.
  void set_brand(Brand brand);
  const Brand& brand() const {
    owner_.check();
    return brand_;
  }

  // Stores the status with the held brand, a fresh shutdown summary and,
  // when it names an override of the source, the stored source; and pushes it.
  void set_service_status(ServiceStatus status);
  const std::optional<ServiceStatus>& service_status() const {
    owner_.check();
    return service_status_;
  }
  // The source the configuration file stores, as the status names sources
  // ("unset": none). Beside an override, a status says it: clients then tell
  // whether a source waits to be read once the override is gone. A change
  // republishes a held status.
  void set_stored_source(std::string_view name);
  // Why the run reads no UPS while an override holds its source to none, told
  // for the source the configuration file stores ("unset": none): the
  // sentence changes with what is stored, and a save can store a source
  // without rebuilding anything (a change that waits for a restart). Set for
  // such a run, every status published from then on (a held one republished
  // after a save included) carries the sentence for the source stored at that
  // moment. Empty: a status carries the reason its publisher gave.
  using HeldReason = std::function<std::string(std::string_view stored_source)>;
  void set_held_reason(HeldReason reason);

  // A new device list: listed devices keep their last reading, others are dropped. No push.
  void set_devices(std::vector<DeviceView> views);
  // Stores the reading of a listed device and pushes it as a sample.
  void set_device_state(const std::string& device_uid, DeviceState state);
  const std::vector<DeviceView>& devices() const {
    owner_.check();
    return devices_;
  }

  // ---- pushes ----------------------------------------------------------
  void push_event(const std::string& device_uid, std::uint8_t event_type, std::uint8_t severity, std::int64_t ts);
  void push_shutdown(const ShutdownNotice& notice);
  // A receiver of every push sent from now on (one per subscribed connection).
  async::broadcast::Receiver<Push> subscribe_pushes() const {
    owner_.check();
    return push_tx_.subscribe();
  }

  // ---- watch channels --------------------------------------------------
  // Wakes the supervisor's receivers, also with an unchanged value.
  void set_shutdown_settings(ShutdownSettings settings);
  ShutdownStatus shutdown_status() const;
  // Raises the reconfiguration counter by one (the largest value wraps to 0).
  void bump_reconfig();
  // Publishes an enrollment made through the pipe.
  void publish_enrolled(std::string cloud_url);

  // New receivers; the current value counts as seen.
  async::watch::Receiver<std::optional<std::string>> enrolled_rx() const {
    owner_.check();
    return enrolled_tx_.subscribe();
  }
  async::watch::Receiver<std::uint64_t> reconfig_rx() const {
    owner_.check();
    return reconfig_tx_.subscribe();
  }
  async::watch::Receiver<ShutdownSettings> shutdown_settings_rx() const {
    owner_.check();
    return shutdown_settings_tx_.subscribe();
  }

  // ---- what requests need ----------------------------------------------
  void set_enroll_context(std::shared_ptr<const enroll::EnrollContext> context) {
    owner_.check();
    enroll_context_ = std::move(context);
  }
  std::shared_ptr<const enroll::EnrollContext> enroll_context() const {
    owner_.check();
    return enroll_context_;
  }
  void set_config_context(std::shared_ptr<const config_patch::ConfigContext> context) {
    owner_.check();
    config_context_ = std::move(context);
  }
  std::shared_ptr<const config_patch::ConfigContext> config_context() const {
    owner_.check();
    return config_context_;
  }

  // Why no mode guards the machine (waiting mode: the identity file cannot be
  // read); none while a mode reads the UPSes. Answers about the shutdown say it.
  void set_unguarded_reason(std::optional<std::string> reason) {
    owner_.check();
    unguarded_reason_ = std::move(reason);
  }
  const std::optional<std::string>& unguarded_reason() const {
    owner_.check();
    return unguarded_reason_;
  }

  // Each replaces (and so drops) the previous sender.
  void set_command_sender(async::queue::Sender<LocalCommand> sender) {
    owner_.check();
    command_sender_ = std::move(sender);
  }
  void set_denied_sender(async::queue::Sender<DeniedCommand> sender) {
    owner_.check();
    denied_sender_ = std::move(sender);
  }
  void set_shutdown_answer_sender(async::queue::Sender<ShutdownAnswer> sender) {
    owner_.check();
    shutdown_answer_sender_ = std::move(sender);
  }
  void set_shutdown_notice_source(async::watch::Receiver<std::optional<ShutdownNotice>> receiver) {
    owner_.check();
    shutdown_notice_source_ = std::move(receiver);
  }

  // Handles to what is registered now (copies: a handler keeps using its
  // handle after the state has moved on).
  std::optional<async::queue::Sender<LocalCommand>> command_sender() const {
    owner_.check();
    return command_sender_;
  }
  std::optional<async::queue::Sender<DeniedCommand>> denied_sender() const {
    owner_.check();
    return denied_sender_;
  }
  std::optional<async::queue::Sender<ShutdownAnswer>> shutdown_answer_sender() const {
    owner_.check();
    return shutdown_answer_sender_;
  }
  std::optional<async::watch::Receiver<std::optional<ShutdownNotice>>> shutdown_notice_source() const {
    return shutdown_notice_source_;
  }

  // ---- answers kept encoded -------------------------------------------
  // The JSON of the last status and snapshot answers, kept until what they
  // show changes, so a client polling in a loop costs neither a copy of the
  // state nor an encoding per request. Null: none kept.
  std::shared_ptr<const std::string> kept_status_text() const {
    owner_.check();
    return status_text_;
  }
  void keep_status_text(std::shared_ptr<const std::string> text) {
    owner_.check();
    status_text_ = std::move(text);
  }
  std::shared_ptr<const std::string> kept_snapshot_text() const {
    owner_.check();
    return snapshot_text_;
  }
  void keep_snapshot_text(std::shared_ptr<const std::string> text) {
    owner_.check();
    snapshot_text_ = std::move(text);
  }

  // Refused commands dropped because their queue was full, since the last take.
  void count_denied_dropped() const {
    owner_.check();
    ++denied_dropped_;
  }
  std::uint64_t take_denied_dropped() {
    owner_.check();
    return std::exchange(denied_dropped_, 0);
  }

  // Configuration-file edits take turns on this lock; pipe enrollments on the other.
  async::AsyncMutex& config_lock() {
    owner_.check();
    return config_lock_;
  }
  async::AsyncMutex& enroll_lock() {
    owner_.check();
    return enroll_lock_;
  }

 private:
  async::broadcast::Sender<Push> push_tx_;
  async::watch::Sender<std::optional<std::string>> enrolled_tx_;
  async::watch::Sender<std::uint64_t> reconfig_tx_;
  async::watch::Sender<ShutdownSettings> shutdown_settings_tx_;

  std::vector<DeviceView> devices_;
  std::optional<ServiceStatus> service_status_;
  std::string config_raw_ = "{}";
  Brand brand_;
  std::optional<std::string> stored_source_;
  HeldReason held_reason_;

  std::optional<async::queue::Sender<LocalCommand>> command_sender_;
  std::optional<async::queue::Sender<DeniedCommand>> denied_sender_;
  mutable std::uint64_t denied_dropped_ = 0;
  std::optional<async::queue::Sender<ShutdownAnswer>> shutdown_answer_sender_;
  std::optional<async::watch::Receiver<std::optional<ShutdownNotice>>> shutdown_notice_source_;

  std::optional<std::string> unguarded_reason_;
  std::shared_ptr<const enroll::EnrollContext> enroll_context_;
  std::shared_ptr<const config_patch::ConfigContext> config_context_;
  async::AsyncMutex config_lock_;
  async::AsyncMutex enroll_lock_;
  std::shared_ptr<const std::string> status_text_;
  std::shared_ptr<const std::string> snapshot_text_;
  // Nothing here is locked: every user must be on the agent's one thread.
  async::OwnerThread owner_{"the agent's shared state (SharedState)"};
};

// The configuration text with the SNMP secrets (each target's community and
// its v3 auth_key and priv_key) replaced by "[redacted]"; null stays null and
// everything else is kept in order. Text that is not a JSON object gives "{}".
std::string redact_config_text(std::string_view text);

// The reconfiguration counter after `n`: one more, the largest value wrapping to 0.
constexpr std::uint64_t next_generation(std::uint64_t n) { return n + 1; }

}  // namespace pellmora_agent::ipc_server::backend
