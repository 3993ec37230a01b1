// The log targets of this library, each named once for every file that logs under it.
#pragma once

#include <string_view>

namespace pellmora_agent::config {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::config";
}  // namespace pellmora_agent::config

namespace pellmora_agent::logging {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::logging";
}  // namespace pellmora_agent::logging
