#include <pellmora/unicode.hpp>

#include <cstdint>

namespace pellmora::unicode {

namespace {

// Length of the sequence that `lead` starts, 0 when it cannot start one.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      __builtin_memcpy(&chunk, p + i, 8);
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char lead = p[i];
    const int len = sequence_length(lead);
    if (len == 0) return i;
    if (len == 1) {
      ++i;
      continue;
    }
    if (i + static_cast<std::size_t>(len) > n) return i;
    const unsigned char second = p[i + 1];
    if (!is_continuation(second)) return i;
    // The second byte's range rules out overlong forms, surrogates and > U+10FFFF.
    if (lead == 0xE0 && second < 0xA0) return i;
    if (lead == 0xED && second > 0x9F) return i;
    if (lead == 0xF0 && second < 0x90) return i;
    if (lead == 0xF4 && second > 0x8F) return i;
    for (int k = 2; k < len; ++k) {
      if (!is_continuation(p[i + static_cast<std::size_t>(k)])) return i;
    }
    i += static_cast<std::size_t>(len);
  }
  return std::nullopt;
}

char32_t decode_next(std::string_view text, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = p[pos];
  const int len = sequence_length(lead);
  if (len <= 1 || pos + static_cast<std::size_t>(len) > text.size()) {
    ++pos;
    return lead;
  }
  char32_t c = lead & (0x7F >> len);
  for (int k = 1; k < len; ++k) c = (c << 6) | (p[pos + static_cast<std::size_t>(k)] & 0x3F);
  pos += static_cast<std::size_t>(len);
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += !is_continuation(c);
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_white_space(decode_next(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Walk forward remembering where the last non-space character ended; text is short.
  std::size_t pos = 0, keep = 0;
  while (pos < text.size()) {
    const char32_t c = decode_next(text, pos);
    if (!is_white_space(c)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

namespace {

struct Range {
  char32_t lo, hi;
};

// General category Cf, as listed for names shown to people.
constexpr Range FORMAT[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

}  // namespace

bool is_invisible(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (c != 0x20 && is_white_space(c)) return true;
  for (const auto& r : FORMAT) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

}  // namespace pellmora::unicode
