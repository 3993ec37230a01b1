#include <pellmora/json.hpp>
#include <pellmora/json_count.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <pellmora/unicode.hpp>

namespace pellmora::json {

namespace {

// An iterator over the text that publishes how far the lexer has read, so the
// tree can remember where each value stood.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** read_to = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *read_to = p;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Finds the number tokens of a JSON text one after the other, in the order the
// parser reports numbers, so each reported number gets the text it was
// written as. Only ever run over text the parser has accepted up to there, so
// strings and literals need no more care than skipping them.
class NumberTexts {
 public:
  explicit NumberTexts(std::string_view text) : text_(text) {}

  // The next number's text and where it starts.
  std::pair<std::string_view, std::size_t> next() {
    std::size_t p = pos_;
    while (p < text_.size()) {
      const char c = text_[p];
      if (c == '"') {
        for (++p; p < text_.size() && text_[p] != '"'; ++p) {
          if (text_[p] == '\\') ++p;
        }
        ++p;
        continue;
      }
      if (c == '-' || is_digit(c)) break;
      ++p;
    }
    const std::size_t start = std::min(p, text_.size());
    while (p < text_.size() &&
           (is_digit(text_[p]) || std::string_view("+-.eE").find(text_[p]) != std::string_view::npos))
      ++p;
    pos_ = std::min(p, text_.size());
    return {text_.substr(start, pos_ - start), start};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Whether a number token lies beyond a double's range on the large side (its
// value is an infinity), as opposed to one that only rounds or underflows.
bool overflows_double(std::string_view token) {
  double ignored = 0;
  if (std::from_chars(token.data(), token.data() + token.size(), ignored).ec != std::errc::result_out_of_range)
    return false;
  // Out of range either way: the decimal exponent of the first significant digit decides.
  std::size_t p = token.starts_with('-') ? 1 : 0;
  std::int64_t magnitude = 0;
  bool significant = false;
  for (; p < token.size() && is_digit(token[p]); ++p) {
    if (!significant && token[p] != '0') {
      significant = true;
      magnitude = -1;
    }
    if (significant) ++magnitude;
  }
  if (p < token.size() && token[p] == '.') {
    ++p;
    for (std::int64_t j = 1; p < token.size() && is_digit(token[p]); ++p, ++j) {
      if (!significant && token[p] != '0') {
        significant = true;
        magnitude = -j;
      }
    }
  }
  if (!significant) return false;
  if (p < token.size() && (token[p] == 'e' || token[p] == 'E')) {
    ++p;
    const bool negative = p < token.size() && token[p] == '-';
    if (p < token.size() && (token[p] == '-' || token[p] == '+')) ++p;
    std::int64_t exponent = 0;
    for (; p < token.size() && is_digit(token[p]); ++p)
      exponent = std::min<std::int64_t>(exponent * 10 + (token[p] - '0'), 1'000'000'000'000);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

// Builds a Value tree, keeping members in order and repeated keys as they came.
class TreeBuilder {
 public:
  using NumberIntegerT = nlohmann::json::number_integer_t;
  using NumberUnsignedT = nlohmann::json::number_unsigned_t;
  using NumberFloatT = nlohmann::json::number_float_t;
  using StringT = nlohmann::json::string_t;
  using BinaryT = nlohmann::json::binary_t;

  // `written`: the text as given, whose number texts the values keep; the
  // parser may read a copy in which the numbers starting at `overflowing`
  // (ascending) were replaced by a zero.
  TreeBuilder(const char* begin, const char* const* read_to, std::size_t max_depth, std::string_view written,
              std::vector<std::size_t> overflowing)
      : begin_(begin),
        read_to_(read_to),
        max_depth_(max_depth),
        numbers_(written),
        overflowing_(std::move(overflowing)) {}

  bool null() { return add(Kind::Null) != nullptr; }
  bool boolean(bool b) {
    Value* v = add(Kind::Bool);
    v->boolean = b;
    return true;
  }
  bool number_integer(NumberIntegerT n) {
    Value* v = add(Kind::Number);
    if (written(*v)) return true;
    if (n >= 0) {
      v->form = NumberForm::Unsigned;
      v->u = static_cast<std::uint64_t>(n);
    } else {
      v->form = NumberForm::Signed;
    }
    v->i = n;
    v->d = static_cast<double>(n);
    return true;
  }
  bool number_unsigned(NumberUnsignedT n) {
    Value* v = add(Kind::Number);
    if (written(*v)) return true;
    v->form = NumberForm::Unsigned;
    v->u = n;
    v->i = n <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(n) : INT64_MAX;
    v->d = static_cast<double>(n);
    return true;
  }
  bool number_float(NumberFloatT d, const StringT& raw) {
    Value* v = add(Kind::Number);
    if (written(*v)) return true;
    const bool integral = raw.find_first_of(".eE") == StringT::npos;
    v->form = integral ? NumberForm::Huge : NumberForm::Float;
    v->d = d;
    return true;
  }
  bool string(StringT& s) {
    Value* v = add(Kind::String);
    v->text = std::move(s);
    return true;
  }
  bool binary(BinaryT&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }
  bool key(StringT& k) {
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // 406: a number beyond a double's range, which is valid JSON; the caller
    // parses again with such numbers stood in for.
    if (ex.id == 406) overflow_ = true;
    if (!error_) error_ = ReadError{describe(ex.what()), position == 0 ? 0 : position - 1};
    return false;
  }

  bool overflowed() const { return overflow_; }

  Value take_root() { return std::move(root_); }
  const std::optional<ReadError>& error() const { return error_; }

 private:
  // nlohmann's messages quote the token they stopped at; keep only the kind of fault.
  static std::string describe(std::string_view what) {
    if (what.find("unexpected end of input") != std::string_view::npos) return "unexpected end of input";
    if (what.find("expected end of input") != std::string_view::npos) return "trailing characters";
    if (what.find("control character") != std::string_view::npos) return "control character in string";
    if (what.find("surrogate") != std::string_view::npos || what.find("\\u") != std::string_view::npos) {
      return "invalid unicode escape";
    }
    if (what.find("escape") != std::string_view::npos) return "invalid escape in string";
    if (what.find("number") != std::string_view::npos) return "invalid number";
    return "syntax error";
  }

  std::size_t here() const { return static_cast<std::size_t>(*read_to_ - begin_); }

  // Gives the number its text; for a number stood in for, also its kind and
  // value (an infinity of its sign), and says so.
  bool written(Value& v) {
    const auto [token, start] = numbers_.next();
    v.text = std::string(token);
    if (next_overflowing_ >= overflowing_.size() || overflowing_[next_overflowing_] != start) return false;
    ++next_overflowing_;
    v.form = token.find_first_of(".eE") == std::string_view::npos ? NumberForm::Huge : NumberForm::Float;
    v.d = token.starts_with('-') ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }

  bool fail(std::string what) {
    if (!error_) error_ = ReadError{std::move(what), here()};
    return false;
  }

  Value* add(Kind kind) {
    Value* v;
    if (stack_.empty()) {
      v = &root_;
    } else if (Value* parent = stack_.back(); parent->kind == Kind::Array) {
      v = &parent->items.emplace_back();
    } else {
      v = &parent->members.emplace_back(Member{std::move(pending_key_), Value{}}).value;
    }
    v->kind = kind;
    v->offset = here();
    return v;
  }

  bool open(Kind kind) {
    if (stack_.size() + 1 > max_depth_) return fail("nesting too deep");
    stack_.push_back(add(kind));
    return true;
  }

  bool close() {
    stack_.back()->offset = here();
    stack_.pop_back();
    return true;
  }

  const char* begin_;
  const char* const* read_to_;
  std::size_t max_depth_;
  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::optional<ReadError> error_;
  bool overflow_ = false;
  NumberTexts numbers_;
  std::vector<std::size_t> overflowing_;
  std::size_t next_overflowing_ = 0;
};

// The starts of the numbers beyond a double's range, and a copy of the text
// with each of them replaced by a zero padded with spaces to the same length,
// so every offset stays where it was.
std::pair<std::string, std::vector<std::size_t>> stand_in_for_overflows(std::string_view text) {
  std::string copy(text);
  std::vector<std::size_t> starts;
  NumberTexts numbers(text);
  for (;;) {
    const auto [token, start] = numbers.next();
    if (token.empty()) break;
    if (!overflows_double(token)) continue;
    starts.push_back(start);
    copy.replace(start, token.size(), "0" + std::string(token.size() - 1, ' '));
  }
  return {std::move(copy), std::move(starts)};
}

std::optional<Read<Value>> parse_once(std::string_view parsed, std::string_view written, ParseOptions options,
                                      std::vector<std::size_t> overflowing) {
  const char* read_to = parsed.data();
  TreeBuilder builder(parsed.data(), &read_to, options.max_depth, written, std::move(overflowing));
  CountingIterator first{parsed.data(), &read_to};
  CountingIterator last{parsed.data() + parsed.size(), &read_to};
  const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || builder.error()) {
    if (builder.overflowed()) return std::nullopt;
    if (builder.error()) return std::unexpected(*builder.error());
    return read_error("syntax error", static_cast<std::size_t>(read_to - parsed.data()));
  }
  return builder.take_root();
}

std::string type_error(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_name(v.kind), expected);
}

}  // namespace

std::string ReadError::message() const { return fmt::format("{} at byte {}", what, offset); }

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// Outside the strings, a value follows every ':', every '[' and every ','
// within an array; the text itself is one.
std::size_t values_at_most(std::string_view text) {
  std::size_t count = 1;
  std::vector<bool> in_array;  // of each open container, the innermost last
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{': in_array.push_back(false); break;
      case '[':
        in_array.push_back(true);
        ++count;
        break;
      case ']':
      case '}':
        if (!in_array.empty()) in_array.pop_back();
        break;
      case ':': ++count; break;
      case ',':
        if (!in_array.empty() && in_array.back()) ++count;
        break;
      default: break;
    }
  }
  return count;
}

Read<Value> parse(std::string_view text, ParseOptions options) {
  if (text.starts_with("\xEF\xBB\xBF")) return read_error("byte-order mark is not allowed", 0);
  if (auto bad = unicode::first_invalid_utf8(text)) return read_error("invalid UTF-8", *bad);

  if (auto read = parse_once(text, text, options, {})) return std::move(*read);
  // Rare: only a text holding a number beyond a double's range comes here.
  auto [copy, overflowing] = stand_in_for_overflows(text);
  if (auto read = parse_once(copy, text, options, std::move(overflowing))) return std::move(*read);
  return read_error("invalid number", 0);
}

Read<bool> as_bool(const Value& v) {
  if (v.kind != Kind::Bool) return read_error(type_error(v, "a boolean"), v.offset);
  return v.boolean;
}

Read<std::string> as_string(const Value& v) {
  if (v.kind != Kind::String) return read_error(type_error(v, "a string"), v.offset);
  return v.text;
}

Read<double> as_f64(const Value& v) {
  if (v.kind != Kind::Number) return read_error(type_error(v, "a number"), v.offset);
  return v.d;
}

Read<std::int64_t> as_i64(const Value& v) {
  if (v.kind != Kind::Number) return read_error(type_error(v, "an integer"), v.offset);
  switch (v.form) {
    case NumberForm::Signed: return v.i;
    case NumberForm::Unsigned:
      if (v.u > static_cast<std::uint64_t>(INT64_MAX)) return read_error("integer out of range", v.offset);
      return static_cast<std::int64_t>(v.u);
    case NumberForm::Float:
      return read_error("invalid type: number with a fraction or exponent, expected an integer", v.offset);
    case NumberForm::Huge: return read_error("integer out of range", v.offset);
  }
  return read_error("invalid number", v.offset);
}

Read<std::uint64_t> as_uint(const Value& v, std::uint64_t max) {
  if (v.kind != Kind::Number) return read_error(type_error(v, "an unsigned integer"), v.offset);
  std::uint64_t n = 0;
  switch (v.form) {
    case NumberForm::Unsigned: n = v.u; break;
    case NumberForm::Signed:
      if (v.i < 0)
        return read_error(fmt::format("invalid value: negative number, expected an integer from 0 to {}", max),
                          v.offset);
      n = static_cast<std::uint64_t>(v.i);
      break;
    case NumberForm::Float:
      return read_error("invalid type: number with a fraction or exponent, expected an integer", v.offset);
    case NumberForm::Huge: return read_error(fmt::format("integer out of range 0 to {}", max), v.offset);
  }
  if (n > max) return read_error(fmt::format("integer out of range 0 to {}", max), v.offset);
  return n;
}

Read<Object> Object::of(const Value& v, std::string_view expected) {
  if (v.kind != Kind::Object) return read_error(type_error(v, expected), v.offset);
  return Object(&v);
}

Read<const Value*> Object::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& m : v_->members) {
    if (m.key != key) continue;
    if (found) return key_error(fmt::format("duplicate key `{}`", key), m.value.offset);
    found = &m.value;
  }
  return found;
}

