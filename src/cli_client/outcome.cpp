#include "cli_client/outcome.hpp"

#include <fmt/format.h>

#include "pellmora_ipc/message.hpp"
#include "pellmora_ipc/oneshot.hpp"

namespace pellmora_agent::cli_client {

namespace {
using pellmora_ipc::oneshot::OneShotError;
}  // namespace

int CliOutcome::exit_code() const { return kind == Kind::Done ? 0 : static_cast<int>(kind) - 1; }

CliOutcome outcome_from(const OneShotError& error) {
  using pellmora_ipc::message::DenyReason;
  switch (error.kind) {
    case OneShotError::Kind::Transport: return CliOutcome::service_unreachable(std::string(NOT_ANSWERING));
    case OneShotError::Kind::UntrustedOwner: return CliOutcome::service_unreachable(std::string(NOT_THE_SERVICE));
    case OneShotError::Kind::Protocol: return CliOutcome::failed(error.text);
    case OneShotError::Kind::Denied:
      if (error.reason == DenyReason::NotPrivileged) {
        return CliOutcome::needs_administrator(
            "This operation requires administrator privileges. Re-run the command as root (for example with sudo).");
      }
      if (error.reason == DenyReason::ProtocolMismatch) return CliOutcome::failed(std::string(PROTOCOL_MISMATCH));
      return CliOutcome::failed(
          "The agent refused the request because it did not recognise it as valid. That is a defect in this program, "
          "not an operator mistake: please report it.");
    case OneShotError::Kind::AgentError: return CliOutcome::failed(error.text);
  }
  return CliOutcome::failed(error.text);
}

CliOutcome outcome_from_disconnect(std::uint8_t cls, std::string detail) {
  switch (cls) {
    case 1: return outcome_from(OneShotError::transport(std::string(detail)));
    case 2: return outcome_from(OneShotError{OneShotError::Kind::UntrustedOwner, {}, {}});
    case 3: return outcome_from(OneShotError{OneShotError::Kind::Denied, {}, pellmora_ipc::message::DenyReason::ProtocolMismatch});
    default: return CliOutcome::failed(std::string(detail));
  }
}

CliOutcome unexpected_answer(std::string_view request, const pellmora_ipc::message::Response& answer) {
  return CliOutcome::failed(fmt::format("The agent gave an unexpected answer to {}: {}", request, answer.name()));
}

}  // namespace pellmora_agent::cli_client
