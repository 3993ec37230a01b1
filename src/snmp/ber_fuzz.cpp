// Feeds arbitrary datagrams to the message decoder. Whatever decodes must
// encode again and decode to the same message: the decoder never accepts
// something it cannot represent faithfully.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ber.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellmora_agent::snmp;
  auto message = decode_message(std::span(data, size));
  if (!message) return 0;
  auto again = encode_message(*message);
  if (!again) std::abort();
  auto round_trip = decode_message(*again);
  if (!round_trip || *round_trip != *message) std::abort();
  (void)decode_response(std::span(data, size));
  return 0;
}
