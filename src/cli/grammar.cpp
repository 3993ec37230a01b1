/*
 * Turns a command line into per-level matches, or into a finished outcome: help, version or an
 * error text. parse makes a Parser that walks the words once and pushes a LevelState each time a
 * subcommand is named, so later words are resolved against that command. After the last word, each
 * level is checked from the deepest up for a missing subcommand, conflicts and missing required
 * arguments. gather then moves the levels into Matches and folds global arguments back into the
 * root level. Every error text is assembled by failure, with tips and a usage line taken from
 * Grammar.
 */
#include "grammar.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "command_tree.hpp"
#include "help.hpp"
#include <pellmora/unicode.hpp>

namespace pellmora_agent::cli::grammar {
namespace {

// ---- Texts ------------------------------------------------------------------

// Shows bytes that are not UTF-8 the way a message can carry them: each
// offending byte becomes U+FFFD.
std::string lossy(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    // The offset of the first bad byte splits the text: the part before it is kept, one
    // replacement is appended, and scanning resumes one byte past it, so a run of three bad bytes
    // yields three replacements.
    const auto bad = pellmora::unicode::first_invalid_utf8(text);
    if (!bad) {
      out += text;
      break;
    }
    out += text.substr(0, *bad);
    out += "\xEF\xBF\xBD";
    text.remove_prefix(*bad + 1);
  }
  return out;
}

// The candidates that a mistyped word resembles, best last (the order clap
// reports them in).
std::vector<std::string> similar(std::string_view word, const std::vector<std::string>& candidates) {
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& c : candidates) {
    const double score = jaro(word, c);
    // Only candidates scoring above 0.7 are kept; "confg" against "config" scores (5/5 + 5/6 +
    // 5/5) / 3, about 0.94, so it qualifies.
    if (score > 0.7) scored.emplace_back(score, c);
  }
  // Sorting by ascending score puts the closest match last, which is why callers take back();
  // equal scores keep the candidates' order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [score, c] : scored) out.push_back(std::move(c));
  return out;
}

// ---- The command levels of one parse ---------------------------------------

struct LevelState {
  const Command* cmd = nullptr;
  std::string path;  // "pellmora-agent config set": how usage lines name the command
  // What gather hands back for this command: values and counts keyed by argument id.
  Level level;
  std::vector<std::string> order;  // ids in the order they were first given here
  // Index into positionals_of(cmd) of the next slot to fill; once it reaches their count, further
  // plain words become errors or subcommand suggestions.
  std::size_t next_positional = 0;
  // Raised by flag, start_value and positional; validate uses zero to detect a bare command for
  // help_when_empty.
  std::size_t given = 0;  // arguments typed at this level, globals included
};

// ---- Messages ---------------------------------------------------------------

ParseOutcome failure(std::string message, const std::vector<std::string>& tips, std::optional<std::string> usage) {
  // Builds the whole text: the error line, a blank line and then each tip, an optional usage line,
  // and a fixed closing line. The outcome ends in 1, where help and version end in 0.
  std::string text = "error: " + std::move(message);
  if (!tips.empty()) text += "\n";
  for (const auto& tip : tips) text += "\n  tip: " + tip;
  if (usage) text += "\n\nUsage: " + *usage;
  text += "\n\nFor more information, try '--help'.\n";
  return ParseOutcome{OutcomeKind::Failure, std::move(text), false, 1};
}

std::string with_values(std::string message, const std::vector<std::string>& values, std::string_view list_name) {
  // The list goes on its own line in brackets, e.g. "[possible values: a, b]", and is left out
  // entirely when empty.
  if (!values.empty()) message += "\n  [" + std::string(list_name) + ": " + join(values, ", ") + "]";
  return message;
}

ParseOutcome empty_value(const Arg& arg) {
  // Covers an option with no following value, one still pending at the end, and an empty Path or
  // unmatched empty Choice; choices are listed when the argument has any.
  return failure(with_values("a value is required for '" + display(arg) + "' but none was supplied", shown_values(arg),
                             "possible values"),
                 {}, std::nullopt);
}

// Reads a decimal integer the way the standard library of the language clap
// is written in does (an optional sign, digits only, 64-bit signed), so the
// reasons match its messages word for word.
std::variant<std::int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    // A lone sign has no digits, so "-" and "+" get the digit reason, not the empty-string one.
    if (text.empty()) return std::string("invalid digit found in string");
  }
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      // Overflow is tested before multiplying, and negatives accumulate downward so the minimum
      // still parses: with value -922337203685477580, digit 8 meets the bound exactly and yields
      // -9223372036854775808, while digit 9 fails because C++ division truncates the bound toward
      // zero.
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
        return std::string("number too small to fit in target type");
      }
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return std::string("number too large to fit in target type");
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

