// Reads arbitrary bytes as a command list and runs every command through the
// canonical writer and the verification: nothing may crash or read out of
// bounds, and the canonical text of an unambiguous command must read back as
// JSON with the same canonical text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "verify.hpp"

using namespace pellmora_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto read = model::deserialize<model::CommandsResponse>(body);
  if (!read) return 0;
  for (const auto& c : read->commands) {
    const auto bytes = command::verify::canonical_bytes(c, "agent-1");
    if (command::verify::params_are_unambiguous(c.params)) {
      auto again = pellmora::json::parse(bytes);
      if (!again) std::abort();
      std::string params;
      command::verify::append_canonical(params, c.params);
      std::string reparsed;
      for (const auto& m : again->members) {
        if (m.key == "params") command::verify::append_canonical(reparsed, m.value);
      }
      if (params != reparsed) std::abort();
    }
    (void)command::verify::verify(c, "agent-1", std::string("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="),
                                  std::chrono::system_clock::now());
    (void)command::verify::parse_rfc3339(c.not_after);
  }
  return 0;
}
