// The log target of the module pellmora_agent::shipper, whose files sit in three folders
// (protection/, shipper/, run/): named once, here at the bottom of the three.
#pragma once

#include <string_view>

namespace pellmora_agent::shipper {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::shipper";
}  // namespace pellmora_agent::shipper
