// The log target of the module pellmora_agent::shipper (this folder's three
// libraries): named once, here, so the files of one unity batch share it.
#pragma once

#include <string_view>

namespace pellmora_agent::shipper {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::shipper";
}  // namespace pellmora_agent::shipper
