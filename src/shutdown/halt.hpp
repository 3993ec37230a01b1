// Where the shutdown supervisor meets the rest of the system: the machine
// power-off and the recorder of episode outcomes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cause.hpp"

namespace pellmora_agent::shutdown::supervisor {

enum class ShutdownOutcome : std::uint8_t { Expired = 1, Deferred = 2, Ignored = 3, Cancelled = 4 };

// "Expired", "Deferred", "Ignored", "Cancelled": the text in log fields.
std::string_view outcome_name(ShutdownOutcome outcome);
// "expired", "deferred", "ignored", "cancelled": the word in recorded episodes.
std::string_view outcome_word(ShutdownOutcome outcome);

// One episode outcome for the cloud.
struct ShutdownEvent {
  std::string device_uid;
  std::uint64_t episode = 0;
  decide::Cause cause = decide::Cause::TimeCap;
  ShutdownOutcome outcome = ShutdownOutcome::Expired;
  std::optional<std::string> error;  // set only when the operating system refused the power-off

  bool operator==(const ShutdownEvent&) const = default;
};

}  // namespace pellmora_agent::shutdown::supervisor

namespace pellmora_agent::shutdown::halt {

using supervisor::ShutdownEvent;

class Halt {
 public:
  virtual ~Halt() = default;
  // Asks for the machine to be powered off, showing `reason`; the error text
  // says why it was not done.
  virtual std::expected<void, std::string> power_off(const std::string& reason) = 0;
};

class ShutdownRecorder {
 public:
  virtual ~ShutdownRecorder() = default;
  // Stores one outcome; never fails (an outcome that cannot be stored is lost).
  virtual void record(const ShutdownEvent& event) = 0;
};

// The recorder of a run that reaches no cloud.
class DiscardingRecorder final : public ShutdownRecorder {
 public:
  void record(const ShutdownEvent&) override {}
};

}  // namespace pellmora_agent::shutdown::halt
