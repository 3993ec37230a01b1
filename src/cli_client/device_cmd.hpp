// `pellmora-agent device command`: one UPS command sent through the agent.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <cli/cli.hpp>
#include "exchange.hpp"
#include "outcome.hpp"
#include <pellmora_ipc/payload.hpp>

namespace pellmora_agent::cli_client::device_cmd {

// "Enable beeper" ... "Cancel battery test", by command code.
std::string_view label(cli::DeviceCommand command);

// One line of the UPS list shown when the command cannot pick a UPS alone:
// two spaces, the uid, and " (model)" (or the vendor) when that differs from the uid.
std::string device_line(const pellmora_ipc::payload::DeviceView& view);

// At most two exchanges: the snapshot (only without --device), then the command.
// The success line goes to `out`.
asio::awaitable<CliOutcome> device_command_with(const Exchange& exchange, const cli::DeviceCommandArgs& args,
                                                std::ostream& out);

}  // namespace pellmora_agent::cli_client::device_cmd

namespace pellmora_agent {

// The command as the entry point runs it: the agent's socket, standard output.
asio::awaitable<cli_client::CliOutcome> device_command(cli::DeviceCommandArgs args);

}  // namespace pellmora_agent
