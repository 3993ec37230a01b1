// The six UPS commands and their three names: the command code a cloud command
// or a pipe request carries, the token the cloud knows them by, and the
// instant-command name the device sources carry out.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellmora_agent::command_map {

struct CommandNames {
  std::string_view token;
  std::string_view instant_command;
};

// Indexed by code - 1; codes run from 1 to 6.
inline constexpr std::array<CommandNames, 6> COMMANDS{{
    {"beeper_enable", "beeper.enable"},
    {"beeper_disable", "beeper.disable"},
    {"beeper_mute", "beeper.mute"},
    {"battery_test_quick", "test.battery.start.quick"},
    {"battery_test_deep", "test.battery.start.deep"},
    {"battery_test_cancel", "test.battery.stop"},
}};

// The command types of a cloud command that are not UPS commands; every other
// type is a UPS command when the table above has its code, and unknown when not.
enum class CloudCommand : std::uint8_t { SetVar = 7, Update = 8 };

constexpr bool is(std::uint8_t type, CloudCommand kind) { return type == static_cast<std::uint8_t>(kind); }

// The instant-command name of a code from 1 to 6; none for every other code.
std::optional<std::string_view> ctype_to_instant_command(std::uint8_t code);
// The token of a code from 1 to 6; none for every other code.
std::optional<std::string_view> ctype_to_token(std::uint8_t code);
// The token whose instant-command name is exactly `name` (same bytes, no trimming).
std::optional<std::string_view> instant_command_to_token(std::string_view name);
// The tokens of the names a device reports, each once, in order of first appearance;
// names without a token are left out.
std::vector<std::string> instant_commands_to_tokens(std::span<const std::string> names);

}  // namespace pellmora_agent::command_map
