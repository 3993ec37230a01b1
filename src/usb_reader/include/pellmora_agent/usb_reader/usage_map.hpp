// The half of the USB reader that needs no device: the reader's shared types
// and what the HID Power Device usages mean (which feature value is which
// measurement, how raw values scale, which values get a variable name, which
// on/off usages are status bits, which instant commands a device offers).
//
// Usages are page:usage; the full usage is page * 65536 + usage. Page 0x84 is
// Power Device, page 0x85 Battery System (USB HID usage tables for power
// devices). Everything here is pure: no I/O, no failure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellmora_agent::usb_reader {

// Why a reader operation failed; the text is also its displayed form.
enum class ReaderError : std::uint8_t {
  NotFound = 0,
  OpenFailed = 1,
  Io = 2,
  HidParse = 3,
  BadArgument = 4,
  AlreadyOpen = 5,
  Stale = 6,
  Unknown = 7,
};

std::string_view reader_error_text(ReaderError error);
inline std::uint8_t reader_error_code(ReaderError error) { return static_cast<std::uint8_t>(error); }

// One named device variable.
struct ReaderVar {
  std::string name{};   // dotted variable name ("battery.voltage")
  std::string value{};  // as text ("13.58")
  std::vector<std::string> enum_values{};
  std::optional<std::pair<std::int32_t, std::int32_t>> range{};  // minimum, maximum
  bool writable = false;
  bool numeric = false;  // the value text is a number

  bool operator==(const ReaderVar&) const = default;
};

// One HID UPS as enumerated. Strings the device does not give are empty.
struct ReaderDevice {
  std::string vid{};  // four lower-case hexadecimal digits ("0764")
  std::string pid{};
  std::string path{};  // the device interface path (/dev/hidrawN)
  std::string serial{};
  std::string manufacturer{};
  std::string product{};
  std::string port{};  // the USB port path ("1-1.4"); empty when unknown

  bool operator==(const ReaderDevice&) const = default;
};

// Reader status bits: the reader's own status word, converted into the
// system-wide status flags by the USB source.
namespace reader_status {
inline constexpr std::uint32_t AC_PRESENT = 0x1;
inline constexpr std::uint32_t AC_ABSENT = 0x2;
inline constexpr std::uint32_t BELOW_CAPACITY_LIMIT = 0x4;
inline constexpr std::uint32_t NEED_REPLACEMENT = 0x10;
inline constexpr std::uint32_t CHARGING = 0x20;
inline constexpr std::uint32_t DISCHARGING = 0x40;
inline constexpr std::uint32_t OVERLOAD = 0x400;
inline constexpr std::uint32_t SHUTDOWN_IMMINENT = 0x2000;
}  // namespace reader_status

// What one poll reads; every slot starts absent.
struct ReaderMetrics {
  std::optional<double> load_pct{};
  std::optional<double> battery_charge{};
  std::optional<double> battery_runtime_s{};  // seconds, not rounded
  std::optional<double> input_voltage{};
  std::optional<double> output_voltage{};
  std::optional<double> battery_voltage{};
  std::optional<double> input_frequency{};
  std::optional<double> output_frequency{};
  std::optional<double> temperature{};    // the device's unit (kelvin for HID)
  std::optional<std::uint32_t> status{};  // reader status bits

  bool operator==(const ReaderMetrics&) const = default;
};

}  // namespace pellmora_agent::usb_reader

namespace pellmora_agent::usb_reader::mapping {

inline constexpr std::uint16_t POWER_DEVICE_PAGE = 0x84;
inline constexpr std::uint16_t BATTERY_SYSTEM_PAGE = 0x85;

constexpr std::uint32_t full_usage(std::uint16_t page, std::uint16_t usage) {
  return (std::uint32_t{page} << 16) | usage;
}

// Usages the reader and the source name.
inline constexpr std::uint32_t USAGE_TEST = 0x840058;
inline constexpr std::uint32_t USAGE_AUDIBLE_ALARM_CONTROL = 0x84005A;
inline constexpr std::uint32_t USAGE_AC_PRESENT = 0x8500D0;
inline constexpr std::uint16_t USAGE_OUTLET = 0x20;
inline constexpr std::uint32_t USAGE_REMAINING_CAPACITY_LIMIT = 0x850029;
inline constexpr std::uint32_t USAGE_REMAINING_CAPACITY = 0x850066;
inline constexpr std::uint32_t USAGE_FULL_CHARGE_CAPACITY = 0x850067;

// The on/off usages that make reader status bits, with their bits (ACPresent
// is the first; it decides between on mains and on battery).
inline constexpr std::pair<std::uint32_t, std::uint32_t> STATUS_USAGES[] = {
    {0x8500D0, reader_status::AC_PRESENT},            // ACPresent
    {0x850042, reader_status::BELOW_CAPACITY_LIMIT},  // BelowRemainingCapacityLimit
    {0x85004B, reader_status::NEED_REPLACEMENT},      // NeedReplacement
    {0x850044, reader_status::CHARGING},              // Charging
    {0x850045, reader_status::DISCHARGING},           // Discharging
    {0x840065, reader_status::OVERLOAD},              // Overload
    {0x840069, reader_status::SHUTDOWN_IMMINENT},     // ShutdownImminent
};

// One link collection of the device (index 0 is the top-level collection).
struct LinkNode {
  std::uint16_t usage = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t parent = 0;
};

// One feature value of the device.
struct ValueCap {
  std::int32_t logical_min = 0;
  std::int32_t logical_max = 0;
  std::int32_t phys_min = 0;
  std::int32_t phys_max = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;  // for a usage range: its first usage
  std::uint16_t link_usage_page = 0;
  std::uint16_t link_usage = 0;  // 0x1A Input, 0x1C Output, 0x24 PowerSummary, ...
  std::uint16_t bit_size = 0;
  std::uint16_t link_collection = 0;
  std::uint8_t report_id = 0;
  std::int8_t unit_exp = 0;  // net exponent (net_unit_exponent)
  bool in_outlet = false;

