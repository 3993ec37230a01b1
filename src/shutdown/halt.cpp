#include "halt.hpp"

namespace pellmora_agent::shutdown::supervisor {

std::string_view outcome_name(ShutdownOutcome outcome) {
  switch (outcome) {
    case ShutdownOutcome::Expired: return "Expired";
    case ShutdownOutcome::Deferred: return "Deferred";
    case ShutdownOutcome::Ignored: return "Ignored";
    case ShutdownOutcome::Cancelled: return "Cancelled";
  }
  return "?";
}

std::string_view outcome_word(ShutdownOutcome outcome) {
  switch (outcome) {
    case ShutdownOutcome::Expired: return "expired";
    case ShutdownOutcome::Deferred: return "deferred";
    case ShutdownOutcome::Ignored: return "ignored";
    case ShutdownOutcome::Cancelled: return "cancelled";
  }
  return "?";
}

}  // namespace pellmora_agent::shutdown::supervisor
