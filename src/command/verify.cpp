/*
 * Checks a signed command before it runs. It decodes a Base64 Ed25519 public key and signature
 * with libsodium, rebuilds the exact bytes that were signed, and verifies the signature over them.
 * It then parses the command's RFC 3339 not_after and compares it with the current time. The
 * signed message is a fixed-order JSON object from canonical_bytes; its params are written by
 * append_canonical with sorted object keys and one textual form per number, so signer and agent
 * must produce identical bytes. verify runs key, signature, params, signature check and expiry in
 * that order and returns the first failure as a Refusal, which refusal_text turns into a message.
 */
#include "verify.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include <sodium.h>

namespace pellmora_agent::command::verify {

namespace json = pellmora::json;

namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";

// Strips leading and trailing ASCII whitespace without copying; a string of only blanks gives an
// empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(BLANKS);
  return s.substr(first, last - first + 1);
}

// Standard Base64 with its padding and zero unused bits; the whole text must be
// used and decode to exactly `N` bytes.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> decode_base64(std::string_view text) {
  // libsodium must be initialised before its other calls; a negative result means it cannot be
  // used, so nothing decodes.
  if (sodium_init() < 0) return std::nullopt;
  std::array<unsigned char, N + 1> buf{};  // one spare byte: a longer text fails, not truncates
  std::size_t len = 0;
  const char* end = nullptr;
  // Passing nullptr as the ignore set means no character is skipped, so whitespace inside the text
  // makes decoding fail.
  if (sodium_base642bin(buf.data(), buf.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // end must reach the end of the text, so trailing characters are refused; len != N refuses text
  // that decodes to fewer bytes than required.
  if (end != text.data() + text.size() || len != N) return std::nullopt;
  std::array<unsigned char, N> out{};
  std::copy_n(buf.begin(), N, out.begin());
  return out;
}

// libsodium's point addition accepts any point on the curve (small order and
// mixed order included) and refuses encodings of no point at all.
bool on_curve(const std::array<unsigned char, 32>& key) {
  std::array<unsigned char, crypto_core_ed25519_BYTES> sum{};
  // The sum is discarded; adding the key to itself only tests whether its encoding decodes as a
  // curve point.
  return crypto_core_ed25519_add(sum.data(), key.data(), key.data()) == 0;
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

// Every enumerator has a case; the final return is reached only for a value outside the enum.
std::string_view refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::NoKey: return "no command signing public key configured";
    case Refusal::MalformedKey: return "malformed signing public key";
    case Refusal::MalformedSignature: return "malformed signature";
    case Refusal::BadSignature: return "signature verification failed";
    case Refusal::MalformedNotAfter: return "malformed not_after timestamp";
    case Refusal::Expired: return "command expired (past not_after)";
  }
  return "signature verification failed";
}

// Examples traced: 123.45 gives digits 12345 with exponent 2, so int_len 3 and "123.45"; 5.0 gives
// "5.0"; 0.001 has exponent -3 and gives "0.001"; 1e16 has exponent 16 and gives "1e+16"; 1e-5
// gives "1e-05".
void append_canonical_double(std::string& out, double d) {
  // This also matches -0.0, so negative zero is written without a sign.
  if (d == 0) {
    out += "0.0";
    return;
  }
  if (!std::isfinite(d)) {  // never signed: params_are_unambiguous refuses it
    out += "null";
    return;
  }
  // Shortest round-trip digits and the decimal exponent, then Python's layout:
  // plain notation for exponents from -4 to 15, else d.ddde±XX.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars does not accept a leading '+', so that sign is skipped; a '-' is left for
  // from_chars to parse.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  if (negative) out += '-';
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      // When the digits do not reach the decimal point, they are padded with zeros. For example,
      // 1200.0 has digits "12" and int_len 4, giving "1200.0".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return;
  }
  out += digits.front();
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char exp_buf[16];
  // The exponent has at least two digits, e.g. 1.5e-7 gives "1.5e-07" and 2e300 gives "2e+300".
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += exp_buf;
}

// Writes v with no whitespace. Arrays keep their order, and object members are ordered by
// byte-wise key comparison.
void append_canonical(std::string& out, const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Null: out += "null"; return;
    case json::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case json::Kind::String: append_string(out, v.text); return;
    case json::Kind::Number:
      switch (v.form) {
        case json::NumberForm::Unsigned: out += std::to_string(v.u); return;
        // "-0" reads as the integer 0 and is written "0".
        case json::NumberForm::Signed: out += v.i == 0 ? std::string("0") : std::to_string(v.i); return;
        case json::NumberForm::Float:
        // Huge numbers are written from their double value, so they follow the float layout.
        case json::NumberForm::Huge: append_canonical_double(out, v.d); return;
      }
      return;
    case json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items) {
        if (!first) out += ',';
        first = false;
        append_canonical(out, item);
      }
      out += ']';
      return;
    }
    case json::Kind::Object: {
      std::vector<const json::Member*> members;
      members.reserve(v.members.size());
      for (const auto& m : v.members) members.push_back(&m);
      // Stable: a repeated key (refused by the verification anyway) keeps its order.
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      out += '{';
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += ',';
        first = false;
        append_string(out, m->key);
        out += ':';
        append_canonical(out, m->value);
      }
      out += '}';
      return;
    }
  }
}

