// `pellmora-agent shutdown [--json] [defer|ignore]`: looks at the automatic
// shutdown of this machine, or answers its countdown.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include <cli/cli.hpp>
#include "exchange.hpp"
#include "outcome.hpp"
#include <pellmora/clock.hpp>
#include <pellmora_ipc/shutdown.hpp>

namespace pellmora_agent::cli_client {

using pellmora_ipc::shutdown::ShutdownNotice;
using pellmora_ipc::shutdown::ShutdownPhase;

// The form to run: look (as JSON or text), or answer (defer or ignore).
struct ShowForm {
  bool json = false;
  bool operator==(const ShowForm&) const = default;
};
struct AnswerForm {
  bool defer = false;
  bool operator==(const AnswerForm&) const = default;
};
using ShutdownForm = std::variant<ShowForm, AnswerForm>;

// Refuses an answer together with --json before anything is contacted.
std::expected<ShutdownForm, CliOutcome> shutdown_form(std::optional<cli::ShutdownAction> action, bool json);

// What the notice leaves to answer.
struct AnswerState {
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  struct Open {
    std::uint64_t episode = 0;
    bool can_defer = false;
    bool operator==(const Open&) const = default;
  };
  struct Over {
    ShutdownPhase phase = ShutdownPhase::Cancelled;
    bool operator==(const Over&) const = default;
  };
  std::variant<Nothing, Open, Over> kind;
  bool operator==(const AnswerState&) const = default;
};
AnswerState answerable(const std::optional<ShutdownNotice>& notice);

// Why the answer cannot be sent, or none when it may be.
std::optional<std::string> message_for(const AnswerState& state, bool defer);

// The sentence of a phase that is over (Ignored, Cancelled, Expired); also
// what `watch` shows for such a notice.
std::string_view over_sentence(ShutdownPhase phase);

// "Mains power is out and the battery of UPS "{uid}" is about to run out." or
// "UPS "{uid}" has been on battery for too long.", by the notice's cause.
std::string cause_sentence(const ShutdownNotice& notice);

// One exchange: get_shutdown_notice. The notice (or none), or the outcome to end with.
asio::awaitable<std::expected<std::optional<ShutdownNotice>, CliOutcome>> fetch_notice(const Exchange& exchange);

asio::awaitable<CliOutcome> shutdown_show_with(const Exchange& exchange, bool json, std::ostream& out,
                                               const pellmora::Clock& clock);
asio::awaitable<CliOutcome> shutdown_answer_with(const Exchange& exchange, bool defer, std::ostream& out);

namespace render {
// The text for a person; ends with a line end.
std::string render_notice(const std::optional<ShutdownNotice>& notice, std::int64_t now);
// {"notice":<notice or null>}, no line end.
std::string render_notice_json(const std::optional<ShutdownNotice>& notice);
}  // namespace render

}  // namespace pellmora_agent::cli_client

namespace pellmora_agent {

// The command as the entry point runs it. (`pellmora_agent::shutdown` names the
// agent's shutdown area, hence the suffix.)
asio::awaitable<cli_client::CliOutcome> shutdown_command(std::optional<cli::ShutdownAction> action, bool json);

}  // namespace pellmora_agent
