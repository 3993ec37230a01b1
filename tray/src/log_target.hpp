// The log targets of the tray's libraries (state, notifier, GUI), each named once for every
// file that logs under it.
#pragma once

#include <string_view>

namespace pellmora_tray {
inline constexpr std::string_view LOG_TARGET = "pellmora_tray";
}  // namespace pellmora_tray

namespace pellmora_tray::app {
inline constexpr std::string_view LOG_TARGET = "pellmora_tray::app";
}  // namespace pellmora_tray::app

namespace pellmora_tray::console {
inline constexpr std::string_view LOG_TARGET = "pellmora_tray::console";
}  // namespace pellmora_tray::console

namespace pellmora_tray::notify {
inline constexpr std::string_view LOG_TARGET = "pellmora_tray::notify";
}  // namespace pellmora_tray::notify

namespace pellmora_tray::state {
inline constexpr std::string_view LOG_TARGET = "pellmora_tray::state";
}  // namespace pellmora_tray::state

namespace pellmora_tray::tray {
inline constexpr std::string_view LOG_TARGET = "pellmora_tray::tray";
}  // namespace pellmora_tray::tray
