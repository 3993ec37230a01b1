// The status-flag set under the names the agent's code uses; the bits are
// defined once, with the pipe's records.
#pragma once

#include <pellmora_ipc/status_flags.hpp>

namespace pellmora_agent::status_flags {

namespace flags = pellmora_ipc::payload::flags;

inline constexpr std::uint32_t ON_MAINS = flags::ON_MAINS;
inline constexpr std::uint32_t ON_BATTERY = flags::ON_BATTERY;
inline constexpr std::uint32_t LOW_BATTERY = flags::LOW_BATTERY;
inline constexpr std::uint32_t REPLACE_BATTERY = flags::REPLACE_BATTERY;
inline constexpr std::uint32_t CHARGING = flags::CHARGING;
inline constexpr std::uint32_t DISCHARGING = flags::DISCHARGING;
inline constexpr std::uint32_t OVERLOAD = flags::OVERLOAD;
inline constexpr std::uint32_t BYPASS = flags::BYPASS;
inline constexpr std::uint32_t OUTPUT_OFF = flags::OUTPUT_OFF;
inline constexpr std::uint32_t FAULT = flags::FAULT;

}  // namespace pellmora_agent::status_flags
