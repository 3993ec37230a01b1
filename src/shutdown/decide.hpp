// Automatic-shutdown decisions: the settings that say which UPS powers this
// machine and how long it may run on battery before the countdown starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include <pellmora/json.hpp>

namespace pellmora::json {
class Writer;
}

namespace pellmora_agent::shutdown::decide {

// The "shutdown" block of config.json. A block that names nothing is the default.
struct ShutdownSettings {
  bool enabled = false;
  std::optional<std::string> mains_device_id;  // device uid of the UPS that powers this machine
  std::uint32_t max_on_battery_min = 10;
  std::uint32_t countdown_s = 60;

  friend bool operator==(const ShutdownSettings&, const ShutdownSettings&) = default;

  // Enabled and naming a UPS: an id made only of white space names none.
  bool armed() const;
};

// Reads the block from an object (keys optional, unknown keys skipped, a known
// key given twice refused) or from an array of at most four values in key order.
pellmora::json::Read<ShutdownSettings> read_shutdown_settings(const pellmora::json::Value& v);

// Writes the four keys in declared order, mains_device_id as null when absent.
void write_shutdown_settings(pellmora::json::Writer& w, const ShutdownSettings& s);
std::string to_json(const ShutdownSettings& s);

// The same four members as a value tree (keys in ascending order), the form in
// which the block is merged into config.json and hashed for the fingerprint.
nlohmann::json to_tree(const ShutdownSettings& s);

}  // namespace pellmora_agent::shutdown::decide
