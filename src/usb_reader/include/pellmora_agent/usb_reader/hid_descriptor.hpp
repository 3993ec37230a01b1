// Our HID report-descriptor parser.
//
// It gives what a host's HID parser gives a UPS reader: per top-level
// collection, the value and button capabilities of the input, output and
// feature reports (report id, usage, link collection, ranges, unit, where the
// field sits in the report) plus the link-collection tree and the length of
// each report. The descriptor comes from the device, so it is outside input:
// every count it carries is bounded and any violation is a parse error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <pellmora/error.hpp>

namespace pellmora_agent::usb_reader::hid {

// Bounds. The descriptor size is the kernel's HID_MAX_DESCRIPTOR_SIZE; the
// others are far above anything a real UPS declares.
inline constexpr std::size_t MAX_DESCRIPTOR_SIZE = 4096;
inline constexpr std::size_t MAX_COLLECTION_DEPTH = 32;
inline constexpr std::size_t MAX_PUSH_DEPTH = 16;
inline constexpr std::size_t MAX_LOCAL_USAGES = 256;   // usage entries before one main item
inline constexpr std::size_t MAX_CAPABILITIES = 1024;  // all types, all collections
inline constexpr std::size_t MAX_LINK_COLLECTIONS = 1024;
inline constexpr std::uint32_t MAX_REPORT_SIZE_BITS = 256;
inline constexpr std::uint32_t MAX_REPORT_COUNT = 0xFFFF;
inline constexpr std::size_t MAX_REPORT_BYTES = 4096;  // report-id byte included

enum class ReportType : std::uint8_t { Input = 0, Output = 1, Feature = 2 };

// Page 0x84 (Power Device) on a top-level collection marks a UPS.
inline constexpr std::uint16_t POWER_DEVICE_PAGE = 0x84;
inline constexpr std::uint16_t BATTERY_SYSTEM_PAGE = 0x85;

// Collection item values.
inline constexpr std::uint8_t COLLECTION_PHYSICAL = 0x00;
inline constexpr std::uint8_t COLLECTION_APPLICATION = 0x01;
inline constexpr std::uint8_t COLLECTION_LOGICAL = 0x02;

struct LinkCollectionNode {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::uint16_t parent = 0;  // index in the same table; the top-level node is its own parent (0)
  std::uint8_t collection_type = 0;
};

// One capability: a run of fields of one main item that share a usage (or a
// usage range). Value and button capabilities have the same shape; buttons
// are the one-bit variable fields and every array field.
struct Capability {
  ReportType report_type = ReportType::Feature;
  std::uint8_t report_id = 0;  // 0 when the device uses no report ids
  std::uint16_t usage_page = 0;
  std::uint16_t usage_min = 0;  // the usage; for a range its first usage
  std::uint16_t usage_max = 0;  // equal to usage_min unless is_range
  bool is_range = false;
  std::uint16_t link_collection = 0;  // index into the collection's link-node table
  std::uint16_t link_usage_page = 0;
  std::uint16_t link_usage = 0;
  std::int32_t logical_min = 0;
  std::int32_t logical_max = 0;
  std::int32_t physical_min = 0;
  std::int32_t physical_max = 0;
  std::uint32_t units = 0;              // the HID unit code as written
  std::uint32_t unit_exponent_raw = 0;  // the Unit Exponent item as written
  std::uint16_t report_size = 0;        // bits of one field
  std::uint16_t report_count = 0;       // fields of this capability
  // Bit position of the first field, counted from the start of a report buffer
  // whose byte 0 is the report id (so the first data bit of a report is bit 8).
  std::uint32_t bit_offset = 0;
  std::uint32_t main_flags = 0;  // the Input/Output/Feature item data as written
  bool is_constant = false;
  bool is_variable = false;  // false: an array (selector) field
  bool is_absolute = false;
  bool has_null = false;
  bool is_button = false;
  // Array fields only: the logical range that indexes the usage list of the
  // main item, and this capability's position in that list.
  std::uint32_t array_first_index = 0;

  std::uint16_t usage() const { return usage_min; }
  std::uint32_t full_usage() const { return (std::uint32_t{usage_page} << 16) | usage_min; }
  // The low four bits of the Unit Exponent read as a signed nibble (8..15 = -8..-1).
  std::int8_t unit_exponent() const;
  std::uint32_t bit_end() const { return bit_offset + std::uint32_t{report_size} * report_count; }
};

struct ReportLength {
  ReportType type = ReportType::Feature;
  std::uint8_t report_id = 0;
  std::uint16_t byte_length = 0;  // report-id byte included
};

struct TopLevelCollection {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::vector<LinkCollectionNode> link_collections;       // index 0 = this collection
  std::array<std::vector<Capability>, 3> value_caps;      // by ReportType
  std::array<std::vector<Capability>, 3> button_caps;     // by ReportType
  std::vector<ReportLength> reports;                      // in order of first appearance
  std::array<std::uint16_t, 3> max_report_byte_length{};  // by ReportType, 0 when none

  const std::vector<Capability>& values(ReportType type) const { return value_caps[static_cast<std::size_t>(type)]; }
  const std::vector<Capability>& buttons(ReportType type) const { return button_caps[static_cast<std::size_t>(type)]; }
  // What a host's caps call the report byte length: the longest report of
  // that type, report-id byte included (0 when there is none).
  std::uint16_t report_byte_length(ReportType type) const {
    return max_report_byte_length[static_cast<std::size_t>(type)];
  }
  // The length of one report, report-id byte included.
  std::optional<std::uint16_t> report_byte_length(ReportType type, std::uint8_t report_id) const;
  bool is_power_device() const { return usage_page == POWER_DEVICE_PAGE; }
};

struct ReportDescriptor {
  std::vector<TopLevelCollection> collections;
  bool uses_report_ids = false;
};

// Parses a whole report descriptor. Errors name the byte offset of the item.
pellmora::Result<ReportDescriptor> parse_report_descriptor(std::span<const std::uint8_t> bytes);

}  // namespace pellmora_agent::usb_reader::hid
