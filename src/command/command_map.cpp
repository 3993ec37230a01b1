/*
 * Translates between a command's code, its cloud token and its instant-command name by reading the
 * COMMANDS table: a code indexes it directly after one bounds check, while a name is found by a
 * linear scan over its six entries.
 */
#include "command_map.hpp"

#include <algorithm>

namespace pellmora_agent::command_map {

namespace {

const CommandNames* entry(std::uint8_t code) {
  // Code 0 wraps to 255 and falls out with every code above 6.
  const auto index = static_cast<std::uint8_t>(code - 1);
  return index < COMMANDS.size() ? &COMMANDS[index] : nullptr;
}

}  // namespace

std::optional<std::string_view> ctype_to_instant_command(std::uint8_t code) {
  if (const auto* e = entry(code)) return e->instant_command;
  return std::nullopt;
}

std::optional<std::string_view> ctype_to_token(std::uint8_t code) {
  if (const auto* e = entry(code)) return e->token;
  return std::nullopt;
}

std::optional<std::string_view> instant_command_to_token(std::string_view name) {
  for (const auto& e : COMMANDS) {
    if (e.instant_command == name) return e.token;
  }
  return std::nullopt;
}

std::vector<std::string> instant_commands_to_tokens(std::span<const std::string> names) {
  std::vector<std::string> tokens;
  for (const auto& name : names) {
    auto token = instant_command_to_token(name);
    if (!token) continue;
    // Repeats are found by scanning the tokens gathered so far; there are at most six distinct
    // tokens, so the search stays short.
    if (std::find(tokens.begin(), tokens.end(), *token) != tokens.end()) continue;
    tokens.emplace_back(*token);
  }
  return tokens;
}

}  // namespace pellmora_agent::command_map