// Returns false if any Float or Huge number at any depth is NaN or infinite, or any object at any
// depth repeats a key. Such params have no single canonical text, so verify refuses them before
// checking the signature.
bool params_are_unambiguous(const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Number:
      return (v.form != json::NumberForm::Float && v.form != json::NumberForm::Huge) || std::isfinite(v.d);
    case json::Kind::Array:
      return std::all_of(v.items.begin(), v.items.end(),
                         [](const json::Value& i) { return params_are_unambiguous(i); });
    case json::Kind::Object: {
      std::vector<std::string_view> keys;
      keys.reserve(v.members.size());
      for (const auto& m : v.members) {
        if (!params_are_unambiguous(m.value)) return false;
        keys.push_back(m.key);
      }
      // Sorting places equal keys next to each other, so adjacent_find finds any duplicate.
      std::sort(keys.begin(), keys.end());
      return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
    }
    default: return true;
  }
}

// The top-level fields use a fixed order rather than sorted keys. Because the agent's own id is
// part of the message, a command signed with a different agent_id yields different bytes and fails
// verification. not_after is included as received, untrimmed.
std::string canonical_bytes(const model::Command& command, std::string_view agent_id) {
  std::string out;
  out.reserve(256 + command.command_id.size() + command.not_after.size());
  out += "{\"command_id\":";
  append_string(out, command.command_id);
  out += ",\"agent_id\":";
  append_string(out, agent_id);
  out += ",\"device_uid\":";
  append_string(out, command.device_uid);
  out += ",\"type\":";
  out += std::to_string(command.type);
  out += ",\"params\":";
  append_canonical(out, command.params);
  out += ",\"not_after\":";
  append_string(out, command.not_after);
  out += '}';
  return out;
}

// Splits the time since the epoch into whole seconds and nanoseconds in [0, 1e9), flooring for
// earlier times. For example, -1.5 s gives ns -1500000000, then s -1 with rem -500000000,
// corrected to s -2 with rem 500000000.
Instant instant_of(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return {s, static_cast<std::uint32_t>(rem)};
}

namespace {

// Reads exactly n ASCII digits at pos. It fails if they run past the end or any is not a digit,
// and may leave value partly set on failure.
bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t k = pos; k < pos + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    value = value * 10 + (s[k] - '0');
  }
  return true;
}

}  // namespace

// Accepts YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z or ±HH:MM, with T and Z in either
// case. Returns seconds and nanoseconds since the Unix epoch in UTC.
std::optional<Instant> parse_rfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size check comes before any indexing of s[4] onward; short-circuit evaluation keeps every
  // access in range.
  if (!digits_at(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, month) || s[7] != '-' ||
      !digits_at(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits_at(s, 11, 2, hour) || s[13] != ':' ||
      !digits_at(s, 14, 2, minute) || s[16] != ':' || !digits_at(s, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() refuses days such as 31 in a 30-day month; a second of 60 is allowed and simply
  // counts into the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // scale falls from 1e8 to 1 over nine digits and then to 0, e.g. ".5" gives 500000000.
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;  // digits past the nanosecond add 0
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A zone designator is required; a bare local time is refused.
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_s = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits_at(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits_at(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const auto days = std::chrono::sys_days{date}.time_since_epoch().count();
  // Subtracting the offset converts to UTC, so 10:00:00+02:00 gives the same instant as 08:00:00Z.
  const std::int64_t seconds = static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second - offset_s;
  return Instant{seconds, nanos};
}

// Returns an empty expected when every check passes, otherwise the first Refusal met.
Verdict verify(const model::Command& command, std::string_view agent_id, const std::optional<std::string>& public_key,
               std::chrono::system_clock::time_point now) {
  if (!public_key) return std::unexpected(Refusal::NoKey);
  const auto key = decode_base64<crypto_sign_PUBLICKEYBYTES>(trim(*public_key));
  if (!key || !on_curve(*key)) return std::unexpected(Refusal::MalformedKey);
  const auto signature = decode_base64<crypto_sign_BYTES>(trim(command.signature));
  if (!signature) return std::unexpected(Refusal::MalformedSignature);

  // Ambiguous params are reported as a signature failure, since no single message could have been
  // signed.
  if (!params_are_unambiguous(command.params)) return std::unexpected(Refusal::BadSignature);
  const std::string message = canonical_bytes(command, agent_id);
  // libsodium's default (non-compat) build is the strict form: S below the
  // group order, canonical R and key, neither of small order.
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key->data()) != 0) {
    return std::unexpected(Refusal::BadSignature);
  }

  // Expiry is judged only after the signature has covered not_after, and the text is trimmed
  // before parsing.
  const auto not_after = parse_rfc3339(trim(command.not_after));
  if (!not_after) return std::unexpected(Refusal::MalformedNotAfter);
  // A not_after that falls before now refuses the command as expired.
  if (*not_after < instant_of(now)) return std::unexpected(Refusal::Expired);
  return {};
}

}  // namespace pellmora_agent::command::verify
