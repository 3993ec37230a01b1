// Reads arbitrary bytes as every answer of the cloud and as a stored outbox
// item: nothing may crash, hang or read out of bounds, and an error message
// never holds more than a short fixed text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <pellmora_agent/model/cloud_api.hpp>

namespace {

using namespace pellmora_agent::model;

template <class T>
void read_as(std::string_view body) {
  auto r = deserialize<T>(body);
  if (!r && r.error().message().size() > 200) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  read_as<TokenResponse>(body);
  read_as<EnrollResponse>(body);
  read_as<DevicesSyncResponse>(body);
  read_as<HeartbeatResponse>(body);
  read_as<IngestResponse>(body);
  read_as<ConfigResponse>(body);
  read_as<CommandsResponse>(body);
  if (auto v = pellmora::json::parse(body)) {
    if (auto item = read_ingest_item(*v)) {
      // What reads back must read back again from its own written form.
      auto again = pellmora::json::parse(item->to_json());
      if (!again || !read_ingest_item(*again)) std::abort();
    }
  }
  return 0;
}
