// The status-flag set under the names the agent's code uses; the bits are
// defined once, with the pipe's records.
#pragma once

#include <pellmora_ipc/status_flags.hpp>

namespace pellmora_agent::status_flags {

namespace flags = pellmora_ipc::payload::flags;

inline constexpr std::uint32_t kOnMains = flags::ON_MAINS;
inline constexpr std::uint32_t kOnBattery = flags::ON_BATTERY;
inline constexpr std::uint32_t kLowBattery = flags::LOW_BATTERY;
inline constexpr std::uint32_t kReplaceBattery = flags::REPLACE_BATTERY;
inline constexpr std::uint32_t kCharging = flags::CHARGING;
inline constexpr std::uint32_t kDischarging = flags::DISCHARGING;
inline constexpr std::uint32_t kOverload = flags::OVERLOAD;
inline constexpr std::uint32_t kBypass = flags::BYPASS;
inline constexpr std::uint32_t kOutputOff = flags::OUTPUT_OFF;
inline constexpr std::uint32_t kFault = flags::FAULT;

}  // namespace pellmora_agent::status_flags
