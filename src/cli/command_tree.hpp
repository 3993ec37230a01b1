// What the parser and the help pages both read from a command tree: the
// arguments of each level with the parser's own flags, the usage lines, and
// how an argument is named.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "grammar.hpp"

namespace pellmora_agent::cli::grammar {

// The subcommand every command with subcommands gets from the parser itself.
inline constexpr std::string_view HELP_COMMAND = "help";
inline constexpr std::string_view HELP_COMMAND_ABOUT = "Print this message or the help of the given subcommand(s)";

// The flags every command gets from the parser itself.
const Arg& help_flag();
const Arg& version_flag();

std::string join(const std::vector<std::string>& items, std::string_view sep);
// Columns of a text in a terminal: one per Unicode scalar value.
std::size_t width(std::string_view text);
std::string spaces(std::size_t n);

std::vector<std::string> shown_values(const Arg& arg);
bool values_have_help(const Arg& arg);

// How an argument is named in usage lines and messages: --config <PATH>,
// --verbose..., --json, <COMMAND>.
std::string display(const Arg& arg, bool as_required = false);

// The lookups of one command tree, the tree rooted at `root`: which arguments
// and subcommands each command has, and its usage lines.
class Grammar {
 public:
  explicit Grammar(const Command& root) : root_(root) {}

  bool is_root(const Command& cmd) const { return &cmd == &root_; }

  // Arguments known at a level, in the order the help lists them: the
  // command's own, then the globals, then the parser's own flags.
  std::vector<const Arg*> args_of(const Command& cmd) const {
    std::vector<const Arg*> out;
    for (const auto& a : cmd.args) out.push_back(&a);
    if (!is_root(cmd)) {
      for (const auto& a : root_.args) {
        if (a.global) out.push_back(&a);
      }
    }
    out.push_back(&help_flag());
    if (is_root(cmd) && !root_.version.empty()) out.push_back(&version_flag());
    return out;
  }

  std::vector<const Arg*> options_of(const Command& cmd) const {
    std::vector<const Arg*> out;
    for (const Arg* a : args_of(cmd)) {
      if (a->kind != ArgKind::Positional) out.push_back(a);
    }
    return out;
  }

  static std::vector<const Arg*> positionals_of(const Command& cmd) {
    std::vector<const Arg*> out;
    for (const auto& a : cmd.args) {
      if (a.kind == ArgKind::Positional) out.push_back(&a);
    }
    return out;
  }

  const Arg* find_long(const Command& cmd, std::string_view name) const {
    for (const Arg* a : options_of(cmd)) {
      if (!a->long_name.empty() && a->long_name == name) return a;
    }
    return nullptr;
  }

  const Arg* find_short(const Command& cmd, char c) const {
    for (const Arg* a : options_of(cmd)) {
      if (a->short_name != 0 && a->short_name == c) return a;
    }
    return nullptr;
  }

  const Arg* find_id(const Command& cmd, std::string_view id) const {
    for (const Arg* a : args_of(cmd)) {
      if (a->id == id) return a;
    }
    return nullptr;
  }

  static const Command* find_subcommand(const Command& cmd, std::string_view name) {
    for (const auto& sc : cmd.subcommands) {
      if (sc.name == name) return &sc;
    }
    return nullptr;
  }

  static std::vector<std::string> subcommand_names(const Command& cmd) {
    std::vector<std::string> names;
    for (const auto& sc : cmd.subcommands) names.push_back(sc.name);
    if (!cmd.subcommands.empty()) names.emplace_back(HELP_COMMAND);
    return names;
  }

  // The long form differs from the summary when something has a long text:
  // then the help flag says so.
  bool long_differs(const Command& cmd) const {
    if (!cmd.long_about.empty() || !cmd.after_long_help.empty()) return true;
    return std::ranges::any_of(args_of(cmd),
                               [](const Arg* a) { return !a->long_help.empty() || values_have_help(*a); });
  }

  // ---- Usage lines ----

  std::string usage(const Command& cmd, const std::string& path) const {
    std::string out = path;
    const auto options = options_of(cmd);
    const bool any_optional = std::ranges::any_of(
        options, [](const Arg* a) { return !a->required && a != &help_flag() && a != &version_flag(); });
    if (any_optional) out += " [OPTIONS]";
    for (const Arg* a : options) {
      if (a->required) out += " " + display(*a);
    }
    for (const Arg* a : positionals_of(cmd)) out += " " + display(*a);
    if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return out;
  }

  // The usage line of an error that knows which arguments were in play: the
  // required ones and the ones given, nothing else.
  std::string usage_with(const Command& cmd, const std::string& path, const std::vector<std::string>& used) const {
    if (used.empty()) return usage(cmd, path);
    std::vector<std::string> ids;
    for (const auto& a : cmd.args) {
      if (a.required) ids.push_back(a.id);
    }
    for (const auto& id : used) {
      if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
    }
    std::string out = path;
    for (const auto& id : ids) {
      const Arg* a = find_id(cmd, id);
      if (a != nullptr && a->kind != ArgKind::Positional) out += " " + display(*a, true);
    }
    for (const Arg* a : positionals_of(cmd)) {
      if (std::ranges::find(ids, a->id) != ids.end()) out += " " + display(*a, true);
    }
    if (cmd.subcommand_required) out += " <COMMAND>";
    return out;
  }

 private:
  const Command& root_;
};

}  // namespace pellmora_agent::cli::grammar
