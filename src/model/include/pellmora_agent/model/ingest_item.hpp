// The unit of telemetry sent to the cloud and stored in the outbox, and the
// numbers of its kinds, event types and severities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pellmora/error.hpp>
#include <pellmora/json.hpp>
#include <pellmora/json_writer.hpp>

namespace pellmora_agent::model {

// The numbers of an item's `kind`, and of an event item's `type` and
// `severity` (the pipe's `event` push carries the same two). The cloud reads
// them, so the values never change; the fields stay plain bytes, as an item
// read back may hold any of them.
namespace item_kind {
inline constexpr std::uint8_t SNAPSHOT = 1;
inline constexpr std::uint8_t EVENT = 2;
inline constexpr std::uint8_t SAMPLE = 3;
}  // namespace item_kind

namespace event_type {
// Changes of a UPS's status flags.
inline constexpr std::uint8_t ON_BATTERY = 1;
inline constexpr std::uint8_t BACK_ON_MAINS = 2;
inline constexpr std::uint8_t LOW_BATTERY = 3;
inline constexpr std::uint8_t FAULT = 4;
inline constexpr std::uint8_t REPLACE_BATTERY = 5;
inline constexpr std::uint8_t OVERLOAD = 9;
inline constexpr std::uint8_t OVERLOAD_CLEARED = 10;
// The end of a shutdown episode.
inline constexpr std::uint8_t SHUTDOWN_EPISODE = 11;
// A pipe client's device command carried out, failed or abandoned; refused.
inline constexpr std::uint8_t COMMAND_HANDLED = 12;
inline constexpr std::uint8_t COMMAND_REFUSED = 13;
}  // namespace event_type

// Higher is graver.
namespace severity {
inline constexpr std::uint8_t INFO = 1;
inline constexpr std::uint8_t WARNING = 2;
inline constexpr std::uint8_t CRITICAL = 3;
}  // namespace severity

struct IngestItem {
  std::uint8_t kind = 0;  // item_kind
  std::string idempotency_key;
  std::string device_uid;
  std::string ts_device;  // RFC 3339
  std::optional<std::uint8_t> type;
  std::optional<std::uint8_t> severity;
  std::optional<pellmora::json::Value> payload;
  std::optional<pellmora::json::Value> metrics;  // an object; written with its keys in ascending order
  std::optional<std::string> metric;
  std::optional<double> value;  // a non-finite value is written as null

  // One compact JSON object, keys in the order above, absent fields left out.
  void write(pellmora::json::Writer& w) const;
  std::string to_json() const;
  // The same object as a parsed value in memory.
  pellmora::Result<pellmora::json::Value> to_value() const;
};

}  // namespace pellmora_agent::model
