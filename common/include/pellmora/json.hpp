// The strict JSON reader.
//
// `parse` turns text into a Value tree that keeps every object member in the
// order written, repeated keys included, so that record readers can refuse a
// known key given twice while skipping unknown keys (also when repeated).
// Numbers keep their kind: an integer without fraction or exponent is told
// apart from one written with either, and from one too large for 64 bits.
// Every number also keeps its text as written, so that a value nobody reads
// can be written back unchanged; one beyond a double's range (1e400) is read,
// as an infinity, rather than refused.
//
// Messages never quote the input (it can hold a secret): they say what was
// wrong and where ("missing key `id` at byte 14").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pellmora::json {

struct ReadError {
  std::string what;        // what was wrong, without the position
  std::size_t offset{};    // byte offset in the text where it was noticed
  bool names_key = false;  // `what` already names the member it is about
  // "what at byte N"
  std::string message() const;
};

template <class T>
using Read = std::expected<T, ReadError>;

inline std::unexpected<ReadError> read_error(std::string what, std::size_t offset) {
  return std::unexpected(ReadError{std::move(what), offset});
}
// The same for a text that names the member it is about ("missing key `id`").
inline std::unexpected<ReadError> key_error(std::string what, std::size_t offset) {
  return std::unexpected(ReadError{std::move(what), offset, true});
}

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// How a number was written.
enum class NumberForm : std::uint8_t {
  Unsigned,  // a non-negative integer that fits 64 bits
  Signed,    // a negative integer that fits 64 bits
  Float,     // written with a fraction or an exponent
  Huge,      // an integer outside the 64-bit range
};

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  NumberForm form = NumberForm::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string text;  // a string's value; a number's text as written
  std::vector<Value> items;
  std::vector<Member> members;
  std::size_t offset = 0;  // where the value ends in the text (good enough to point at it)

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
};

struct Member {
  std::string key;
  Value value;
};

struct ParseOptions {
  // The 128th level of nested arrays or objects fails (the outermost value is level 1).
  std::size_t max_depth = 127;
};

// Parses exactly one JSON value; white space (space, tab, CR, LF) may surround it.
// Fails on a leading byte-order mark, invalid UTF-8, syntax errors, trailing
// characters, an empty text and nesting deeper than allowed.
Read<Value> parse(std::string_view text, ParseOptions options = {});

std::string_view kind_name(Kind kind);

// Values built in code, for a payload or a result handed on as a value.
Value string_value(std::string text);
Value bool_value(bool b);
// An object with its members in ascending byte order of their keys (the
// order of members with the same key kept), the order the agent writes the
// objects it builds in.
Value object_value(std::vector<Member> members);

// ---- Typed access -------------------------------------------------------

Read<bool> as_bool(const Value& v);
Read<std::string> as_string(const Value& v);
Read<double> as_f64(const Value& v);
Read<std::int64_t> as_i64(const Value& v);
// An integer without fraction or exponent, 0 to `max`.
Read<std::uint64_t> as_uint(const Value& v, std::uint64_t max);

template <class T>
Read<T> as_unsigned(const Value& v) {
  static_assert(std::is_unsigned_v<T>);
  auto r = as_uint(v, std::numeric_limits<T>::max());
  if (!r) return std::unexpected(std::move(r).error());
  return static_cast<T>(*r);
}

template <class T>
Read<T> as_signed(const Value& v) {
  static_assert(std::is_signed_v<T> && std::is_integral_v<T>);
  auto r = as_i64(v);
  if (!r) return std::unexpected(std::move(r).error());
  if (*r < std::numeric_limits<T>::min() || *r > std::numeric_limits<T>::max()) {
    return read_error("integer out of range", v.offset);
  }
  return static_cast<T>(*r);
}

// An object whose members are looked up by key. A key given twice is an error
// only when somebody asks for it, so unknown repeated keys pass.
class Object {
 public:
  // Fails with a type error naming `expected` (such as "struct Brand") when
  // the value is not an object.
  static Read<Object> of(const Value& v, std::string_view expected);

  // The member's value, or nullptr when absent; a key given twice fails.
  Read<const Value*> find(std::string_view key) const;
  // The member's value; absent fails with "missing key `key`".
  Read<const Value*> need(std::string_view key) const;
  // Like need, but null is refused too ("null is not allowed for `key`").
  Read<const Value*> need_non_null(std::string_view key) const;

  // Typed members. `opt_*` take a missing key or null as "absent".
  Read<bool> get_bool(std::string_view key) const;
  Read<std::string> get_string(std::string_view key) const;
  Read<std::optional<std::string>> opt_string(std::string_view key) const;
  Read<std::optional<double>> opt_f64(std::string_view key) const;
  Read<std::int64_t> get_i64(std::string_view key) const;
  template <class T>
  Read<T> get_unsigned(std::string_view key) const {
    auto v = need_non_null(key);
    if (!v) return std::unexpected(std::move(v).error());
    return as_unsigned<T>(**v);
  }
  template <class T>
  Read<std::optional<T>> opt_unsigned(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::unexpected(std::move(v).error());
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
    auto r = as_unsigned<T>(**v);
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<T>{*r};
  }

  const Value& value() const { return *v_; }
  std::size_t offset() const { return v_->offset; }

 private:
  explicit Object(const Value* v) : v_(v) {}
  const Value* v_;
};

// Reads an array whose items all go through `read_item`.
template <class T, class F>
Read<std::vector<T>> read_array(const Value& v, F&& read_item) {
  if (v.kind != Kind::Array)
    return read_error(std::string("invalid type: ") + std::string(kind_name(v.kind)) + ", expected an array", v.offset);
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = read_item(item);
    if (!r) return std::unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// "unknown <Type>: <n>" for an enumeration number outside the list.
ReadError unknown_enum(std::string_view type_name, std::uint64_t n, std::size_t offset);

}  // namespace pellmora::json

// Unwraps a json::Read into `var`, or returns its error.
#define PELLMORA_JTRY(var, expr)                                            \
  auto var##_jtry_ = (expr);                                                \
  if (!var##_jtry_) return std::unexpected(std::move(var##_jtry_).error()); \
  auto var = std::move(*var##_jtry_)
