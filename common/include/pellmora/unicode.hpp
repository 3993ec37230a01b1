// Unicode helpers: UTF-8 validation and decoding, White_Space trimming, and the
// set of characters a displayed name must drop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellmora::unicode {

// The byte offset of the first byte that does not start a well-formed UTF-8
// sequence (overlong forms, surrogates and values above U+10FFFF included), or
// nothing when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text).has_value(); }

// Decodes the scalar value at `pos` of valid UTF-8 text and advances `pos`.
char32_t decode_next(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
// The number of scalar values in valid UTF-8 text.
std::size_t scalar_count(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes White_Space characters at both ends (or one end) of valid UTF-8 text.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim_start(std::string_view text);

// Characters a product name shown to people must drop: controls, White_Space
// other than the plain space, and format characters (category Cf).
bool is_invisible(char32_t c);

}  // namespace pellmora::unicode
