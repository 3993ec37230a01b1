/*
 * Writes compact JSON into a caller's string as calls arrive. Each begin_ pushes a flag onto
 * has_item_ and each end_ pops it, and before_value and key use the top flag to place commas.
 * after_key_ keeps the value right after a key from taking a comma. The Writer checks neither
 * nesting nor order, so callers must pair begin and end calls and call key only inside an open
 * container. write_value drives these calls from a parsed Value.
 */
#include <pellmora/json_writer.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include <pellmora/json.hpp>

namespace pellmora::json {

namespace {
constexpr char HEX[] = "0123456789abcdef";
}

// Bytes at 0x20 and above other than a quote or backslash pass through, so UTF-8 and '/' are
// unchanged. Each run of such bytes is copied with one append.
void append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the current run of bytes that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // The pending run goes out before this byte's escape.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  // The bytes after the last escape.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// A value right after a key takes no comma and clears the flag. At top level, with an empty stack,
// nothing is written. Otherwise a comma goes before every item except the first.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_item_.empty()) {
    if (has_item_.back()) out_ += ',';
    has_item_.back() = true;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  has_item_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  has_item_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_item_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  has_item_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  // key places its own comma instead of calling before_value. It reads back(), so an empty stack
  // is not allowed.
  if (has_item_.back()) out_ += ',';
  has_item_.back() = true;
  append_string(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::number(std::uint64_t n) {
  before_value();
  // 24 bytes hold the 20 digits of UINT64_MAX and, in the signed overload, INT64_MIN with its
  // sign.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::number(std::int64_t n) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::number(double d) {
  before_value();
  // NaN and the infinities are written as null, since JSON has no form for them.
  if (!std::isfinite(d)) {
    out_ += "null";
    return *this;
  }
  char buf[32];
  // to_chars with no format gives the shortest text that reads back to the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out_ += text;
  // Keep a float recognisable as one: 230 is written 230.0.
  if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

// The text goes in unchecked, so it must already be one complete JSON value for the output to
// parse.
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

void write_value(Writer& w, const Value& v, bool sort_keys) {
  switch (v.kind) {
    case Kind::Null: w.null(); return;
    case Kind::Bool: w.boolean(v.boolean); return;
    case Kind::String: w.string(v.text); return;
    case Kind::Number:
      switch (v.form) {
        case NumberForm::Unsigned: w.number(v.u); return;
        case NumberForm::Signed: w.number(v.i); return;
        case NumberForm::Float:
        // Float and Huge write the double, not their kept text, so 1.50 goes out as 1.5 and 1e400
        // as null.
        case NumberForm::Huge: w.number(v.d); return;
      }
      return;
    case Kind::Array:
      w.begin_array();
      for (const auto& item : v.items) write_value(w, item, sort_keys);
      w.end_array();
      return;
    case Kind::Object: {
      std::vector<const Member*> members;
      for (const auto& m : v.members) members.push_back(&m);
      // stable_sort keeps repeated keys in their parsed order and compares keys as bytes.
      if (sort_keys) std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
      w.begin_object();
      for (const auto* m : members) {
        w.key(m->key);
        write_value(w, m->value, sort_keys);
      }
      w.end_object();
      return;
    }
  }
}

}  // namespace pellmora::json
