// The tray's model of what the agent last said: connection, service status,
// UPSes, the countdown notice to show, and which power events were announced.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notify.hpp"
#include <pellmora_ipc/client.hpp>
#include <pellmora_ipc/notify.hpp>
#include <pellmora_ipc/payload.hpp>
#include <pellmora_ipc/shutdown.hpp>

namespace pellmora_tray::state {

using pellmora_ipc::client::ClientEvent;
using pellmora_ipc::payload::Health;

class Resident {
 public:
  std::optional<Alert> apply(ClientEvent event);
  Health health() const;
  // The health at `now` (Unix seconds): while connected, a UPS whose newest
  // reading is older than three sampling intervals is not answering, and the
  // whole icon says so.
  Health health_at(std::int64_t now) const;
  // The age in seconds of the oldest such reading; none while all are recent.
  std::optional<std::int64_t> stale_age(std::int64_t now) const;
  std::string device_label(std::string_view device_uid) const;
  // The label of the UPS the held notice names; empty without a notice.
  std::string countdown_device_label() const;

  // The user answered the held notice (`defer`: Postpone, otherwise Ignore):
  // it is forgotten, but kept aside until the reply, so that an answer that
  // fails (refused, time-out, lost connection) brings the countdown back
  // instead of hiding it for good. A new answer also replaces what became of
  // an earlier one.
  void answered(bool defer);

  // Why the last answer to the countdown of `episode` failed. `refused`: the
  // agent said no, and `final` when a second try cannot help (the account
  // may not answer). Otherwise no answer came back, so the agent may never
  // have seen it. Episode numbers start again with every run of the agent,
  // so this belongs to the connection it was given on: a new connection,
  // possibly to a new run, drops it.
  struct AnswerFailure {
    std::uint64_t episode = 0;
    std::string text;
    bool refused = false;
    bool final = false;
  };
  // The failure of an answer to the notice now held, if any.
  const AnswerFailure* answer_failure() const;

  std::optional<pellmora_ipc::payload::ServiceStatus> service_status;
  std::vector<pellmora_ipc::payload::DeviceView> devices;
  pellmora_ipc::shutdown::ShutdownDialog dialog;
  bool connected = false;

 private:
  std::optional<Alert> on_event(const pellmora_ipc::payload::Push::Event& event);
  void on_notice();
  void on_answer_failed(const ClientEvent::RequestFailed& failed);

  // An answer sent and not known to have failed.
  struct Pending {
    pellmora_ipc::shutdown::ShutdownNotice notice;  // the notice it answered
    bool defer = false;
    bool heard_since = false;  // the agent has reported the countdown since
  };
  struct Failed {
    AnswerFailure what;
    // A Postpone with no reply, given while the countdown could still be
    // postponed: a notice that shows it can no longer be says it arrived.
    bool postpone_unconfirmed = false;
  };

  pellmora_ipc::notify::Coalescer coalescer_;
  std::optional<Pending> pending_;
  std::optional<Failed> failed_;
};

}  // namespace pellmora_tray::state
