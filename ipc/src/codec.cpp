#include <pellmora_ipc/codec.hpp>

#include <cerrno>
#include <charconv>
#include <optional>
#include <type_traits>
#include <utility>

#include <pellmora/json_writer.hpp>
#include <pellmora/unicode.hpp>

namespace pellmora_ipc::codec {

namespace json = pellmora::json;

namespace {

// Most requests fit without the buffer growing.
constexpr std::size_t INITIAL_LINE_CAPACITY = 128;

template <class Message>
pellmora::Status encode_over(const Message& message, std::string& line) {
  line.clear();
  json::Writer writer(line);
  message.write(writer);
  // Texts come from devices, files and the cloud; one that is not UTF-8 would
  // make a line every reader refuses.
  if (auto bad = pellmora::unicode::first_invalid_utf8(line)) {
    line.clear();
    return pellmora::fail(
        "encoding a pipe message: invalid data: text is not valid UTF-8 at byte " + std::to_string(*bad), EINVAL);
  }
  return {};
}

template <class Message>
pellmora::Result<std::string> encode(const Message& message) {
  std::string line;
  line.reserve(INITIAL_LINE_CAPACITY);
  PELLMORA_CHECK(encode_over(message, line));
  return line;
}

// The kinds of request that carry nothing but their tag, by that tag.
template <std::size_t... I>
std::optional<message::Request::Kind> bare_kind(std::string_view tag, std::index_sequence<I...>) {
  using Kind = message::Request::Kind;
  std::optional<Kind> kind;
  (void)((std::is_empty_v<std::variant_alternative_t<I, Kind>> && tag == message::Request::TAGS[I] &&
          (kind.emplace(std::in_place_index<I>), true)) ||
         ...);
  return kind;
}

// A request line exactly as this tree's clients write one for a kind without
// fields: {"t":"request","id":<id>,"req":{"t":"<kind>"}}. A connection answers
// a stream of these (status polls, a subscription), and taking them byte for
// byte costs a small part of building and reading a tree. Anything else (white
// space, another key order, an escape, a field, an id the full reader refuses)
// goes to the full reader, which reads these bytes as the same message.
std::optional<ClientMessage> compact_bare_request(std::string_view line) {
  constexpr std::string_view HEAD = R"({"t":"request","id":)";
  constexpr std::string_view MIDDLE = R"(,"req":{"t":")";
  constexpr std::string_view TAIL = R"("}})";
  if (!line.starts_with(HEAD) || !line.ends_with(TAIL)) return std::nullopt;
  line.remove_prefix(HEAD.size());
  line.remove_suffix(TAIL.size());
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
  const std::size_t digits = static_cast<std::size_t>(end - line.data());
  // JSON writes no leading zero; an id beyond 64 bits is the full reader's to refuse.
  if (ec != std::errc{} || digits == 0 || (digits > 1 && line.front() == '0')) return std::nullopt;
  line.remove_prefix(digits);
  if (!line.starts_with(MIDDLE)) return std::nullopt;
  line.remove_prefix(MIDDLE.size());
  auto kind = bare_kind(line, std::make_index_sequence<std::variant_size_v<message::Request::Kind>>{});
  if (!kind) return std::nullopt;
  return ClientMessage{ClientMessage::Request{id, message::Request{std::move(*kind)}}};
}

template <class Message>
json::Read<Message> decode(std::string_view line) {
  PELLMORA_JTRY(value, json::parse(line));
  return Message::read(value);
}

}  // namespace

pellmora::Result<std::string> encode_line(const ClientMessage& message) { return encode(message); }
pellmora::Result<std::string> encode_line(const ServerMessage& message) { return encode(message); }

pellmora::Status encode_line_into(const ServerMessage& message, std::string& line) {
  auto encoded = encode_over(message, line);
  if (encoded) line.push_back('\n');
  return encoded;
}

template <>
json::Read<ClientMessage> decode_line<ClientMessage>(std::string_view line) {
  if (auto request = compact_bare_request(line)) return std::move(*request);
  return decode<ClientMessage>(line);
}

template <>
json::Read<ServerMessage> decode_line<ServerMessage>(std::string_view line) {
  return decode<ServerMessage>(line);
}

}  // namespace pellmora_ipc::codec
