#include "device_cmd.hpp"

#include <ostream>
#include <variant>

#include <fmt/format.h>

namespace pellmora_agent::cli_client::device_cmd {

namespace {

using pellmora_ipc::message::Request;
using pellmora_ipc::message::Response;
using pellmora_ipc::payload::DeviceView;
using pellmora_ipc::payload::SnapshotPayload;

bool is_battery_test(cli::DeviceCommand command) {
  return command == cli::DeviceCommand::BatteryTestQuick || command == cli::DeviceCommand::BatteryTestDeep;
}

std::string unconfirmed_message(cli::DeviceCommand command) {
  return fmt::format(
      "{} was not sent. A battery test transfers the load onto the battery: if this UPS powers equipment that matters "
      "- including the machine you are typing on - a battery that fails during the test takes it down. Add \"--yes\" "
      "to run it anyway.",
      label(command));
}

std::string several_message(const std::vector<DeviceView>& devices) {
  std::string text =
      fmt::format("The agent sees {} UPS units, so say which one with \"--device <UID>\":", devices.size());
  for (const auto& device : devices) {
    text += '\n';
    text += device_line(device);
  }
  return text;
}

// The uid of the only UPS the agent sees, or the outcome to end with.
asio::awaitable<std::variant<std::string, CliOutcome>> only_device(const Exchange& exchange) {
  const Request ask{Request::GetSnapshot{}};
  auto got = co_await exchange(ask);
  if (!got) co_return outcome_from(got.error());
  const auto* snapshot = std::get_if<SnapshotPayload>(&got->kind);
  if (snapshot == nullptr) co_return unexpected_answer("GetSnapshot", *got);
  if (snapshot->devices.empty()) {
    co_return CliOutcome::failed(
        "The agent sees no UPS, so there is nothing to send a command to. \"pellmora-agent status\" says what it is "
        "reading.");
  }
  if (snapshot->devices.size() > 1) co_return CliOutcome::failed(several_message(snapshot->devices));
  co_return snapshot->devices.front().device_uid;
}

}  // namespace

std::string_view label(cli::DeviceCommand command) {
  switch (command) {
    case cli::DeviceCommand::BeeperEnable: return "Enable beeper";
    case cli::DeviceCommand::BeeperDisable: return "Disable beeper";
    case cli::DeviceCommand::BeeperMute: return "Mute beeper";
    case cli::DeviceCommand::BatteryTestQuick: return "Quick battery test";
    case cli::DeviceCommand::BatteryTestDeep: return "Deep battery test";
    case cli::DeviceCommand::BatteryTestCancel: return "Cancel battery test";
  }
  return "UPS command";
}

std::string device_line(const DeviceView& view) {
  const std::optional<std::string>& named = view.model ? view.model : view.vendor;
  if (!named || *named == view.device_uid) return "  " + view.device_uid;
  return fmt::format("  {} ({})", view.device_uid, *named);
}

asio::awaitable<CliOutcome> device_command_with(const Exchange& exchange, const cli::DeviceCommandArgs& args,
                                                std::ostream& out) {
  // A battery test without confirmation never reaches the pipe at all.
  if (is_battery_test(args.command) && !args.yes) co_return CliOutcome::failed(unconfirmed_message(args.command));

  std::string uid;
  if (args.device) {
    uid = *args.device;
  } else {
    auto picked = co_await only_device(exchange);
    if (auto* outcome = std::get_if<CliOutcome>(&picked)) co_return std::move(*outcome);
    uid = std::get<std::string>(std::move(picked));
  }

  const Request send{Request::SendCommand{uid, static_cast<std::uint8_t>(args.command)}};
  auto got = co_await exchange(send);
  if (!got) co_return outcome_from(got.error());
  if (!std::holds_alternative<Response::Ok>(got->kind)) co_return unexpected_answer("SendCommand", *got);
  out << label(args.command) << " succeeded on " << uid << ".\n" << std::flush;
  co_return CliOutcome::done();
}

}  // namespace pellmora_agent::cli_client::device_cmd

namespace pellmora_agent {

asio::awaitable<cli_client::CliOutcome> device_command(cli::DeviceCommandArgs args) {
  const cli_client::Exchange exchange = cli_client::oneshot_exchange();
  co_return co_await cli_client::device_cmd::device_command_with(exchange, args, cli_client::standard_output());
}

}  // namespace pellmora_agent
