// Writing one pipe message as one line.
#pragma once

#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <array>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "codec.hpp"
#include "line_reader.hpp"

namespace pellmora_ipc {

// Writes the message's line and its line feed in one gathered write. A message
// that cannot be encoded fails with LineErrc::invalid_data and writes nothing.
template <class Stream, class Message>
asio::awaitable<std::error_code> send_message(Stream& stream, const Message& message) {
  auto text = codec::encode_line(message);
  if (!text) co_return make_error_code(LineErrc::invalid_data);
  static constexpr char LINE_FEED = '\n';
  const std::array<asio::const_buffer, 2> parts{asio::buffer(*text), asio::buffer(&LINE_FEED, 1)};
  std::error_code ec;
  const std::size_t written = co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && written != text->size() + 1) ec = make_error_code(LineErrc::write_zero);
  co_return ec;
}

}  // namespace pellmora_ipc
