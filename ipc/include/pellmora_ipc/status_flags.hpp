// The status-flag set: one 32-bit word that every part of the system reads
// the same way, on the pipe, in the cloud and in the shutdown logic. This is
// its one definition.
#pragma once

#include <cstdint>

namespace pellmora_ipc::payload {

// Bits of the system-wide status-flag set.
namespace flags {
inline constexpr std::uint32_t ON_MAINS = 0x1;
inline constexpr std::uint32_t ON_BATTERY = 0x2;
inline constexpr std::uint32_t LOW_BATTERY = 0x4;
inline constexpr std::uint32_t REPLACE_BATTERY = 0x8;
inline constexpr std::uint32_t CHARGING = 0x10;
inline constexpr std::uint32_t DISCHARGING = 0x20;
inline constexpr std::uint32_t OVERLOAD = 0x40;
inline constexpr std::uint32_t BYPASS = 0x80;
inline constexpr std::uint32_t OUTPUT_OFF = 0x100;
inline constexpr std::uint32_t FAULT = 0x200;
}  // namespace flags

}  // namespace pellmora_ipc::payload
