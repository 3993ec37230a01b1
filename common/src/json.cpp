#include "pellmora/json.hpp"

#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pellmora/unicode.hpp"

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

// Builds a Value tree, keeping members in order and repeated keys as they came.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  TreeBuilder(const char* begin, const char* const* read_to, std::size_t max_depth)
      : begin_(begin), read_to_(read_to), max_depth_(max_depth) {}

  bool null() { return add(Kind::Null) != nullptr; }
  bool boolean(bool b) {
    Value* v = add(Kind::Bool);
    v->boolean = b;
    return true;
  }
  bool number_integer(number_integer_t n) {
    Value* v = add(Kind::Number);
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
  bool number_unsigned(number_unsigned_t n) {
    Value* v = add(Kind::Number);
    v->form = NumberForm::Unsigned;
    v->u = n;
    v->i = n <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(n) : INT64_MAX;
    v->d = static_cast<double>(n);
    return true;
  }
  bool number_float(number_float_t d, const string_t& raw) {
    Value* v = add(Kind::Number);
    const bool integral = raw.find_first_of(".eE") == string_t::npos;
    v->form = integral ? NumberForm::Huge : NumberForm::Float;
    v->d = d;
    return true;
  }
  bool string(string_t& s) {
    Value* v = add(Kind::String);
    v->text = std::move(s);
    return true;
  }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) error_ = ReadError{describe(ex.what()), position == 0 ? 0 : position - 1};
    return false;
  }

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
};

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

Read<Value> parse(std::string_view text, ParseOptions options) {
  if (text.starts_with("\xEF\xBB\xBF")) return read_error("byte-order mark is not allowed", 0);
  if (auto bad = unicode::first_invalid_utf8(text)) return read_error("invalid UTF-8", *bad);

  const char* read_to = text.data();
  TreeBuilder builder(text.data(), &read_to, options.max_depth);
  CountingIterator first{text.data(), &read_to};
  CountingIterator last{text.data() + text.size(), &read_to};
  const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || builder.error()) {
    if (builder.error()) return std::unexpected(*builder.error());
    return read_error("syntax error", static_cast<std::size_t>(read_to - text.data()));
  }
  return builder.take_root();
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
    case NumberForm::Float: return read_error("invalid type: number with a fraction or exponent, expected an integer", v.offset);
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
      if (v.i < 0) return read_error(fmt::format("invalid value: negative number, expected an integer from 0 to {}", max), v.offset);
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
    if (found) return read_error(fmt::format("duplicate key `{}`", key), m.value.offset);
    found = &m.value;
  }
  return found;
}

Read<const Value*> Object::need(std::string_view key) const {
  PELLMORA_JTRY(v, find(key));
  if (!v) return read_error(fmt::format("missing key `{}`", key), v_->offset);
  return v;
}

Read<const Value*> Object::need_non_null(std::string_view key) const {
  PELLMORA_JTRY(v, need(key));
  if (v->is_null()) return read_error(fmt::format("invalid type: null, expected a value for `{}`", key), v->offset);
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

Read<double> Object::get_f64(std::string_view key) const {
  PELLMORA_JTRY(v, need_non_null(key));
  return as_f64(*v);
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

}  // namespace pellmora::json