Read<const Value*> Object::need(std::string_view key) const {
  PELLMORA_JTRY(v, find(key));
  if (!v) return key_error(fmt::format("missing key `{}`", key), v_->offset);
  return v;
}

Read<const Value*> Object::need_non_null(std::string_view key) const {
  PELLMORA_JTRY(v, need(key));
  if (v->is_null()) return key_error(fmt::format("invalid type: null, expected a value for `{}`", key), v->offset);
  return v;
}

Read<bool> Object::get_bool(std::string_view key) const {
  PELLMORA_JTRY(v, need_non_null(key));
  return as_bool(*v);
}

Read<std::string> Object::get_string(std::string_view key) const {
  PELLMORA_JTRY(v, need_non_null(key));
  return as_string(*v);
}

Read<std::optional<std::string>> Object::opt_string(std::string_view key) const {
  PELLMORA_JTRY(v, find(key));
  if (!v || v->is_null()) return std::optional<std::string>{};
  PELLMORA_JTRY(s, as_string(*v));
  return std::optional<std::string>{std::move(s)};
}

Read<std::optional<double>> Object::opt_f64(std::string_view key) const {
  PELLMORA_JTRY(v, find(key));
  if (!v || v->is_null()) return std::optional<double>{};
  PELLMORA_JTRY(d, as_f64(*v));
  return std::optional<double>{d};
}

Read<std::int64_t> Object::get_i64(std::string_view key) const {
  PELLMORA_JTRY(v, need_non_null(key));
  return as_i64(*v);
}

ReadError unknown_enum(std::string_view type_name, std::uint64_t n, std::size_t offset) {
  return ReadError{fmt::format("unknown {}: {}", type_name, n), offset};
}

Value string_value(std::string text) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(text);
  return v;
}

Value bool_value(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value object_value(std::vector<Member> members) {
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  Value v;
  v.kind = Kind::Object;
  v.members = std::move(members);
  return v;
}

}  // namespace pellmora::json
