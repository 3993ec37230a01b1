// One pipe message <-> one line of text. A line is the message's compact JSON
// (no white space outside strings, every control character escaped) followed
// by one line feed, which the sender writes separately.
#pragma once

#include <string>
#include <string_view>

#include <pellmora/error.hpp>
#include <pellmora/json.hpp>
#include "message.hpp"

namespace pellmora_ipc::codec {

using message::ClientMessage;
using message::ServerMessage;

// The compact JSON text of a message, without the line feed. Fails (EINVAL,
// "invalid data") only when a text in the message is not valid UTF-8: such a
// line would be refused by every reader, so it is never written.
pellmora::Result<std::string> encode_line(const ClientMessage& message);
pellmora::Result<std::string> encode_line(const ServerMessage& message);

// The same text and its line feed, written over `line` (kept for the next
// message, so a connection that answers many requests stops allocating).
// On failure `line` holds nothing to send.
pellmora::Status encode_line_into(const ServerMessage& message, std::string& line);

// One line (its line feed already removed) as a message. Space, tab, CR and LF
// may surround the object; a blank line fails as an unexpected end of input;
// nesting fails at the 128th level. The error names what was wrong and where,
// never the text it failed on.
template <class Message>
pellmora::json::Read<Message> decode_line(std::string_view line);

template <>
pellmora::json::Read<ClientMessage> decode_line<ClientMessage>(std::string_view line);
template <>
pellmora::json::Read<ServerMessage> decode_line<ServerMessage>(std::string_view line);

}  // namespace pellmora_ipc::codec
