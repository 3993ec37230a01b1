#include "pellmora_ipc/codec.hpp"

#include <cerrno>

#include "pellmora/json_writer.hpp"
#include "pellmora/unicode.hpp"

namespace pellmora_ipc::codec {

namespace json = pellmora::json;

namespace {

// Most requests fit without the buffer growing.
constexpr std::size_t kInitialLineCapacity = 128;

template <class Message>
pellmora::Status encode_over(const Message& message, std::string& line) {
  line.clear();
  json::Writer writer(line);
  message.write(writer);
  // Texts come from devices, files and the cloud; one that is not UTF-8 would
  // make a line every reader refuses.
  if (auto bad = pellmora::unicode::first_invalid_utf8(line)) {
    line.clear();
    return pellmora::fail("encoding a pipe message: invalid data: text is not valid UTF-8 at byte " +
                              std::to_string(*bad),
                          EINVAL);
  }
  return {};
}

template <class Message>
pellmora::Result<std::string> encode(const Message& message) {
  std::string line;
  line.reserve(kInitialLineCapacity);
  PELLMORA_CHECK(encode_over(message, line));
  return line;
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
  return decode<ClientMessage>(line);
}

template <>
json::Read<ServerMessage> decode_line<ServerMessage>(std::string_view line) {
  return decode<ServerMessage>(line);
}

}  // namespace pellmora_ipc::codec
