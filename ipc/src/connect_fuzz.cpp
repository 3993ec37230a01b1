// Decodes arbitrary text as a connection string: whatever decodes must survive
// being written again with encode and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <pellmora_ipc/connect.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellmora_ipc::connect;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = decode(text);
  if (!info) return 0;
  auto again = decode(encode(info->url, info->code));
  if (!again || *again != *info) std::abort();
  if (debug_string(*info).find("<redacted>") == std::string::npos) std::abort();
  return 0;
}
