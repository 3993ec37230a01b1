// The command line of pellmora-agent: the records a successful parse yields,
// the command description they are read from, and the parse itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "grammar.hpp"
#include <config/config.hpp>

namespace pellmora_agent::cli {

// The actions of `service`.
enum class ServiceAction { Install, Uninstall, Start, Stop, Run };

// The answers `shutdown` can give to a running countdown.
enum class ShutdownAction { Defer, Ignore };

// The values of `config set --shutdown`.
enum class OnOff { On, Off };

// The values of `config set --set-source`; the simulator is not offered there.
enum class SourceArg { Usb, Snmp };

// The six UPS commands; each value is the command code the agent is sent.
enum class DeviceCommand : std::uint8_t {
  BeeperEnable = 1,
  BeeperDisable = 2,
  BeeperMute = 3,
  BatteryTestQuick = 4,
  BatteryTestDeep = 5,
  BatteryTestCancel = 6,
};

struct ConfigSetArgs {
  std::optional<SourceArg> set_source;
  std::optional<std::uint32_t> target;
  bool add_target = false;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> name;
  bool community_stdin = false;
  bool clear_community = false;
  std::optional<OnOff> shutdown;
  std::optional<std::string> mains_device;
  std::optional<std::uint32_t> countdown;
  std::optional<std::uint32_t> max_on_battery;

  friend bool operator==(const ConfigSetArgs&, const ConfigSetArgs&) = default;
};

struct TestSnmpArgs {
  std::optional<std::uint32_t> target;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool community_stdin = false;

  friend bool operator==(const TestSnmpArgs&, const TestSnmpArgs&) = default;
};

namespace config_action {
struct Show {
  bool json = false;
  friend bool operator==(const Show&, const Show&) = default;
};
struct Set {
  ConfigSetArgs args;
  friend bool operator==(const Set&, const Set&) = default;
};
struct TestSnmp {
  TestSnmpArgs args;
  friend bool operator==(const TestSnmp&, const TestSnmp&) = default;
};
}  // namespace config_action
using ConfigAction = std::variant<config_action::Show, config_action::Set, config_action::TestSnmp>;

struct DeviceCommandArgs {
  DeviceCommand command = DeviceCommand::BeeperEnable;
  std::optional<std::string> device;
  bool yes = false;

  friend bool operator==(const DeviceCommandArgs&, const DeviceCommandArgs&) = default;
};

namespace device_action {
struct Command {
  DeviceCommandArgs args;
  friend bool operator==(const Command&, const Command&) = default;
};
}  // namespace device_action
using DeviceAction = std::variant<device_action::Command>;

// One record per subcommand, in the order the help lists them.
namespace command {
struct Run {
  friend bool operator==(const Run&, const Run&) = default;
};
struct Enroll {
  std::string code;
  std::optional<std::string> url;
  friend bool operator==(const Enroll&, const Enroll&) = default;
};
struct Service {
  ServiceAction action = ServiceAction::Run;
  friend bool operator==(const Service&, const Service&) = default;
};
struct Status {
  bool json = false;
  friend bool operator==(const Status&, const Status&) = default;
};
struct Shutdown {
  std::optional<ShutdownAction> action;
  bool json = false;
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
struct Config {
  ConfigAction action;
  friend bool operator==(const Config&, const Config&) = default;
};
struct Device {
  DeviceAction action;
  friend bool operator==(const Device&, const Device&) = default;
};
struct Watch {
  bool json = false;
  friend bool operator==(const Watch&, const Watch&) = default;
};
}  // namespace command
using Command = std::variant<command::Run, command::Enroll, command::Service, command::Status, command::Shutdown,
                             command::Config, command::Device, command::Watch>;

struct Cli {
  std::optional<std::filesystem::path> config;
  std::optional<config::SourceKind> source;
  std::uint8_t verbose = 0;  // occurrences of -v/--verbose, stopping at 255
  std::optional<Command> command;

  // The record with an absent command replaced by Run, the foreground agent.
  static Cli command_or_default(Cli cli);

  friend bool operator==(const Cli&, const Cli&) = default;
};

// The whole grammar: identity, global options, subcommands and their actions.
// Parsing and every help page come from this one description.
const grammar::Command& command_description();

// Parses the process arguments (args[0] is the program as started). Help and
// version requests and failures come back as the text to print, where to print
// it and the exit code.
std::variant<Cli, ParseOutcome> parse(const std::vector<std::string>& args);

// Blanks `code` out of the process's own argument memory (as "--code=<code>"
// or as the word after "--code"), so that /proc/<pid>/cmdline, which every
// local user can read, no longer shows it. Call it on main's argv once the
// arguments are parsed: the parsed copy is what the command uses.
void hide_code_in_arguments(int argc, char** argv, std::string_view code);

}  // namespace pellmora_agent::cli
