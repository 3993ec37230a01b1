// What a device source hands out to carry out UPS commands: the cloud's command
// processor and the cloud loop (for device commands from pipe clients) own one
// each and call it from their own tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <pellmora/error.hpp>

namespace pellmora_agent::command {

// Why a source turns away a command for a UPS that is not one of its own.
inline constexpr std::string_view UNKNOWN_DEVICE = "unknown device";

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;

  // Whether `device_uid` names one of the source's own UPSes; a command for
  // any other uid must reach no UPS, and fails with UNKNOWN_DEVICE. No
  // default: an executor that forgot it would carry out commands meant for
  // another UPS.
  virtual asio::awaitable<pellmora::Status> accepts_device(std::string device_uid) = 0;

  // The instant-command names (dotted, such as "beeper.mute") the UPS accepts.
  virtual asio::awaitable<std::vector<std::string>> supported_instcmds() = 0;

  // Runs one instant command. A failure carries one sentence for the operator
  // (its headline), which travels unchanged to the cloud or the pipe client.
  virtual asio::awaitable<pellmora::Status> execute(std::string name) = 0;

  // Writes one UPS variable; on success the value read back from the device,
  // when the device lets it be read.
  virtual asio::awaitable<pellmora::Result<std::optional<std::string>>> set_var(std::string name,
                                                                                std::string value) = 0;
};

}  // namespace pellmora_agent::command
