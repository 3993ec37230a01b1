// The log targets of this library, each named once for every file that logs under it.
#pragma once

#include <string_view>

namespace pellmora_agent::source {
inline constexpr std::string_view MOCK_LOG_TARGET = "pellmora_agent::source::mock";
}  // namespace pellmora_agent::source

namespace pellmora_agent::source::usb {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::source::usb";
}  // namespace pellmora_agent::source::usb
