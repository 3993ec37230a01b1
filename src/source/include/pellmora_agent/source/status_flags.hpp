// The status-flag set: one 32-bit word that every part of the system reads the
// same way, on the pipe, in the cloud and in the shutdown logic. The sources
// produce it; nothing else may give these bits another meaning.
#pragma once

#include <cstdint>

namespace pellmora_agent::status_flags {

inline constexpr std::uint32_t kOnMains = 0x1;
inline constexpr std::uint32_t kOnBattery = 0x2;
inline constexpr std::uint32_t kLowBattery = 0x4;
inline constexpr std::uint32_t kReplaceBattery = 0x8;
inline constexpr std::uint32_t kCharging = 0x10;
inline constexpr std::uint32_t kDischarging = 0x20;
inline constexpr std::uint32_t kOverload = 0x40;
inline constexpr std::uint32_t kBypass = 0x80;
inline constexpr std::uint32_t kOutputOff = 0x100;
inline constexpr std::uint32_t kFault = 0x200;

}  // namespace pellmora_agent::status_flags
