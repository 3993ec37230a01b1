// The log targets of this library, each named once for every file that logs under it.
#pragma once

#include <string_view>

namespace pellmora_ipc::client {
inline constexpr std::string_view LOG_TARGET = "pellmora_ipc::client";
}  // namespace pellmora_ipc::client

namespace pellmora_ipc::desktop {
inline constexpr std::string_view LOG_TARGET = "pellmora_ipc::desktop";
}  // namespace pellmora_ipc::desktop