// ---- The parser -------------------------------------------------------------

class Parser {
 public:
  Parser(const Command& root, const std::vector<std::string>& args) : grammar_(root), root_(root), args_(args) {
    bin_ = root.name;
    if (!args.empty()) {
      const auto& argv0 = args.front();
      // Usage lines name the binary by the last path segment, so "/usr/bin/tool" gives "tool"; a
      // trailing slash leaves an empty segment and keeps the root command's name.
      const auto slash = argv0.find_last_of('/');
      std::string file = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
      if (!file.empty()) bin_ = lossy(file);
    }
  }

  std::variant<Matches, ParseOutcome> run() {
    // The root level is pushed before any word is read, so here() and cmd() always have a level to
    // return.
    levels_.push_back(LevelState{&root_, bin_, Level{root_.name, {}, {}}, {}, 0, 0});
    if (auto stop = parse_words()) return std::move(*stop);
    // Deepest first, so an error in the subcommand the user ended on is reported before one in any
    // of its parents.
    for (std::size_t k = levels_.size(); k-- > 0;) {
      if (auto stop = validate(k)) return std::move(*stop);
    }
    return gather();
  }

 private:
  // Both read the deepest level pushed so far, which changes as subcommands are named.
  LevelState& here() { return levels_.back(); }
  const Command& cmd() { return *levels_.back().cmd; }

  std::optional<ParseOutcome> parse_words() {
    const Arg* pending = nullptr;  // an option still waiting for its value
    bool trailing = false;         // after "--" every word is a value
    // pos_ is a member so that help_command and in_later_subcommand can look at the words after
    // the current one.
    for (pos_ = 1; pos_ < args_.size(); ++pos_) {
      const std::string& word = args_[pos_];
      // A lone "-" is not flag-like, so it is taken as a value or a positional.
      const bool flag_like = !trailing && word.size() > 1 && word.front() == '-';
      if (pending != nullptr) {
        if (!flag_like) {
          if (auto stop = store_value(*pending, word)) return stop;
          pending = nullptr;
          continue;
        }
        // A word that is itself an option ends the one before without a value;
        // an unknown word is reported as such.
        if (auto stop = check_known_flag(word)) return stop;
        return empty_value(*pending);
      }
      if (trailing) {
        // After "--" a subcommand name is still stored as a positional; only when no positional
        // slot is left is the escape itself reported.
        const bool names_command =
            (!cmd().subcommands.empty() && word == HELP_COMMAND) || Grammar::find_subcommand(cmd(), word) != nullptr;
        if (names_command) {
          if (Grammar::positionals_of(cmd()).size() <= here().next_positional) return needless_escape(word);
        }
        if (auto stop = positional(word)) return stop;
        continue;
      }
      if (word == "--") {
        trailing = true;
        continue;
      }
      if (word.starts_with("--")) {
        // pending may be set here when the value has to come from the next word.
        auto result = long_option(word.substr(2), pending);
        if (result) return result;
        continue;
      }
      if (flag_like) {
        auto result = short_cluster(word, pending);
        if (result) return result;
        continue;
      }
      if (!cmd().subcommands.empty()) {
        if (word == HELP_COMMAND) return help_command();
        if (const Command* sc = Grammar::find_subcommand(cmd(), word)) {
          // The new level's path extends the parent's; from here on only this subcommand's
          // arguments, root globals and built-ins are accepted.
          levels_.push_back(LevelState{sc, here().path + " " + sc->name, Level{sc->name, {}, {}}, {}, 0, 0});
          continue;
        }
      }
      if (auto stop = positional(word)) return stop;
    }
    // An option still pending after the last word never got its value.
    if (pending != nullptr) return empty_value(*pending);
    return std::nullopt;
  }

