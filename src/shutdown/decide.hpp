// Stand-in for the automatic-shutdown settings until the configuration branch
// brings the real header (with the JSON form); same names and fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pellmora_agent::shutdown::decide {

struct ShutdownSettings {
  bool enabled = false;
  std::optional<std::string> mains_device_id;
  std::uint32_t max_on_battery_min = 10;
  std::uint32_t countdown_s = 60;

  bool operator==(const ShutdownSettings&) const = default;

  bool armed() const;
};

}  // namespace pellmora_agent::shutdown::decide
