#include <pellmora_ipc/connect.hpp>

#include <array>

#include <pellmora/json.hpp>
#include <pellmora/json_writer.hpp>
#include <pellmora/sha256.hpp>

namespace pellmora_ipc::connect {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t CHECK_LENGTH = 2;
constexpr std::size_t MIN_LENGTH = PREFIX.size() + 2 + CHECK_LENGTH;

bool is_dropped_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view SPACE = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(SPACE);
  return s.substr(first, last - first + 1);
}

// Upper-case letters and no white space, as pasted text is compared.
std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_dropped_space(c)) continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

int b32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

std::expected<std::string, ConnectError> b32_decode(std::string_view body) {
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : body) {
    const int v = b32_value(c);
    if (v < 0) return std::unexpected(ConnectError::BadAlphabet);
    bits = (bits << 5) | static_cast<std::uint32_t>(v);
    held += 5;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  if (held >= 5 || (bits & ((1u << held) - 1)) != 0) return std::unexpected(ConnectError::BadLength);
  return out;
}

struct Payload {
  std::string url;
  std::string code;
};

std::optional<Payload> read_payload(std::string_view text) {
  auto value = pellmora::json::parse(text);
  if (!value) return std::nullopt;
  if (value->kind == pellmora::json::Kind::Array) {
    if (value->items.size() != 2) return std::nullopt;
    auto url = pellmora::json::as_string(value->items[0]);
    auto code = pellmora::json::as_string(value->items[1]);
    if (!url || !code) return std::nullopt;
    return Payload{std::move(*url), std::move(*code)};
  }
  auto object = pellmora::json::Object::of(*value, "struct Payload");
  if (!object) return std::nullopt;
  // get_string refuses a missing key, a repeated key and a non-string value.
  auto url = object->get_string("u");
  auto code = object->get_string("c");
  if (!url || !code) return std::nullopt;
  return Payload{std::move(*url), std::move(*code)};
}

}  // namespace

std::string_view to_string(ConnectError error) {
  switch (error) {
    case ConnectError::TooLong: return "TooLong";
    case ConnectError::BadPrefix: return "BadPrefix";
    case ConnectError::TooShort: return "TooShort";
    case ConnectError::BadAlphabet: return "BadAlphabet";
    case ConnectError::BadLength: return "BadLength";
    case ConnectError::BadChecksum: return "BadChecksum";
    case ConnectError::BadPayload: return "BadPayload";
    case ConnectError::BadUrl: return "BadUrl";
    case ConnectError::BadCode: return "BadCode";
  }
  return "ConnectError";
}

std::string debug_string(const ConnectionInfo& info) {
  std::string out = "ConnectionInfo { url: ";
  pellmora::json::append_string(out, info.url);
  out += ", code: <redacted>, host: ";
  pellmora::json::append_string(out, info.host);
  out += " }";
  return out;
}

std::string b32_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 5) {
      held -= 5;
      out.push_back(ALPHABET[(bits >> held) & 0x1F]);
    }
    bits &= (1u << held) - 1;  // keep only the bits not written yet
  }
  if (held > 0) out.push_back(ALPHABET[(bits << (5 - held)) & 0x1F]);
  return out;
}

std::string check_of(std::string_view bytes) {
  const auto digest = pellmora::sha256(bytes);
  const std::string_view raw(reinterpret_cast<const char*>(digest.data()), digest.size());
  return b32_encode(raw).substr(0, CHECK_LENGTH);
}

std::string encode(std::string_view url, std::string_view code) {
  std::string payload = "{\"u\":";
  pellmora::json::append_string(payload, url);
  payload += ",\"c\":";
  pellmora::json::append_string(payload, code);
  payload += "}";
  return std::string(PREFIX) + b32_encode(payload) + check_of(payload);
}

std::string encode_from_fields(std::string_view url_field, std::string_view code_field) {
  const std::string_view url = trim(url_field);
  const std::string_view code = trim(code_field);
  if (url.empty() || url.starts_with("http://") || url.starts_with("https://")) return encode(url, code);
  return encode("https://" + std::string(url), code);
}

std::expected<ConnectionInfo, ConnectError> decode(std::string_view text) {
  const std::string s = normalise(text);
  if (s.size() > MAX_LENGTH) return std::unexpected(ConnectError::TooLong);
  if (s.size() < PREFIX.size() || !s.starts_with(PREFIX)) return std::unexpected(ConnectError::BadPrefix);
  if (s.size() < MIN_LENGTH) return std::unexpected(ConnectError::TooShort);

  const std::string_view all(s);
  const std::string_view body = all.substr(PREFIX.size(), all.size() - PREFIX.size() - CHECK_LENGTH);
  const std::string_view check = all.substr(all.size() - CHECK_LENGTH);
  auto payload = b32_decode(body);
  if (!payload) return std::unexpected(payload.error());
  if (check_of(*payload) != check) return std::unexpected(ConnectError::BadChecksum);

  auto fields = read_payload(*payload);
  if (!fields) return std::unexpected(ConnectError::BadPayload);
  auto host = validated_host(fields->url);
  if (!host) return std::unexpected(host.error());
  if (auto code = validate_code(fields->code); !code) return std::unexpected(code.error());
  return ConnectionInfo{std::move(fields->url), std::move(fields->code), std::move(*host)};
}

std::optional<std::string_view> host_of(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.size() > 255) return std::nullopt;
  for (char c : authority) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || c == '@') return std::nullopt;
  }
  return authority;
}

std::expected<std::string, ConnectError> validated_host(std::string_view url) {
  auto host = host_of(url);
  if (!host) return std::unexpected(ConnectError::BadUrl);
  return std::string(*host);
}

std::expected<void, ConnectError> validate_code(std::string_view code) {
  if (code.empty() || code.size() > MAX_CODE_LENGTH) return std::unexpected(ConnectError::BadCode);
  for (char c : code) {
    if (!is_ascii_alnum(c)) return std::unexpected(ConnectError::BadCode);
  }
  return {};
}

}  // namespace pellmora_ipc::connect
