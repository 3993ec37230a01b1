// Fakes of the power-off and the outcome recorder, for the tests of the
// supervisor and of everything that holds one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "halt.hpp"

namespace pellmora_agent::shutdown::testing {

class FakeHalt final : public halt::Halt {
 public:
  std::expected<void, std::string> power_off(const std::string& reason) override {
    reasons.push_back(reason);
    if (on_power_off) on_power_off();
    if (!refuse_with.empty()) return std::unexpected(refuse_with);
    return {};
  }
  std::vector<std::string> reasons;    // every power-off asked for
  std::string refuse_with;             // non-empty: refuse with this text
  std::function<void()> on_power_off;  // runs inside power_off, before it answers
};

class RecordingRecorder final : public halt::ShutdownRecorder {
 public:
  void record(const halt::ShutdownEvent& event) override { events.push_back(event); }
  std::vector<halt::ShutdownEvent> events;
};

}  // namespace pellmora_agent::shutdown::testing
