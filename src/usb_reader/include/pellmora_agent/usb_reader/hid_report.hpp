// Reading and writing the fields of a report buffer, as a host's HID parser
// does (get one value, list the set buttons, set one value).
//
// A report buffer starts with its report id (0 when the device uses none),
// as HIDIOCGFEATURE returns it. A buffer may be shorter than the descriptor
// declares (some devices answer short): a field that lies wholly inside it is
// read; a field past its end is an error, never a made-up zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <pellmora/error.hpp>
#include "hid_descriptor.hpp"

namespace pellmora_agent::usb_reader::hid {

struct Usage {
  std::uint16_t page = 0;
  std::uint16_t usage = 0;
  std::uint32_t full() const { return (std::uint32_t{page} << 16) | usage; }
  friend bool operator==(const Usage&, const Usage&) = default;
};

// Field `index` of a capability (0 for a single value; for a usage range the
// usage's position in the range; for a value array the element). Fields up to
// 32 bits; sign-extended when the logical minimum is negative, else the bits
// as an unsigned number (a 32-bit one comes back as its two's-complement bit
// pattern, as a host parser's 32-bit value would be taken).
pellmora::Result<std::int32_t> read_field(const Capability& cap, std::span<const std::uint8_t> report,
                                          std::uint32_t index = 0);

// Writes field `index` and leaves every other bit of the buffer as it was.
// The value must fit the field: -2^(n-1)..2^(n-1)-1 when the logical minimum
// is negative, else 0..2^n-1; anything else is refused rather than truncated.
pellmora::Status write_field(const Capability& cap, std::span<std::uint8_t> report, std::int64_t value,
                             std::uint32_t index = 0);

// The value capability that carries a usage in the report whose id is `report_id`:
// same page, usage equal (or inside the range), and in `link_collection` when
// one is given. nullptr when there is none.
const Capability* find_value_cap(const TopLevelCollection& tlc, ReportType type, std::uint8_t report_id,
                                 std::uint16_t usage_page, std::optional<std::uint16_t> link_collection,
                                 std::uint16_t usage);

// The value of one usage in a report buffer (the capability is looked up with
// the report id in byte 0).
pellmora::Result<std::int32_t> get_usage_value(const TopLevelCollection& tlc, ReportType type, std::uint16_t usage_page,
                                               std::optional<std::uint16_t> link_collection, std::uint16_t usage,
                                               std::span<const std::uint8_t> report);

// Every element of a value array (a single value gives one element).
pellmora::Result<std::vector<std::int32_t>> get_usage_value_array(const TopLevelCollection& tlc, ReportType type,
                                                                  std::uint16_t usage_page,
                                                                  std::optional<std::uint16_t> link_collection,
                                                                  std::uint16_t usage,
                                                                  std::span<const std::uint8_t> report);

// Writes one usage's value into a report buffer whose byte 0 holds the report id.
pellmora::Status set_usage_value(const TopLevelCollection& tlc, ReportType type, std::uint16_t usage_page,
                                 std::optional<std::uint16_t> link_collection, std::uint16_t usage, std::int64_t value,
                                 std::span<std::uint8_t> report);

// The buttons that are on in a report buffer, in capability order, limited to
// one usage page and one link collection when those are given. An error when a
// matching button field lies past the end of the buffer: an unread status bit
// must not pass for an "off" one.
pellmora::Result<std::vector<Usage>> get_usages(const TopLevelCollection& tlc, ReportType type,
                                                std::optional<std::uint16_t> usage_page,
                                                std::optional<std::uint16_t> link_collection,
                                                std::span<const std::uint8_t> report);

}  // namespace pellmora_agent::usb_reader::hid
