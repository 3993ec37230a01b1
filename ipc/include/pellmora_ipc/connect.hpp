// The connection string: a cloud address and a one-time enrollment code in one
// line of text, "UPS1" + base32 of a small JSON object + a two-character check,
// as the cloud's portal hands it out. The agent decodes it for the pipe's
// enroll request, the command line and the settings window build and check it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pellmora_ipc::connect {

inline constexpr std::string_view PREFIX = "UPS1";
inline constexpr std::size_t MAX_LENGTH = 512;
inline constexpr std::size_t MAX_CODE_LENGTH = 64;

// Why a text is not a usable connection string; decode reports the first that
// applies, in this order.
enum class ConnectError : std::uint8_t {
  TooLong = 1,
  BadPrefix,
  TooShort,
  BadAlphabet,
  BadLength,
  BadChecksum,
  BadPayload,
  BadUrl,
  BadCode,
};

std::string_view to_string(ConnectError error);

struct ConnectionInfo {
  std::string url;   // the payload's URL, unchanged
  std::string code;  // the one-time code: never logged or shown
  std::string host;  // host_of(url)

  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// The debug form: URL and host, "<redacted>" for the code.
std::string debug_string(const ConnectionInfo& info);

// The connection string for a URL and a code; validates nothing (decode does).
std::string encode(std::string_view url, std::string_view code);
// For two typed fields: both trimmed; a URL without "http://" or "https://"
// gets "https://" in front (an empty URL stays empty).
std::string encode_from_fields(std::string_view url_field, std::string_view code_field);
// White space anywhere is dropped and letters are folded to upper case first.
std::expected<ConnectionInfo, ConnectError> decode(std::string_view text);

// The authority of an http or https URL (port included), or none.
std::optional<std::string_view> host_of(std::string_view url);
std::expected<std::string, ConnectError> validated_host(std::string_view url);
// 1 to 64 ASCII letters and digits.
std::expected<void, ConnectError> validate_code(std::string_view code);

// The first two base32 characters of the SHA-256 digest of `bytes`.
std::string check_of(std::string_view bytes);
// RFC 4648 base32, upper case, no padding.
std::string b32_encode(std::string_view bytes);

}  // namespace pellmora_ipc::connect
