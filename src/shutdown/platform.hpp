// The Linux power-off: an orderly `systemctl poweroff`, refused unless this
// process was started as the agent's service and armed by its entry point.
#pragma once

#include <memory>

#include <platform/command_runner.hpp>
#include "halt.hpp"

namespace pellmora_agent::shutdown::platform {

// The error text of a power-off in a process that was never armed.
inline constexpr std::string_view NOT_ARMED = "shutdown not armed: this process is not the pellmora-agent service";
// The error text of a power-off by a process without the right to do it.
inline constexpr std::string_view NO_PRIVILEGE =
    "the service does not hold the shutdown privilege (it does not run as root)";

// Arms the power-off for the rest of the process. Only the entry point calls
// it, and only for `service run`: no other process ever powers the machine off.
void arm();
bool armed();

class RealHalt final : public halt::Halt {
 public:
  explicit RealHalt(std::shared_ptr<pellmora_agent::platform::CommandRunner> runner);
  std::expected<void, std::string> power_off(const std::string& reason) override;

 private:
  std::shared_ptr<pellmora_agent::platform::CommandRunner> runner_;
};

// A new RealHalt running systemctl through the process runner.
std::shared_ptr<halt::Halt> real_halt();

}  // namespace pellmora_agent::shutdown::platform
