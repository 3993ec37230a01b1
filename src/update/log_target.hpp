// The log targets of this library, each named once for every file that logs under it.
#pragma once

#include <string_view>

namespace pellmora_agent::update {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::update";
}  // namespace pellmora_agent::update

namespace pellmora_agent::update::tray_relaunch {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::update::tray_relaunch";
}  // namespace pellmora_agent::update::tray_relaunch
