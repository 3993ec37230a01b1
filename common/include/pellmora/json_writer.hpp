// The compact JSON writer.
//
// Records write themselves key by key in their declared order, so the text
// always has the keys where the protocol puts them ("t" first in tagged
// unions). Output is compact: no white space outside strings; every control
// character inside a string is escaped, so a line never holds a raw line break.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

namespace pellmora::json {

struct Value;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // Writes the key of the next member (with the comma before it when needed).
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& number(std::uint64_t n);
  Writer& number(std::int64_t n);
  Writer& number(double d);  // NaN and infinities are written as null
  Writer& string(std::string_view s);
  // Inserts already-encoded JSON text as one value.
  Writer& raw(std::string_view json_text);

  // key + value in one call, for the common cases.
  Writer& field(std::string_view k, std::string_view s) { return key(k).string(s); }
  Writer& field(std::string_view k, const char* s) { return key(k).string(s); }
  Writer& field(std::string_view k, const std::string& s) { return key(k).string(s); }
  Writer& field(std::string_view k, bool b) { return key(k).boolean(b); }
  Writer& field(std::string_view k, double d) { return key(k).number(d); }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Writer& field(std::string_view k, I n) {
    key(k);
    if constexpr (std::is_signed_v<I>) {
      return number(static_cast<std::int64_t>(n));
    } else {
      return number(static_cast<std::uint64_t>(n));
    }
  }
  template <class T>
  Writer& field(std::string_view k, const std::optional<T>& v) {
    if (!v) return key(k).null();
    return field(k, *v);
  }

  std::string& out() { return out_; }

 private:
  void before_value();

  std::string& out_;
  // One entry per open container: whether it has a member/item already.
  std::vector<bool> has_item_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (quotes included).
void append_string(std::string& out, std::string_view s);

// Writes a parsed value back as compact JSON; `sort_keys` orders object keys
// by their bytes at every level.
void write_value(Writer& w, const Value& v, bool sort_keys = false);

}  // namespace pellmora::json
