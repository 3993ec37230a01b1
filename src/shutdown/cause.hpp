// Why a shutdown countdown started. Its numbers are those of the pipe's
// ShutdownCause, so a cause crosses to clients unchanged.
#pragma once

#include <cstdint>
#include <string_view>

namespace pellmora_agent::shutdown::decide {

enum class Cause : std::uint8_t { LowBattery = 1, TimeCap = 2 };

// The name used in log fields: "LowBattery", "TimeCap".
constexpr std::string_view cause_name(Cause c) { return c == Cause::LowBattery ? "LowBattery" : "TimeCap"; }
// The word in recorded episodes: "low_battery", "time_cap".
constexpr std::string_view cause_word(Cause c) { return c == Cause::LowBattery ? "low_battery" : "time_cap"; }

}  // namespace pellmora_agent::shutdown::decide
