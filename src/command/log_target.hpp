// The log targets of this library, each named once for every file that logs under it.
#pragma once

#include <string_view>

namespace pellmora_agent::command {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::command";
}  // namespace pellmora_agent::command
