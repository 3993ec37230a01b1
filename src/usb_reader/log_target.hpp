// The log targets of this folder's two libraries (pellmora_hid, pellmora_usb_reader), each named
// once for every file that logs under it.
#pragma once

#include <string_view>

namespace pellmora_agent::usb_reader {
inline constexpr std::string_view HID_READER_LOG_TARGET = "pellmora_agent::usb_reader::hid_reader";
}  // namespace pellmora_agent::usb_reader

namespace pellmora_agent::usb_reader::hid {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::usb_reader::hid";
}  // namespace pellmora_agent::usb_reader::hid

namespace pellmora_agent::usb_reader::mapping {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::usb_reader::mapping";
}  // namespace pellmora_agent::usb_reader::mapping
