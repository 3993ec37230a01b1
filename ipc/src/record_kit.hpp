// Small helpers shared by the record readers and the diagnostic text forms of
// this library. Private to pellmora_ipc.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <pellmora/json.hpp>
#include <pellmora/json_writer.hpp>

namespace pellmora_ipc::kit {

namespace json = pellmora::json;

// A one-byte enumeration numbered 1..max: read as an integer 0-255 first (a
// type or range error otherwise), then "unknown <Type>: <n>" outside the list.
template <class E>
json::Read<E> read_enum(const json::Value& v, std::string_view type_name, std::uint8_t max) {
  PELLMORA_JTRY(n, json::as_unsigned<std::uint8_t>(v));
  if (n < 1 || n > max) return std::unexpected(json::unknown_enum(type_name, n, v.offset));
  return static_cast<E>(n);
}

template <class E>
std::uint8_t code(E e) {
  return static_cast<std::uint8_t>(e);
}

// A required member read by a record's own reader (null refused).
template <class T>
json::Read<T> get_record(const json::Object& o, std::string_view key) {
  PELLMORA_JTRY(v, o.need_non_null(key));
  return T::read(*v);
}

// An optional member read by a record's own reader: missing or null is none.
template <class T>
json::Read<std::optional<T>> opt_record(const json::Object& o, std::string_view key) {
  PELLMORA_JTRY(v, o.find(key));
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  PELLMORA_JTRY(r, T::read(*v));
  return std::optional<T>{std::move(r)};
}

template <class T>
json::Read<std::optional<T>> opt_signed(const json::Object& o, std::string_view key) {
  PELLMORA_JTRY(v, o.find(key));
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  PELLMORA_JTRY(r, json::as_signed<T>(*v));
  return std::optional<T>{r};
}

// Reads the tag "t" of a tagged union and returns its index in `tags`. The
// error for an unknown tag lists the known ones and never repeats the input.
template <std::size_t N>
json::Read<std::size_t> read_tag(const json::Object& o, std::string_view type_name, const std::string_view (&tags)[N]) {
  PELLMORA_JTRY(v, o.need("t"));
  if (v->kind != json::Kind::String) {
    return json::read_error(fmt::format("invalid type: {}, expected a {} tag", json::kind_name(v->kind), type_name),
                            v->offset);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (v->text == tags[i]) return i;
  }
  std::string known;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) known += ", ";
    known += tags[i];
  }
  return json::read_error(fmt::format("unknown {} tag, expected one of: {}", type_name, known), v->offset);
}

// Builds the diagnostic text form `Name { key: value, key: value }`.
class TextForm {
 public:
  explicit TextForm(std::string_view name) : out_(name) {}

  TextForm& raw(std::string_view key, std::string_view value_text) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += key;
    out_ += ": ";
    out_ += value_text;
    return *this;
  }
  TextForm& text(std::string_view key, std::string_view s) { return raw(key, quoted(s)); }
  TextForm& text(std::string_view key, const std::string& s) { return raw(key, quoted(s)); }
  TextForm& text(std::string_view key, const char* s) { return raw(key, quoted(s)); }
  TextForm& text(std::string_view key, const std::optional<std::string>& s) {
    return raw(key, s ? quoted(*s) : std::string("none"));
  }
  template <class N>
    requires(std::integral<N> && !std::same_as<N, bool>)
  TextForm& number(std::string_view key, N n) {
    return raw(key, fmt::format("{}", n));
  }
  template <class N>
  TextForm& number(std::string_view key, const std::optional<N>& n) {
    return raw(key, n ? fmt::format("{}", *n) : std::string("none"));
  }
  TextForm& boolean(std::string_view key, bool b) { return raw(key, b ? "true" : "false"); }

  std::string str() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

  static std::string quoted(std::string_view s) {
    std::string out;
    json::append_string(out, s);
    return out;
  }

 private:
  std::string out_;
  bool first_ = true;
};

// `[a, b, c]` from the text forms of the items.
template <class T, class F>
std::string list_text(const std::vector<T>& items, F&& item_text) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += item_text(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace pellmora_ipc::kit
