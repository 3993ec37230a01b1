#include "handlers.hpp"

#include <utility>

#include <fmt/format.h>

#include <pellmora/async/oneshot.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora/json_writer.hpp>
#include <pellmora/unicode.hpp>
#include <pellmora/version.hpp>
#include <pellmora_ipc/message.hpp>

namespace pellmora_agent::ipc_server::backend {
namespace {

Outcome fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// The sentence of waiting mode, when the agent is in it.
std::optional<std::string> unguarded(const SharedState& shared) {
  const auto& reason = shared.unguarded_reason();
  if (!reason) return std::nullopt;
  return fmt::format(fmt::runtime(NOT_GUARDING), *reason);
}

std::shared_ptr<const std::string> encoded(const pellmora_ipc::message::Response& response) {
  std::string text;
  pellmora::json::Writer w(text);
  response.write(w);
  if (pellmora::unicode::first_invalid_utf8(text)) return nullptr;
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

SnapshotPayload snapshot(const SharedState& shared) {
  SnapshotPayload payload;
  payload.devices = shared.devices();
  return payload;
}

ServiceStatus service_status(const SharedState& shared) {
  // A published status is answered exactly as it was published, with the
  // brand and shutdown summary it got then.
  if (const auto& held = shared.service_status()) return *held;
  ServiceStatus status;
  status.agent_version = std::string(pellmora::BUILD_VERSION);
  status.branding = shared.brand();
  status.shutdown = shared.shutdown_status();
  return status;
}

std::shared_ptr<const std::string> encoded_service_status(SharedState& shared) {
  if (auto kept = shared.kept_status_text()) return kept;
  auto text = encoded(pellmora_ipc::message::Response{service_status(shared)});
  shared.keep_status_text(text);
  return text;
}

std::shared_ptr<const std::string> encoded_snapshot(SharedState& shared) {
  if (auto kept = shared.kept_snapshot_text()) return kept;
  auto text = encoded(pellmora_ipc::message::Response{snapshot(shared)});
  shared.keep_snapshot_text(text);
  return text;
}

std::string config_raw(const SharedState& shared) { return shared.config_raw(); }

asio::awaitable<Outcome> send_command(SharedState& shared, const std::string& device_uid, std::uint8_t kind,
                                      std::chrono::steady_clock::duration limit) {
  auto sender = shared.command_sender();
  if (!sender) co_return fail(NO_COMMAND_QUEUE);

  auto [reply, answer] = pellmora::async::oneshot::channel<Outcome>();
  LocalCommand command{device_uid, kind, std::move(reply)};
  if (!sender->send(std::move(command))) co_return fail(COMMAND_QUEUE_CLOSED);

  auto got = co_await pellmora::async::with_timeout(answer.recv(), limit);
  // Returning drops `answer`: a command still queued is then marked abandoned
  // and whoever carries out commands skips it.
  if (!got) co_return fail(COMMAND_TIMED_OUT);
  if (!*got) co_return fail(COMMAND_NOT_ANSWERED);
  co_return std::move(**got);
}

void audit_denied_command(const SharedState& shared, const std::string& device_uid, std::uint8_t kind) {
  auto sender = shared.denied_sender();
  if (!sender) return;
  if (sender->size() >= DENIED_QUEUE_LIMIT) {
    shared.count_denied_dropped();
    return;
  }
  // A closed queue (its mode has ended) just gives the record back: nobody records it.
  (void)sender->send(DeniedCommand{device_uid, kind});
}

asio::awaitable<Outcome> answer_shutdown(SharedState& shared, std::uint64_t episode, bool defer,
                                         std::chrono::steady_clock::duration limit) {
  auto sender = shared.shutdown_answer_sender();
  if (!sender) co_return fail(unguarded(shared).value_or(std::string(NO_SHUTDOWN_RUNNING)));

  auto [reply, verdict] = pellmora::async::oneshot::channel<Outcome>();
  ShutdownAnswer answer{episode, defer, std::move(reply)};
  if (!sender->send(std::move(answer))) co_return fail(NO_SHUTDOWN_RUNNING);

  // The supervisor decides whether the answer applies; its refusal comes back
  // as a sentence instead of a silent success.
  auto got = co_await pellmora::async::with_timeout(verdict.recv(), limit);
  if (!got) co_return fail(SHUTDOWN_ANSWER_UNCONFIRMED);
  // The loop ended with the answer still queued: no countdown is left to answer.
  if (!*got) co_return fail(NO_SHUTDOWN_RUNNING);
  co_return std::move(**got);
}

BackendResult<std::optional<ShutdownNotice>> shutdown_notice(const SharedState& shared) {
  auto source = shared.shutdown_notice_source();
  if (!source || source->is_closed()) {
    return std::unexpected(unguarded(shared).value_or(std::string(NO_SHUTDOWN_SUPERVISOR)));
  }
  return source->borrow();
}

asio::awaitable<WarnedOutcome> enroll(SharedState& shared, const std::string& blob, enroll::EnrollOptions options) {
  auto locking = shared.enroll_lock().lock();
  auto turn = co_await std::move(locking);
  const auto context = shared.enroll_context();
  if (!context) co_return std::unexpected(std::string(NO_ENROLL_CONTEXT));

  options.config_lock = &shared.config_lock();
  auto enrolling = enroll::enroll_from_blob(*context, blob, std::move(options));
  auto enrolled = co_await std::move(enrolling);
  if (!enrolled) co_return std::unexpected(enrolled.error().user_message());

  shared.publish_enrolled(enrolled->cloud_url);
  if (enrolled->caveat) co_return std::optional<std::string>(enrolled->caveat->user_message());
  co_return std::optional<std::string>();
}

}  // namespace pellmora_agent::ipc_server::backend
