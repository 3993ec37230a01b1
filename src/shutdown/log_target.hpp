// The log targets of this library, each named once for every file that logs under it.
#pragma once

#include <string_view>

namespace pellmora_agent::shutdown::platform {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::shutdown::platform";
}  // namespace pellmora_agent::shutdown::platform

namespace pellmora_agent::shutdown::supervisor {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::shutdown::supervisor";
}  // namespace pellmora_agent::shutdown::supervisor
