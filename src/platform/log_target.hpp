// The log targets of this library, each named once for every file that logs under it.
#pragma once

#include <string_view>

namespace pellmora_agent::platform {
inline constexpr std::string_view LOCK_LOG_TARGET = "pellmora_agent::platform::lock_file";
}  // namespace pellmora_agent::platform