  // Used when an option waits for its value and the next word starts with a
  // dash: an unknown option is its own error, a known one leaves the value out.
  std::optional<ParseOutcome> check_known_flag(const std::string& word) {
    if (word == "--") return std::nullopt;
    if (word.starts_with("--")) {
      // Only the part before any '=' is the name, so "--colr=auto" is looked up as "colr".
      const auto name = std::string_view(word).substr(
          2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
      if (grammar_.find_long(cmd(), name) == nullptr) return unknown_long(lossy(name));
      return std::nullopt;
    }
    // Only the first letter of a short cluster is checked here.
    if (grammar_.find_short(cmd(), word[1]) == nullptr) return unknown_short(word[1]);
    return std::nullopt;
  }

  std::optional<ParseOutcome> long_option(std::string_view body, const Arg*& pending) {
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string> attached;
    if (eq != std::string_view::npos) attached = std::string(body.substr(eq + 1));
    const Arg* arg = grammar_.find_long(cmd(), name);
    if (arg == nullptr) return unknown_long(lossy(name));
    // Flags and counts take no attached value, so "--json=x" fails with a usage line built from
    // what was given at this level.
    if (arg->kind != ArgKind::Value && attached) {
      return failure(
          "unexpected value '" + lossy(*attached) + "' for '" + display(*arg) + "' found; no more were expected", {},
          grammar_.usage_with(cmd(), here().path, here().order));
    }
    if (arg->kind != ArgKind::Value) return flag(*arg, true);
    // The option is recorded before its value is read, so a repeat is caught even when the value
    // is missing.
    if (auto stop = start_value(*arg)) return stop;
    if (attached) return store_value(*arg, *attached);
    pending = arg;
    return std::nullopt;
  }

  std::optional<ParseOutcome> short_cluster(std::string_view word, const Arg*& pending) {
    // Letters are handled in turn: "-vvq" counts v twice and then sets q; the letters after a
    // value option become that option's value.
    for (std::size_t i = 1; i < word.size(); ++i) {
      const Arg* arg = grammar_.find_short(cmd(), word[i]);
      if (arg == nullptr) return unknown_short(word[i]);
      if (arg->kind != ArgKind::Value) {
        if (auto stop = flag(*arg, false)) return stop;
        continue;
      }
      // An option in a cluster takes the rest of the word as its value.
      if (auto stop = start_value(*arg)) return stop;
      std::string_view rest = word.substr(i + 1);
      if (rest.empty()) {
        pending = arg;
        return std::nullopt;
      }
      // "-cfile" and "-c=file" both store "file"; an empty rest leaves the value to the next word.
      if (rest.starts_with('=')) rest.remove_prefix(1);
      return store_value(*arg, std::string(rest));
    }
    return std::nullopt;
  }

  // Help and version end the parse at once, whatever follows.
  std::optional<ParseOutcome> flag(const Arg& arg, bool long_form) {
    if (&arg == &help_flag()) {
      return ParseOutcome{OutcomeKind::Help, help_page(grammar_, cmd(), here().path, long_form), true, 0};
    }
    if (&arg == &version_flag()) {
      return ParseOutcome{OutcomeKind::Version, root_.name + " " + root_.version + "\n", true, 0};
    }
    auto& st = here();
    ++st.given;
    // The count is created at zero on first use.
    auto& count = st.level.counts[arg.id];
    // A plain Flag may appear once, while a Count may repeat; either way its id enters order only
    // the first time.
    if (count > 0 && arg.kind == ArgKind::Flag) return used_twice(arg);
    if (count == 0) st.order.push_back(arg.id);
    ++count;
    return std::nullopt;
  }

  std::optional<ParseOutcome> start_value(const Arg& arg) {
    auto& st = here();
    // Value options may be given once, whether by long or short name.
    if (std::ranges::find(st.order, arg.id) != st.order.end()) return used_twice(arg);
    ++st.given;
    st.order.push_back(arg.id);
    return std::nullopt;
  }

  ParseOutcome used_twice(const Arg& arg) {
    return failure("the argument '" + display(arg) + "' cannot be used multiple times", {},
                   grammar_.usage(cmd(), here().path));
  }

  std::optional<ParseOutcome> positional(const std::string& word) {
    auto& st = here();
    const auto positionals = Grammar::positionals_of(cmd());
    // Positionals are filled in declaration order, one word each.
    if (st.next_positional < positionals.size()) {
      const Arg& arg = *positionals[st.next_positional++];
      ++st.given;
      st.order.push_back(arg.id);
      return store_value(arg, word);
    }
    const std::string shown = lossy(word);
    // With no slot left, the word is compared with the subcommand names, including the built-in
    // help, to suggest one.
    auto candidates = similar(shown, Grammar::subcommand_names(cmd()));
    if (!candidates.empty()) {
      std::vector<std::string> tips;
      tips.push_back(candidates.size() == 1 ? "a similar subcommand exists: '" + candidates.front() + "'"
                                            : "some similar subcommands exist: " + quoted_list(candidates));
      return failure("unrecognized subcommand '" + shown + "'", tips, grammar_.usage(cmd(), st.path));
    }
    // A command with subcommands and no positionals reports the word as an unknown subcommand even
    // when nothing is similar.
    if (!cmd().subcommands.empty() && positionals.empty()) {
      return failure("unrecognized subcommand '" + shown + "'", {}, grammar_.usage(cmd(), st.path));
    }
    return failure("unexpected argument '" + shown + "' found", {}, grammar_.usage(cmd(), st.path));
  }

  // A subcommand name after "--" is taken as a value; where no value fits,
  // the escape was the mistake.
  ParseOutcome needless_escape(const std::string& word) {
    return failure("unexpected argument '--' found",
                   {"subcommand '" + word + "' exists; to use it, remove the '--' before it"},
                   grammar_.usage(cmd(), here().path));
  }

  static std::string quoted_list(const std::vector<std::string>& items) {
    std::vector<std::string> quoted;
    for (const auto& i : items) quoted.push_back("'" + i + "'");
    return join(quoted, ", ");
  }

  ParseOutcome unknown_short(char c) {
    const std::string shown = lossy(std::string("-") + c);
    std::vector<std::string> tips;
    if (!Grammar::positionals_of(cmd()).empty()) {
      // The escape tip is offered only where the command takes positionals.
      tips.push_back("to pass '" + shown + "' as a value, use '-- " + shown + "'");
    }
    return failure("unexpected argument '" + shown + "' found", tips, grammar_.usage(cmd(), here().path));
  }

  // An unknown --name: suggests a similar option of this command, or an option
  // of a subcommand named further on, or (where values are taken) the escape.
  ParseOutcome unknown_long(const std::string& name) {
    const std::string shown = "--" + name;
    std::vector<std::string> longs;
    for (const Arg* a : grammar_.options_of(cmd())) {
      if (!a->long_name.empty()) longs.push_back(a->long_name);
    }
    // Seeds the usage line with the ids given so far plus the suggested option; required ids are
    // dropped below because usage_with adds them itself.
    std::vector<std::string> used = here().order;
    std::vector<std::string> tips;
    auto mine = similar(name, longs);
    if (!mine.empty()) {
      // back() is the closest match, since similar sorts ascending.
      const Arg* suggested = grammar_.find_long(cmd(), mine.back());
      if (std::ranges::find(used, suggested->id) == used.end()) used.push_back(suggested->id);
      tips.push_back("a similar argument exists: '--" + mine.back() + "'");
    } else if (auto in_sub = in_later_subcommand(name)) {
      tips.push_back("'" + *in_sub + "' exists");
    } else if (!Grammar::positionals_of(cmd()).empty()) {
      tips.push_back("to pass '" + shown + "' as a value, use '-- " + shown + "'");
    }
    std::erase_if(used, [&](const std::string& id) {
      const Arg* a = grammar_.find_id(cmd(), id);
      return a == nullptr || a->required;
    });
    return failure("unexpected argument '" + shown + "' found", tips, grammar_.usage_with(cmd(), here().path, used));
  }

  std::optional<std::string> in_later_subcommand(const std::string& name) {
    std::optional<std::string> best;
    // Limiting each scan to before best_pos makes the subcommand whose name appears first after
    // the current word win; the tip then reads like "'config --path' exists".
    std::size_t best_pos = args_.size();
    for (const auto& sc : cmd().subcommands) {
      std::vector<std::string> longs;
      for (const Arg* a : grammar_.options_of(sc)) {
        if (!a->long_name.empty()) longs.push_back(a->long_name);
      }
      auto found = similar(name, longs);
      if (found.empty()) continue;
      for (std::size_t p = pos_ + 1; p < args_.size() && p < best_pos; ++p) {
        if (args_[p] == sc.name) {
          best_pos = p;
          best = sc.name + " --" + found.back();
        }
      }
    }
    return best;
  }

  std::optional<ParseOutcome> store_value(const Arg& arg, const std::string& raw) {
    switch (arg.type) {
      // Path rejects only the empty string and does no UTF-8 check; Text must be valid UTF-8;
      // Choice and Unsigned validate and store on their own.
      case ValueType::Path:
        if (raw.empty()) return empty_value(arg);
        break;
      case ValueType::Text:
        if (!pellmora::unicode::is_valid_utf8(raw)) return invalid_utf8();
        break;
      case ValueType::Choice: return store_choice(arg, raw);
      case ValueType::Unsigned: return store_unsigned(arg, raw);
    }
    here().level.values[arg.id] = raw;
    return std::nullopt;
  }

  ParseOutcome invalid_utf8() {
    return failure("invalid UTF-8 was detected in one or more arguments", {}, grammar_.usage(cmd(), here().path));
  }

  std::optional<ParseOutcome> store_choice(const Arg& arg, const std::string& raw) {
    for (const auto& v : arg.values) {
      // An alias is stored as its value's name, so readers of the matches see only listed names.
      if (v.name == raw || std::ranges::find(v.aliases, raw) != v.aliases.end()) {
        here().level.values[arg.id] = v.name;
        return std::nullopt;
      }
    }
    // Empty input that matched no name is reported as a missing value, not an invalid one.
    if (raw.empty()) return empty_value(arg);
    const std::string shown = lossy(raw);
    const auto names = shown_values(arg);
    std::vector<std::string> tips;
    if (auto close = similar(shown, names); !close.empty()) {
      tips.push_back("a similar value exists: '" + close.back() + "'");
    }
    return failure(with_values("invalid value '" + shown + "' for '" + display(arg) + "'", names, "possible values"),
                   tips, std::nullopt);
  }

  std::optional<ParseOutcome> store_unsigned(const Arg& arg, const std::string& raw) {
    if (!pellmora::unicode::is_valid_utf8(raw)) return invalid_utf8();
    // Parsing as signed 64-bit first lets "-3" be reported as "-3 is not in 0..=max" rather than
    // as a bad digit.
    const auto parsed = parse_i64(raw);
    if (const auto* reason = std::get_if<std::string>(&parsed)) {
      return failure("invalid value '" + raw + "' for '" + display(arg) + "': " + *reason, {}, std::nullopt);
    }
    const std::int64_t value = std::get<std::int64_t>(parsed);
    if (value < 0 || static_cast<std::uint64_t>(value) > arg.max) {
      const std::string number = std::to_string(value);
      return failure("invalid value '" + number + "' for '" + display(arg) + "': " + number +
                         " is not in 0..=" + std::to_string(arg.max),
                     {}, std::nullopt);
    }
    // The stored text is re-rendered from the number, so "+007" becomes "7".
    here().level.values[arg.id] = std::to_string(value);
    return std::nullopt;
  }

  // `help` followed by command names: the long help of the command they name.
  ParseOutcome help_command() {
    const Command* target = &cmd();
    std::string path = here().path;
    // Each following word names a subcommand of the previous target; "help config set" ends on the
    // long help of set.
    for (std::size_t p = pos_ + 1; p < args_.size(); ++p) {
      const std::string& name = args_[p];
      // A nested "help" as the last word shows the help command's own page; any word after it is
      // an error.
      if (!target->subcommands.empty() && name == HELP_COMMAND) {
        if (p + 1 < args_.size()) {
          return failure("unrecognized subcommand '" + lossy(args_[p + 1]) + "'", {},
                         path + " " + std::string(HELP_COMMAND) + " [COMMAND]...");
        }
        return ParseOutcome{OutcomeKind::Help, help_command_page(path + " " + name), true, 0};
      }
      const Command* next = Grammar::find_subcommand(*target, name);
      if (next == nullptr) {
        return failure("unrecognized subcommand '" + lossy(name) + "'", {}, grammar_.usage(*target, path));
      }
      target = next;
      path += " " + name;
    }
    return ParseOutcome{OutcomeKind::Help, help_page(grammar_, *target, path, true), true, 0};
  }

  // ---- After the last word ----

  std::optional<ParseOutcome> validate(std::size_t k) {
    const LevelState& st = levels_[k];
    const Command& c = *st.cmd;
    const bool leaf = k + 1 == levels_.size();
    // Only the deepest level can lack a subcommand, since each parent was left by naming one.
    if (leaf && !c.subcommands.empty()) {
      // A bare command with help_when_empty prints its summary help, but still as a failure ending
      // in 1.
      if (c.help_when_empty && st.given == 0) {
        return ParseOutcome{OutcomeKind::Failure, help_page(grammar_, c, st.path, false), false, 1};
      }
      if (c.subcommand_required) {
        return failure(with_values("'" + st.path + "' requires a subcommand but one was not provided",
                                   Grammar::subcommand_names(c), "subcommands"),
                       {}, grammar_.usage(c, st.path));
      }
    }
    if (auto stop = check_conflicts(st)) return stop;
    return check_required(st);
  }

  std::optional<ParseOutcome> check_conflicts(const LevelState& st) {
    const Command& c = *st.cmd;
    // A clash counts in either direction, A listing B or B listing A. The first id in given order
    // with a clash is reported, and the usage line shows the other given ids minus the clashing
    // ones.
    for (const auto& id : st.order) {
      const Arg* arg = grammar_.find_id(c, id);
      std::vector<std::string> clashing;
      for (const auto& other : st.order) {
        if (other == id) continue;
        const Arg* o = grammar_.find_id(c, other);
        const bool clash = std::ranges::find(arg->conflicts, other) != arg->conflicts.end() ||
                           std::ranges::find(o->conflicts, id) != o->conflicts.end();
        if (clash) clashing.push_back(other);
      }
      if (clashing.empty()) continue;
      std::string message = "the argument '" + display(*arg) + "' cannot be used with";
      if (clashing.size() == 1) {
        message += " '" + display(*grammar_.find_id(c, clashing.front())) + "'";
      } else {
        message += ":";
        for (const auto& other : clashing) message += "\n  " + display(*grammar_.find_id(c, other));
      }
      std::vector<std::string> used;
      for (const auto& other : st.order) {
        if (other != id && std::ranges::find(clashing, other) == clashing.end()) used.push_back(other);
      }
      return failure(message, {}, grammar_.usage_with(c, st.path, used));
    }
    return std::nullopt;
  }

  std::optional<ParseOutcome> check_required(const LevelState& st) {
    const Command& c = *st.cmd;
    std::vector<const Arg*> missing;
    for (const auto& a : c.args) {
      if (a.required && std::ranges::find(st.order, a.id) == st.order.end()) missing.push_back(&a);
    }
    if (missing.empty()) return std::nullopt;
    // Options first, then positionals, as the usage line orders them.
    std::stable_partition(missing.begin(), missing.end(), [](const Arg* a) { return a->kind != ArgKind::Positional; });
    std::string message = "the following required arguments were not provided:";
    // The usage line lists the given ids plus the missing ones.
    std::vector<std::string> used = st.order;
    for (const Arg* a : missing) {
      message += "\n  " + display(*a, true);
      used.push_back(a->id);
    }
    return failure(message, {}, grammar_.usage_with(c, st.path, used));
  }

  Matches gather() {
    Matches m;
    for (auto& st : levels_) m.levels.push_back(std::move(st.level));
    Level& top = m.levels.front();
    // Globals may be typed at any level but are read from the top. Values from deeper levels
    // overwrite the root's, so the deepest one typed wins, and counts are summed, so "-v" at the
    // root and at a subcommand give 2.
    for (std::size_t k = 1; k < m.levels.size(); ++k) {
      Level& lv = m.levels[k];
      for (const auto& a : root_.args) {
        if (!a.global) continue;
        if (auto it = lv.values.find(a.id); it != lv.values.end()) {
          top.values[a.id] = std::move(it->second);
          lv.values.erase(it);
        }
        if (auto it = lv.counts.find(a.id); it != lv.counts.end()) {
          top.counts[a.id] += it->second;
          lv.counts.erase(it);
        }
      }
    }
    return m;
  }

  Grammar grammar_;
  const Command& root_;
  const std::vector<std::string>& args_;
  std::string bin_;
  std::vector<LevelState> levels_;
  std::size_t pos_ = 1;
};

}  // namespace

double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Characters match only within this distance of each other; for lengths 5 and 6 the window is
  // 6/2 - 1 = 2.
  const std::size_t window = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> a_hit(a.size(), false);
  std::vector<bool> b_hit(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each character of b matches at most once, taking the leftmost free one in range.
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t half_transpositions = 0;
  std::size_t j = 0;
  // Matched characters of both strings are paired in order, and each mismatched pair counts as
  // half a transposition.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++half_transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(half_transpositions) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

std::variant<Matches, ParseOutcome> parse(const Command& root, const std::vector<std::string>& args) {
  // Each call builds a fresh Parser, so no level or position state carries over between parses.
  return Parser(root, args).run();
}

}  // namespace pellmora_agent::cli::grammar
