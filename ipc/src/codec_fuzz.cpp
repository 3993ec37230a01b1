// Decodes one line as both message types; whatever decodes must encode, decode
// again and encode to the same text, so nothing a peer sends can be taken in a
// form we would write differently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <pellmora_ipc/codec.hpp>

namespace {

using namespace pellmora_ipc;

template <class Message>
void check_round_trip(std::string_view line) {
  auto decoded = codec::decode_line<Message>(line);
  if (!decoded) {
    (void)decoded.error().message();
    return;
  }
  // A decoded line held only valid UTF-8, so encoding cannot fail.
  auto text = codec::encode_line(*decoded);
  if (!text) std::abort();
  auto again = codec::decode_line<Message>(*text);
  if (!again) std::abort();
  auto text_again = codec::encode_line(*again);
  if (!text_again || *text_again != *text) std::abort();
  (void)message::to_string(*again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  check_round_trip<message::ClientMessage>(line);
  check_round_trip<message::ServerMessage>(line);
  return 0;
}
