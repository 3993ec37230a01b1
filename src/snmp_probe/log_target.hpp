// The log targets of this library, each named once for every file that logs under it.
#pragma once

#include <string_view>

namespace pellmora_agent::snmp_probe {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::snmp_probe";
}  // namespace pellmora_agent::snmp_probe
