/*
 * Lays out the text of a command's help pages. help_page joins the about text, the usage line, a
 * Commands list, an Arguments section for positionals and an Options section. arg_entries writes
 * each section either as aligned one-line rows (-h) or, for --help, as a name line with its text
 * indented below. help_text picks each entry's words and recognises the built-in help and version
 * flags by address.
 */
#include "help.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace pellmora_agent::cli::grammar {
namespace {

constexpr std::string_view HELP_COMMAND_ARG_HELP = "Print help for the subcommand(s)";
// Help texts in --help start on their own line, indented this far.
constexpr std::size_t NEXT_LINE_INDENT = 10;

// Indents every line that has text; blank lines stay empty.
std::string indent_lines(std::string_view text, std::size_t by) {
  std::string out;
  std::size_t start = 0;
  // The loop runs while start <= size, so a trailing line break is kept without adding indented
  // space: "a\n" by 2 gives "  a\n", "a\n\nb" gives "  a\n\n  b", and empty text stays empty.
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    const auto line = text.substr(start, end - start);
    if (!line.empty()) out += spaces(by);
    out += line;
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// The help command row always comes last. The about texts start two columns past the longest name,
// so with config and help, help gets two spaces more than config.
std::string command_lines(const Command& cmd) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& sc : cmd.subcommands) rows.emplace_back(sc.name, sc.about);
  rows.emplace_back(HELP_COMMAND, HELP_COMMAND_ABOUT);
  std::size_t longest = 0;
  for (const auto& [name, about] : rows) longest = std::max(longest, width(name));
  std::string out;
  for (const auto& [name, about] : rows) out += "  " + name + spaces(longest + 2 - width(name)) + about + "\n";
  return out;
}

std::string help_text(const Grammar& grammar, const Command& cmd, const Arg& arg, bool long_form) {
  // Compared by address, so only the built-in flag objects get these fixed texts. The hint about
  // the other form appears only when long_differs reports that the two pages differ.
  if (&arg == &help_flag()) {
    if (!grammar.long_differs(cmd)) return "Print help";
    return long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
  }
  if (&arg == &version_flag()) return "Print version";
  return (long_form && !arg.long_help.empty()) ? arg.long_help : arg.help;
}

// The name column of an entry: "  -v, --verbose...", "      --config <PATH>", "  <COMMAND>".
std::string name_column(const Arg& arg) {
  // Options without a short name get four spaces in place of "-v, ", so all long names line up.
  if (arg.kind == ArgKind::Positional) return "  " + display(arg);
  std::string out = "  ";
  if (arg.short_name != 0) {
    out += std::string("-") + arg.short_name;
    if (!arg.long_name.empty()) out += ", ";
  } else {
    out += "    ";
  }
  if (!arg.long_name.empty()) out += display(arg);
  return out;
}

std::string long_entry_text(const Grammar& grammar, const Command& cmd, const Arg& arg) {
  std::string text = help_text(grammar, cmd, arg, true);
  if (arg.values.empty()) return text;
  // Values with no help fit on one bracketed line. Otherwise each value gets a line, with helps
  // aligned: for on and off, "- on:  " and "- off: ".
  if (!values_have_help(arg)) return text + "\n\n[possible values: " + join(shown_values(arg), ", ") + "]";
  std::size_t longest = 0;
  for (const auto& v : arg.values) longest = std::max(longest, width(v.name));
  text += "\n\nPossible values:";
  for (const auto& v : arg.values) {
    text += "\n- " + v.name;
    if (!v.help.empty()) text += ": " + spaces(longest - width(v.name)) + v.help;
  }
  return text;
}

std::string arg_entries(const Grammar& grammar, const Command& cmd, const std::vector<const Arg*>& args,
                        bool long_form) {
  std::string out;
  if (long_form) {
    bool first = true;
    for (const Arg* a : args) {
      if (!first) out += "\n";
      first = false;
      out += name_column(*a) + "\n" + indent_lines(long_entry_text(grammar, cmd, *a), NEXT_LINE_INDENT) + "\n";
    }
    return out;
  }
  std::size_t longest = 0;
  // The width is taken per call, so Arguments and Options align independently: with --json and
  // --config <PATH>, --json gets 11 spaces.
  for (const Arg* a : args) longest = std::max(longest, width(display(*a)));
  for (const Arg* a : args) {
    // Both kinds align their texts two columns past the longest name; options
    // carry the four columns of the short form in front.
    const std::size_t pad = longest + 2 - width(display(*a));
    std::string text = help_text(grammar, cmd, *a, false);
    if (!a->values.empty()) text += " [possible values: " + join(shown_values(*a), ", ") + "]";
    out += name_column(*a) + spaces(pad) + text + "\n";
  }
  return out;
}

}  // namespace

std::string help_page(const Grammar& grammar, const Command& cmd, const std::string& path, bool long_form) {
  std::string out = (long_form && !cmd.long_about.empty()) ? cmd.long_about : cmd.about;
  out += "\n\nUsage: " + grammar.usage(cmd, path) + "\n";
  // Commands appears only when there are subcommands and Arguments only with positionals; Options
  // is always written.
  if (!cmd.subcommands.empty()) out += "\nCommands:\n" + command_lines(cmd);
  const auto positionals = Grammar::positionals_of(cmd);
  if (!positionals.empty()) out += "\nArguments:\n" + arg_entries(grammar, cmd, positionals, long_form);
  out += "\nOptions:\n" + arg_entries(grammar, cmd, grammar.options_of(cmd), long_form);
  if (long_form && !cmd.after_long_help.empty()) out += "\n" + cmd.after_long_help + "\n";
  return out;
}

std::string help_command_page(const std::string& path) {
  std::string out(HELP_COMMAND_ABOUT);
  out += "\n\nUsage: " + path + " [COMMAND]...\n";
  out += "\nArguments:\n  [COMMAND]...  " + std::string(HELP_COMMAND_ARG_HELP) + "\n";
  return out;
}

}  // namespace pellmora_agent::cli::grammar
