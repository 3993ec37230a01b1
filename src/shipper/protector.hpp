// The protector connects the shutdown supervisor with everything that must
// learn about an automatic shutdown: the notice watch from which the pipe
// answers "what is the current notice", the pushes to subscribed clients (the
// tray opens its countdown window from them) and, when enrolled, the outbox
// that tells the cloud about postponed, ignored, cancelled and expired episodes.
//
// The local loop's task is its only user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <buffer/buffer.hpp>
#include <pellmora_agent/model/ingest_item.hpp>
#include <ipc_server/backend.hpp>
#include <pellmora/async/watch.hpp>
#include <pellmora/clock.hpp>
#include <shutdown/supervisor.hpp>

namespace pellmora_agent::shipper {

using ipc_server::backend::SharedState;
using ipc_server::backend::ShutdownAnswer;
using pellmora_ipc::shutdown::ShutdownNotice;
using shutdown::supervisor::Report;
using shutdown::supervisor::ShutdownEvent;
using shutdown::supervisor::Supervisor;

class Protector {
 public:
  // With `blocking`, the power-off request of an expired countdown (a system
  // program) runs there and its outcome comes back to the protector's thread;
  // without, the supervisor makes it inside the step.
  Protector(Supervisor supervisor, std::shared_ptr<SharedState> shared, std::shared_ptr<buffer::Buffer> outbox,
            pellmora::Clock clock = {}, asio::any_io_executor blocking = {});

  // A receiver of the current notice; the value now counts as seen.
  pellmora::async::watch::Receiver<std::optional<ShutdownNotice>> notice_rx() const { return notice_tx_.subscribe(); }
  // Stores the supervisor's notice_now and wakes every receiver, also with an unchanged value.
  void refresh_notice();
  // Pushes the report's notice and records its event.
  void publish(const Report& report);
  // One reading of one UPS, taken now.
  void feed(std::string_view device_uid, std::uint32_t status_flags);
  // Lets time pass for the supervisor: a running countdown's notice goes out
  // again and the supervisor is ticked. It reads no UPS: the local loop calls
  // it on its own schedule and feeds the readings, the armed UPS's re-reads
  // included, whenever they come, so a countdown ends on time even while its
  // UPS does not answer. Does nothing while nothing is armed.
  asio::awaitable<void> tick();
  // Applies a user's postpone or ignore and answers it: ok when applied, the
  // refusal sentence when not. An answer whose asker is gone is still applied.
  void answer(ShutdownAnswer answer);

  Supervisor& supervisor() { return supervisor_; }
  const Supervisor& supervisor() const { return supervisor_; }

 private:
  // The time of a supervisor step in Unix seconds, as its notices show it.
  // The episode's periods are measured on the steady clock: when the wall
  // clock was set since the last step, the episode's instants move by as
  // much, so a clock set back neither holds off a power-off nor does one set
  // forward bring it early.
  std::int64_t step_time();
  // The supervisor's tick at `now`, with its notice, its report and the power-off it asks for.
  asio::awaitable<void> advance(std::int64_t now);

  struct StepTime {
    pellmora::Clock::SteadyTime steady;
    std::int64_t wall = 0;
  };
  Supervisor supervisor_;
  std::shared_ptr<SharedState> shared_;
  pellmora::async::watch::Sender<std::optional<ShutdownNotice>> notice_tx_;
  std::shared_ptr<buffer::Buffer> outbox_;
  pellmora::Clock clock_;
  std::optional<StepTime> last_step_;
  asio::any_io_executor blocking_;
};

// A field-for-field copy in the pipe's form.
inline ShutdownNotice notice_to_wire(const ShutdownNotice& notice) { return notice; }

// The outbox item (kind 2, type 11) that records one episode outcome.
model::IngestItem shutdown_ingest_item(const ShutdownEvent& event, std::int64_t now = pellmora::Clock().unix_seconds());

// Stores one ingest item in the outbox; failures are logged and the item is lost.
void enqueue_into(buffer::Buffer& outbox, model::IngestItem item);

// The recorder of enrolled mode: every outcome goes into the outbox.
class BufferShutdownRecorder final : public shutdown::halt::ShutdownRecorder {
 public:
  explicit BufferShutdownRecorder(std::shared_ptr<buffer::Buffer> outbox, pellmora::Clock clock = {})
      : outbox_(std::move(outbox)), clock_(std::move(clock)) {}
  void record(const ShutdownEvent& event) override;

 private:
  std::shared_ptr<buffer::Buffer> outbox_;
  pellmora::Clock clock_;
};

}  // namespace pellmora_agent::shipper
