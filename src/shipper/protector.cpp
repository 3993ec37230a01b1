/*
 * Connects the shutdown supervisor to the places its state must reach. Each UPS reading, tick or
 * user answer becomes one supervisor step at a time from step_time. After the step the notice
 * watch is refreshed, and any report is pushed through the shared state and recorded in the
 * outbox, or only logged when there is no outbox. step_time keeps the previous steady and wall
 * reading in last_step_, so a wall clock set between steps moves the episode's instants by the
 * same amount. A power-off that a tick asks for runs through run_blocking on the blocking
 * executor, and its outcome goes back to the supervisor.
 */
#include "protector.hpp"

#include <utility>

#include <pellmora/async/blocking.hpp>
#include <pellmora/log.hpp>
#include <pellmora_agent/model/ulid.hpp>
#include "log_target.hpp"

namespace pellmora_agent::shipper {
namespace {

using shutdown::supervisor::ShutdownOutcome;

// Expired is the most severe outcome. Deferred and Ignored share WARNING, and Cancelled is INFO.
// The return after the switch covers a value outside the listed enumerators.
std::uint8_t severity_of(ShutdownOutcome outcome) {
  switch (outcome) {
    case ShutdownOutcome::Expired: return model::severity::CRITICAL;
    case ShutdownOutcome::Deferred:
    case ShutdownOutcome::Ignored: return model::severity::WARNING;
    case ShutdownOutcome::Cancelled: return model::severity::INFO;
  }
  return model::severity::INFO;
}

// The watch starts at the notice given, so a receiver taken before the first step already holds
// the supervisor's current notice.
pellmora::async::watch::Sender<std::optional<ShutdownNotice>> notice_sender(std::optional<ShutdownNotice> first) {
  // Only the sending side is kept; receivers are handed out by notice_rx.
  return pellmora::async::watch::channel(std::move(first)).first;
}

}  // namespace

Protector::Protector(Supervisor supervisor, std::shared_ptr<SharedState> shared, std::shared_ptr<buffer::Buffer> outbox,
                     pellmora::Clock clock, asio::any_io_executor blocking)
    : supervisor_(std::move(supervisor)),
      shared_(std::move(shared)),
      notice_tx_(notice_sender(supervisor_.notice_now())),
      outbox_(std::move(outbox)),
      clock_(std::move(clock)),
      blocking_(std::move(blocking)) {
  // An empty any_io_executor converts to false, so the flag is set only when a blocking executor
  // was given. advance then makes the request itself.
  supervisor_.power_off_by_owner = static_cast<bool>(blocking_);
}

// send_replace stores and wakes even when the value is equal. The tests rely on has_changed being
// true after a reading that produced no report.
void Protector::refresh_notice() { notice_tx_.send_replace(supervisor_.notice_now()); }

void Protector::publish(const Report& report) {
  // The notice is pushed for every report, including one without an event.
  shared_->push_shutdown(notice_to_wire(report.notice));
  if (!report.event) return;
  if (outbox_) {
    enqueue_into(*outbox_, shutdown_ingest_item(*report.event, clock_.unix_seconds()));
    return;
  }
  // Not enrolled: the outcome name and device are logged and nothing is stored.
  pellmora::log::warn(
      LOG_TARGET, "shutdown episode on an agent that is not enrolled; nothing will reach a cloud",
      {{"outcome", shutdown::supervisor::outcome_name(report.event->outcome)}, {"device", report.event->device_uid}});
}

// Example: the last step read wall 1000, and now the steady clock has moved 30.4 s while the wall
// reads 8230. Then elapsed is 30, step = 8230 - (1000 + 30) = 7200, and the episode shifts by
// +7200. A wall reading of 1031 gives step 1, which is within ±1, so nothing shifts.
std::int64_t Protector::step_time() {
  const StepTime now{clock_.steady(), clock_.unix_seconds()};
  const auto last = std::exchange(last_step_, now);
  // The first call has nothing to compare against and returns the wall time unshifted.
  if (!last) return now.wall;
  const auto elapsed = std::chrono::floor<std::chrono::seconds>(now.steady - last->steady).count();
  // The saturating helpers keep a huge jump from overflowing int64.
  const std::int64_t step =
      shutdown::episode::saturating_sub(now.wall, shutdown::episode::saturating_add(last->wall, elapsed));
  // Two clocks read in whole seconds disagree by up to a second without anyone setting either.
  if (step >= -1 && step <= 1) return now.wall;
  // The log line is written only while an episode runs; shift is called either way.
  if (!supervisor_.episode.idle()) {
    pellmora::log::info(LOG_TARGET, "the system clock was set; the shutdown episode keeps its times",
                        {{"step_s", static_cast<long long>(step)}, {"episode", supervisor_.episode.counter}});
  }
  supervisor_.episode.shift(step);
  return now.wall;
}

void Protector::feed(std::string_view device_uid, std::uint32_t status_flags) {
  auto report = supervisor_.observe(device_uid, status_flags, step_time());
  // The watch is current before the push goes out: a client that asks on the push sees the new state.
  refresh_notice();
  if (report) publish(*report);
}

asio::awaitable<void> Protector::tick() {
  // Returning here skips step_time, so last_step_ keeps the reading from before the idle span.
  if (!supervisor_.armed_device()) co_return;
  const std::int64_t now = step_time();
  // The running countdown's notice is pushed again on each tick before the supervisor advances.
  // One tick can therefore push Counting and then Expired.
  if (auto notice = supervisor_.current_notice()) shared_->push_shutdown(notice_to_wire(*notice));
  auto advancing = advance(now);
  co_await std::move(advancing);
}

asio::awaitable<void> Protector::advance(std::int64_t now) {
  auto report = supervisor_.tick(now);
  refresh_notice();
  if (!report) co_return;
  publish(*report);
  // The report was already published above, so the Expired push and its record come before the
  // request is made.
  if (report->power_off) {
    // systemctl may take its time: the pipe and the loop go on meanwhile.
    auto request = [halt = supervisor_.halt, reason = report->power_off->reason] { return halt->power_off(reason); };
    auto asked = pellmora::async::run_blocking(blocking_, std::move(request));
    const auto done = co_await std::move(asked);
    // complete_power_off gets the request together with its outcome. In the tests a refusal adds a
    // second outbox item with ok false and one log line.
    supervisor_.complete_power_off(*report->power_off, done);
  }
}

// The answer is applied at its own step time, so a clock set since the last reading is accounted
// for first.
void Protector::answer(ShutdownAnswer answer) {
  auto applied = supervisor_.answer(answer.episode, answer.defer, step_time());
  refresh_notice();
  // An applied answer is published before its asker is told, so the deferral push goes out ahead
  // of the reply.
  if (applied) publish(*applied);
  // An answer without a reply channel is still applied; only the reply is skipped.
  if (!answer.reply) return;
  // A client that gave up has dropped its end; the send then just comes back.
  if (applied) {
    (void)answer.reply->send(ipc_server::backend::Outcome{});
  } else {
    (void)answer.reply->send(std::unexpected(applied.error()));
  }
}

// Builds the episode's outcome, cause, episode number and error as a JSON object. ok is true
// exactly when error is empty, and an empty error is written as null.
model::IngestItem shutdown_ingest_item(const ShutdownEvent& event, std::int64_t now) {
  std::string payload;
  pellmora::json::Writer w(payload);
  w.begin_object();
  w.field("outcome", shutdown::supervisor::outcome_word(event.outcome));
  w.field("cause", shutdown::decide::cause_word(event.cause));
  w.field("episode", event.episode);
  w.field("ok", !event.error.has_value());
  w.field("error", event.error);
  w.end_object();

  model::IngestItem item;
  item.kind = model::item_kind::EVENT;
  // now is in seconds; multiplying by 1000 gives the milliseconds the key is made from. The tests
  // see a 26-character key.
  item.idempotency_key = ulid::make(now * 1000);
  item.device_uid = event.device_uid;
  // In the tests, 1030 s renders as 00:17:10 on the epoch day.
  item.ts_device = pellmora::utc_text(now);
  item.type = model::event_type::SHUTDOWN_EPISODE;
  item.severity = severity_of(event.outcome);
  item.payload = *pellmora::json::parse(payload);  // our own writer's text always parses
  return item;
}

// Copies the item's key, kind, device and time into the row beside its serialized value. The drain
// drops a row whose payload key differs from the row key.
void enqueue_into(buffer::Buffer& outbox, model::IngestItem item) {
  auto value = item.to_value();
  if (!value) {
    pellmora::log::warn(LOG_TARGET, "could not serialize telemetry item; dropping",
                        {{"error", value.error().render()}});
    return;
  }
  buffer::BufferedItem row{item.idempotency_key, item.kind, item.device_uid, item.ts_device, std::move(*value)};
  // A failed store is logged and the item is gone; the caller learns nothing.
  if (auto stored = outbox.enqueue(std::move(row)); !stored) {
    pellmora::log::warn(LOG_TARGET, "failed to enqueue telemetry item", {{"error", stored.error().render()}});
  }
}

// Every recorded event is stamped with this recorder's own clock at the moment of recording.
void BufferShutdownRecorder::record(const ShutdownEvent& event) {
  enqueue_into(*outbox_, shutdown_ingest_item(event, clock_.unix_seconds()));
}

}  // namespace pellmora_agent::shipper