  std::uint32_t full_usage() const { return mapping::full_usage(usage_page, usage); }
  std::uint32_t link_full_usage() const { return mapping::full_usage(link_usage_page, link_usage); }
};

// A feature button as the status collections need it.
struct ButtonEntry {
  std::uint16_t usage_page = 0;
  std::uint16_t link_collection = 0;
  bool in_outlet = false;
};

using StatusCollection = std::pair<std::uint16_t, std::uint16_t>;  // usage page, link collection

// The descriptor's unit exponent (already read as a signed nibble) adjusted
// for the units word. HID's SI system counts grams and centimetres, in which a
// volt or a watt is 10^7 base units, so a descriptor writes exponent 7 for
// plain volts; those two unit codes take 7 off.
std::int8_t net_unit_exponent(std::int8_t exponent, std::uint32_t units);

// Whether the collection, or one it lies in, is an Outlet. A parent chain
// that loops or leaves the list answers false.
bool is_in_outlet(const std::vector<LinkNode>& nodes, std::uint16_t collection);

// The (page, collection) pairs of buttons outside outlets, each once, in
// order of first appearance.
std::vector<StatusCollection> status_collections(const std::vector<ButtonEntry>& buttons);

ReaderDevice device_from(std::uint16_t vid, std::uint16_t pid, std::string path, std::string serial,
                         std::string manufacturer, std::string product);

// The raw value scaled by the physical range and the exponent.
double scaled_value(const ValueCap& cap, std::int32_t raw);
// x * 10^exponent, dividing for negative exponents so that 2300 at 10^-1 is
// exactly 230.
double apply_exponent(double x, std::int8_t exponent);

using ValueOf = std::function<std::optional<std::int32_t>(const ValueCap&)>;

// A capacity (RemainingCapacity, RemainingCapacityLimit) in percent. A UPS
// may count its capacity in its own units (CapacityMode mAh or mWh, or a
// FullChargeCapacity other than 100): where the device gives its full charge,
// the capacity is its share of it, kept within 0..100 (a full charge of 0 or
// less gives none rather than a division by zero); where it gives none, the
// capacity is already a percentage and stays as it is.
std::optional<double> capacity_percent(double capacity, std::optional<double> full_charge);

// Whether the cap is a capacity that capacity_percent converts.
bool is_capacity(const ValueCap& cap);

// The scaled FullChargeCapacity of the caps outside outlets (a later cap
// replaces an earlier one); none when no such cap is read.
std::optional<double> full_charge_capacity(const std::vector<ValueCap>& caps, const ValueOf& value_of);

// Fills the measurement slots from the caps (outlets skipped; a later cap for
// a slot replaces an earlier one), the charge in percent (capacity_percent).
// Leaves `status` alone.
void map_metrics(const std::vector<ValueCap>& caps, const ValueOf& value_of, ReaderMetrics& out);

// The variable name of a cap; none for outlet caps and unnamed usages.
std::optional<std::string_view> cap_nut_name(const ValueCap& cap);

// Replaces the variable of the same name in place (with a debug event), else appends.
void upsert_var(std::vector<ReaderVar>& vars, ReaderVar var);

// "test.battery.start.quick", "test.battery.stop" for Test, then
// "beeper.mute", "beeper.enable" for AudibleAlarmControl.
std::vector<std::string> instcmds_for(const std::set<std::uint32_t>& command_usages);

// The reader status bits of the active usages. On mains (0x1) or on battery
// (0x2) is decided only when `ac_present_read`: the device declares ACPresent
// and its report was read this round. Otherwise neither is set, so an
// unreadable or undeclared ACPresent never passes for "on battery".
std::uint32_t status_flags(const std::set<std::uint32_t>& active, bool ac_present_read);

}  // namespace pellmora_agent::usb_reader::mapping
