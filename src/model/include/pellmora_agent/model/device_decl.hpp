// The declaration of one UPS, as a device source builds it, as the device sync
// sends it to the cloud and as pipe clients see it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pellmora/json_writer.hpp>

namespace pellmora_agent::model {

// `source` codes of a declaration.
inline constexpr std::uint8_t SOURCE_USB = 1;  // a USB HID UPS, and the simulated UPSes
inline constexpr std::uint8_t SOURCE_SNMP = 2;

// `identity_method` codes: how the device uid was formed (4 is not used).
inline constexpr std::uint8_t IDENTITY_SERIAL = 1;        // "usb:serial:<serial>", or a fixed simulated uid
inline constexpr std::uint8_t IDENTITY_USB_PATH = 2;      // "usb:<vid>:<pid>:<interface path>"
inline constexpr std::uint8_t IDENTITY_SNMP_SYSOID = 3;   // "snmp:sysoid:<oid>@<host>"
inline constexpr std::uint8_t IDENTITY_SNMP_SYSNAME = 5;  // "snmp:sysname:<name>"
inline constexpr std::uint8_t IDENTITY_SNMP_HOST = 6;     // "snmp:host:<host>:<port>"

// What the cloud may do with one device variable.
struct MetricCap {
  bool rw = false;     // the variable can be written
  std::string type{};  // "number" or "string"
  std::optional<double> min{};
  std::optional<double> max{};
  std::optional<std::vector<std::string>> enum_{};  // the allowed values ("enum" on the wire)

  bool operator==(const MetricCap&) const = default;
};

struct DeviceDecl {
  std::string device_uid{};
  std::uint8_t source = 0;
  std::uint8_t identity_method = 0;
  std::optional<std::string> vendor{};
  std::optional<std::string> model{};
  std::optional<std::string> serial_raw{};
  std::optional<std::string> vid_pid{};
  std::optional<std::string> port_path{};
  std::optional<std::string> ip{};
  std::optional<std::string> sysname{};
  std::optional<std::vector<std::string>> capabilities{};         // cloud command tokens
  std::optional<std::map<std::string, MetricCap>> metric_caps{};  // by variable name, ascending

  bool operator==(const DeviceDecl&) const = default;
};

// Write the record as one compact JSON object, keys in the declared order and
// absent optional fields left out (never written as null). The writer forms
// embed the record in an envelope; the text forms stand alone.
void write_json(pellmora::json::Writer& w, const MetricCap& cap);
void write_json(pellmora::json::Writer& w, const DeviceDecl& decl);
std::string to_json(const MetricCap& cap);
std::string to_json(const DeviceDecl& decl);

}  // namespace pellmora_agent::model
