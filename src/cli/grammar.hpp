// A small table-driven command-line parser: a command tree is declared as
// plain records (commands, options, positionals, value sets, help texts) and
// one generic parser and help generator work over it. The wording of its
// messages and the layout of its help pages follow clap 4, the parser the
// agent's users and scripts already know the output of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellmora_agent::cli {

// How a parse that produced no record ends: the text to print, where, and the
// process exit code.
enum class OutcomeKind { Help, Version, Failure };

struct ParseOutcome {
  OutcomeKind kind = OutcomeKind::Failure;
  std::string text;  // ends with a line break
  bool to_stdout = false;
  int exit_code = 1;

  friend bool operator==(const ParseOutcome&, const ParseOutcome&) = default;
};

}  // namespace pellmora_agent::cli

namespace pellmora_agent::cli::grammar {

// One word of a closed value set. Aliases are accepted but never shown.
struct PossibleValue {
  std::string name;
  std::string help;  // empty: the value has no help text of its own
  std::vector<std::string> aliases;
};

enum class ValueType {
  Text,      // any valid UTF-8, the empty text included
  Path,      // any bytes the operating system passes, but not empty
  Unsigned,  // a decimal integer from 0 to Arg::max
  Choice,    // one of Arg::values, matched exactly
};

enum class ArgKind {
  Value,       // --name <VALUE>
  Flag,        // --name, at most once
  Count,       // -v/--verbose, every occurrence adds one
  Positional,  // <VALUE>
};

struct Arg {
  std::string id;  // the name the value is read back by
  ArgKind kind = ArgKind::Value;
  std::string long_name;  // without the dashes; empty for positionals
  char short_name = 0;
  std::string value_name;  // Value and Positional only
  ValueType type = ValueType::Text;
  std::uint64_t max = 0;              // Unsigned only
  std::vector<PossibleValue> values;  // Choice only
  std::string help;                   // the summary, shown with -h
  std::string long_help;              // shown with --help; empty: the summary serves
  bool required = false;
  bool global = false;                 // declared on the root, accepted and listed at every level
  std::vector<std::string> conflicts;  // ids of arguments of the same command
};

struct Command {
  std::string name;
  std::string about;
  std::string long_about;       // empty: the summary serves
  std::string after_long_help;  // closes the --help page only (not -h); empty: nothing
  std::string version;          // root only: enables -V/--version
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  // With nothing at all after the command name, show its help as an error
  // instead of the missing-subcommand message.
  bool help_when_empty = false;
};

// What one command level of a successful parse holds.
struct Level {
  std::string name;                           // the command's name
  std::map<std::string, std::string> values;  // Value and Positional arguments
  std::map<std::string, std::size_t> counts;  // Flag and Count arguments: occurrences
};

// A successful parse: levels[0] is the root, each next one the subcommand
// named on the one before. Global arguments are gathered on the root: a value
// given at several levels keeps the deepest (the last typed), counts add up.
struct Matches {
  std::vector<Level> levels;
};

// Parses `args` (args[0] is the program as started; its file name goes into
// the usage lines) against the tree rooted at `root`.
std::variant<Matches, ParseOutcome> parse(const Command& root, const std::vector<std::string>& args);

// Jaro similarity of two texts, 0 to 1, compared byte by byte. Suggestions
// ("tip: a similar subcommand exists") are offered above 0.7.
double jaro(std::string_view a, std::string_view b);

}  // namespace pellmora_agent::cli::grammar
