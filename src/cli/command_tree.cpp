/*
 * Implements the helpers the header declares: the two built-in flags, the text joining, width and
 * padding helpers, and how an argument is named in messages. The built-in flags are built once as
 * function-local statics, so their addresses stay fixed and callers can recognise them by
 * identity.
 */
#include "command_tree.hpp"

#include <utility>

#include <pellmora/unicode.hpp>

namespace pellmora_agent::cli::grammar {
namespace {

Arg make_builtin(std::string id, char short_name, std::string long_name) {
  Arg a;
  a.id = std::move(id);
  a.kind = ArgKind::Flag;
  a.short_name = short_name;
  a.long_name = std::move(long_name);
  return a;
}

}  // namespace

const Arg& help_flag() {
  // Built on the first call and kept for the whole program, so Grammar and the parser can test
  // `&arg == &help_flag()`.
  static const Arg ARG = make_builtin("help", 'h', "help");
  return ARG;
}
const Arg& version_flag() {
  static const Arg ARG = make_builtin("version", 'V', "version");
  return ARG;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    // The separator goes only between items: {"a","b"} with ", " gives "a, b", and an empty list
    // gives an empty string.
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

std::size_t width(std::string_view text) { return pellmora::unicode::scalar_count(text); }

std::string spaces(std::size_t n) { return std::string(n, ' '); }

std::vector<std::string> shown_values(const Arg& arg) {
  std::vector<std::string> names;
  for (const auto& v : arg.values) names.push_back(v.name);
  return names;
}

bool values_have_help(const Arg& arg) {
  return std::any_of(arg.values.begin(), arg.values.end(), [](const PossibleValue& v) { return !v.help.empty(); });
}

std::string display(const Arg& arg, bool as_required) {
  if (arg.kind == ArgKind::Positional) {
    return (arg.required || as_required) ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
  }
  // Options show their long name when they have one; an option with only the short name 'v' shows
  // as -v.
  std::string out = arg.long_name.empty() ? std::string("-") + arg.short_name : "--" + arg.long_name;
  if (arg.kind == ArgKind::Value) out += " <" + arg.value_name + ">";
  if (arg.kind == ArgKind::Count) out += "...";
  return out;
}

}  // namespace pellmora_agent::cli::grammar
