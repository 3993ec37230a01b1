#include "shutdown_cmd.hpp"

#include <ostream>

#include <fmt/format.h>

#include "status.hpp"
#include <pellmora/json_writer.hpp>
#include <pellmora/unicode.hpp>

namespace pellmora_agent::cli_client {

namespace {

using pellmora_ipc::message::Request;
using pellmora_ipc::message::Response;
using pellmora_ipc::shutdown::ShutdownCause;

constexpr std::string_view NOTHING_RUNNING = "No automatic shutdown is running on this machine.";
constexpr std::string_view POSTPONED_ALREADY =
    "The countdown has already been postponed once and cannot be postponed again. You can still ignore it with "
    "\"shutdown ignore\".";

std::string time_left_line(std::int64_t deadline, std::int64_t now) {
  if (deadline <= now) return "Time is up: the shutdown is about to start.";
  return fmt::format("Time left: {}.",
                     *render::runtime_human(pellmora_ipc::shutdown::countdown_seconds(deadline, now)));
}

}  // namespace

std::expected<ShutdownForm, CliOutcome> shutdown_form(std::optional<cli::ShutdownAction> action, bool json) {
  if (!action) return ShowForm{json};
  if (json) {
    return std::unexpected(CliOutcome::failed(
        "\"--json\" describes the state of the shutdown, and only \"pellmora-agent shutdown\" with no subcommand shows "
        "it. \"defer\" and \"ignore\" report whether the answer was sent, and the exit code already says that."));
  }
  return AnswerForm{*action == cli::ShutdownAction::Defer};
}

AnswerState answerable(const std::optional<ShutdownNotice>& notice) {
  if (!notice) return {AnswerState::Nothing{}};
  switch (notice->phase) {
    case ShutdownPhase::Counting:
    case ShutdownPhase::Deferred: return {AnswerState::Open{notice->episode, notice->can_defer}};
    case ShutdownPhase::Ignored:
    case ShutdownPhase::Cancelled:
    case ShutdownPhase::Expired: return {AnswerState::Over{notice->phase}};
  }
  // A phase the records never produce is treated as still running: the agent
  // decides on the episode number, so sending loses nothing.
  return {AnswerState::Open{notice->episode, notice->can_defer}};
}

std::string cause_sentence(const ShutdownNotice& notice) {
  if (notice.cause == ShutdownCause::LowBattery) {
    return fmt::format("Mains power is out and the battery of UPS \"{}\" is about to run out.", notice.device_uid);
  }
  return fmt::format("UPS \"{}\" has been on battery for too long.", notice.device_uid);
}

std::string_view over_sentence(ShutdownPhase phase) {
  switch (phase) {
    case ShutdownPhase::Ignored:
      return "This power failure was already ignored: there is no active countdown left to answer.";
    case ShutdownPhase::Cancelled: return "The countdown was cancelled: mains power came back before it ran out.";
    // The notice does not say whether the power-off was accepted; this text
    // stays true either way.
    case ShutdownPhase::Expired:
      return "The countdown ran out and the agent asked for this machine to be powered off. If it keeps running, the "
             "power-off was refused: the agent's log says why (journalctl -u pellmora-agent).";
    default: return NOTHING_RUNNING;
  }
}

std::optional<std::string> message_for(const AnswerState& state, bool defer) {
  if (std::holds_alternative<AnswerState::Nothing>(state.kind)) return std::string(NOTHING_RUNNING);
  if (const auto* over = std::get_if<AnswerState::Over>(&state.kind)) return std::string(over_sentence(over->phase));
  const auto& open = std::get<AnswerState::Open>(state.kind);
  if (defer && !open.can_defer) return std::string(POSTPONED_ALREADY);
  return std::nullopt;
}

namespace render {

std::string render_notice(const std::optional<ShutdownNotice>& notice, std::int64_t now) {
  const AnswerState state = answerable(notice);
  if (!std::holds_alternative<AnswerState::Open>(state.kind)) return *message_for(state, false) + "\n";
  std::string text = "Automatic shutdown in progress on this machine.\n";
  text += cause_sentence(*notice) + "\n";
  text += time_left_line(notice->deadline_ts, now) + "\n";
  if (notice->can_defer) {
    text +=
        "You can postpone it with \"pellmora-agent shutdown defer\", or ignore it with \"pellmora-agent shutdown "
        "ignore\".\n";
  } else {
    text +=
        "The one postponement has already been used and no other is available; you can still ignore it with "
        "\"pellmora-agent shutdown ignore\".\n";
  }
  return text;
}

std::string render_notice_json(const std::optional<ShutdownNotice>& notice) {
  std::string out;
  pellmora::json::Writer w(out);
  w.begin_object().key("notice");
  if (notice) {
    notice->write(w);
  } else {
    w.null();
  }
  w.end_object();
  // A text that is not UTF-8 (a device uid from a broken UPS) cannot be JSON.
  if (!pellmora::unicode::is_valid_utf8(out)) return "{}";
  return out;
}

}  // namespace render

asio::awaitable<std::expected<std::optional<ShutdownNotice>, CliOutcome>> fetch_notice(const Exchange& exchange) {
  const Request ask{Request::GetShutdownNotice{}};
  auto got = co_await exchange(ask);
  if (!got) co_return std::unexpected(outcome_from(got.error()));
  auto* answer = std::get_if<Response::ShutdownNotice>(&got->kind);
  if (answer == nullptr) {
    co_return std::unexpected(CliOutcome::failed(fmt::format(
        "The agent gave an unexpected answer to GetShutdownNotice: {}", pellmora_ipc::message::to_string(*got))));
  }
  co_return std::move(answer->notice);
}

asio::awaitable<CliOutcome> shutdown_show_with(const Exchange& exchange, bool json, std::ostream& out,
                                               const pellmora::Clock& clock) {
  // The time is read before the request, so the time left is never overstated.
  const std::int64_t now = clock.unix_seconds();
  auto notice = co_await fetch_notice(exchange);
  if (!notice) co_return std::move(notice.error());
  if (json) {
    out << render::render_notice_json(*notice) << '\n';
  } else {
    out << render::render_notice(*notice, now);
  }
  out.flush();
  co_return CliOutcome::done();
}

asio::awaitable<CliOutcome> shutdown_answer_with(const Exchange& exchange, bool defer, std::ostream& out) {
  auto notice = co_await fetch_notice(exchange);
  if (!notice) co_return std::move(notice.error());
  const AnswerState state = answerable(*notice);
  if (auto refusal = message_for(state, defer)) co_return CliOutcome::failed(std::move(*refusal));

  const std::uint64_t episode = std::get<AnswerState::Open>(state.kind).episode;
  const Request answer = defer ? Request{Request::ShutdownDefer{episode}} : Request{Request::ShutdownIgnore{episode}};
  auto got = co_await exchange(answer);
  if (!got) co_return outcome_from(got.error());
  if (!std::holds_alternative<Response::Ok>(got->kind)) {
    co_return CliOutcome::failed(
        fmt::format("The agent gave an unexpected answer: {}", pellmora_ipc::message::to_string(*got)));
  }
  out << (defer ? "Defer sent: the countdown has restarted."
                : "Ignore sent: the agent will not shut this machine down for this power failure.")
      << '\n'
      << std::flush;
  co_return CliOutcome::done();
}

}  // namespace pellmora_agent::cli_client

namespace pellmora_agent {

asio::awaitable<cli_client::CliOutcome> shutdown_command(std::optional<cli::ShutdownAction> action, bool json) {
  auto form = cli_client::shutdown_form(action, json);
  if (!form) co_return std::move(form.error());
  const cli_client::Exchange exchange = cli_client::oneshot_exchange();
  if (const auto* show = std::get_if<cli_client::ShowForm>(&*form)) {
    const pellmora::Clock clock;
    co_return co_await cli_client::shutdown_show_with(exchange, show->json, cli_client::standard_output(), clock);
  }
  co_return co_await cli_client::shutdown_answer_with(exchange, std::get<cli_client::AnswerForm>(*form).defer,
                                                      cli_client::standard_output());
}

}  // namespace pellmora_agent
