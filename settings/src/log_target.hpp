// The log targets of this library, each named once for every file that logs under it.
#pragma once

#include <string_view>

namespace pellmora_settings {
inline constexpr std::string_view LOG_TARGET = "pellmora_settings";
}  // namespace pellmora_settings

namespace pellmora_settings::app {
inline constexpr std::string_view LOG_TARGET = "pellmora_settings::app";
}  // namespace pellmora_settings::app
