#include <pellmora_agent/usb_reader/usage_map.hpp>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "log_target.hpp"
#include <pellmora/log.hpp>

namespace pellmora_agent::usb_reader {

std::string_view reader_error_text(ReaderError error) {
  switch (error) {
    case ReaderError::NotFound: return "no matching HID UPS found";
    case ReaderError::OpenFailed: return "device present but could not be opened";
    case ReaderError::Io: return "I/O error talking to the device";
    case ReaderError::HidParse: return "HID parse error";
    case ReaderError::BadArgument: return "bad argument";
    case ReaderError::AlreadyOpen: return "reader already open / re-open forbidden in-process";
    case ReaderError::Stale: return "stale data (comm lost); values are last-known";
    case ReaderError::Unknown: break;
  }
  return "unknown reader error";
}

}  // namespace pellmora_agent::usb_reader

namespace pellmora_agent::usb_reader::mapping {
namespace {

constexpr std::uint32_t UNIT_VOLT = 0x00F0D121;
constexpr std::uint32_t UNIT_WATT = 0x0000D121;  // also volt-ampere

constexpr std::uint32_t INPUT = 0x84001A;
constexpr std::uint32_t OUTPUT = 0x84001C;
constexpr std::uint32_t POWER_SUMMARY = 0x840024;

// A slot or a name that depends on the collection only for the measurements
// that exist in several places (voltage, frequency).
struct Rule {
  std::uint32_t usage;
  std::optional<std::uint32_t> collection;  // none: any collection
};

bool matches(const Rule& rule, const ValueCap& cap) {
  return rule.usage == cap.full_usage() && (!rule.collection || *rule.collection == cap.link_full_usage());
}

using Slot = std::optional<double> ReaderMetrics::*;

struct SlotRule {
  Rule rule;
  Slot slot;
};

constexpr SlotRule SLOTS[] = {
    {{0x840035, std::nullopt}, &ReaderMetrics::load_pct},
    {{0x850066, std::nullopt}, &ReaderMetrics::battery_charge},
    {{0x850068, std::nullopt}, &ReaderMetrics::battery_runtime_s},
    {{0x840030, INPUT}, &ReaderMetrics::input_voltage},
    {{0x840030, OUTPUT}, &ReaderMetrics::output_voltage},
    {{0x840030, POWER_SUMMARY}, &ReaderMetrics::battery_voltage},
    {{0x840032, INPUT}, &ReaderMetrics::input_frequency},
    {{0x840032, OUTPUT}, &ReaderMetrics::output_frequency},
    {{0x840036, std::nullopt}, &ReaderMetrics::temperature},
};

struct NameRule {
  Rule rule;
  std::string_view name;
};

constexpr NameRule NAMES[] = {
    {{0x840030, INPUT}, "input.voltage"},
    {{0x840030, OUTPUT}, "output.voltage"},
    {{0x840030, POWER_SUMMARY}, "battery.voltage"},
    {{0x840032, INPUT}, "input.frequency"},
    {{0x840032, OUTPUT}, "output.frequency"},
    {{0x840033, std::nullopt}, "ups.power"},
    {{0x840034, std::nullopt}, "ups.realpower"},
    {{0x840035, std::nullopt}, "ups.load"},
    {{0x840036, std::nullopt}, "ups.temperature"},
    {{0x840040, INPUT}, "input.voltage.nominal"},
    {{0x840040, OUTPUT}, "output.voltage.nominal"},
    {{0x840040, POWER_SUMMARY}, "battery.voltage.nominal"},
    {{0x840042, std::nullopt}, "output.frequency.nominal"},
    {{0x840043, std::nullopt}, "ups.power.nominal"},
    {{0x840044, std::nullopt}, "ups.realpower.nominal"},
    {{0x840053, std::nullopt}, "input.transfer.low"},
    {{0x840054, std::nullopt}, "input.transfer.high"},
    {{0x850029, std::nullopt}, "battery.charge.low"},
    {{0x85002A, std::nullopt}, "battery.runtime.low"},
    {{0x850066, std::nullopt}, "battery.charge"},
    {{0x850068, std::nullopt}, "battery.runtime"},
};

}  // namespace

std::int8_t net_unit_exponent(std::int8_t exponent, std::uint32_t units) {
  if (units == UNIT_VOLT || units == UNIT_WATT) return static_cast<std::int8_t>(exponent - 7);
  return exponent;
}

bool is_in_outlet(const std::vector<LinkNode>& nodes, std::uint16_t collection) {
  std::size_t index = collection;
  for (std::size_t moves = 0; moves <= nodes.size(); ++moves) {
    if (index >= nodes.size()) return false;
    const LinkNode& node = nodes[index];
    if (node.usage_page == POWER_DEVICE_PAGE && node.usage == USAGE_OUTLET) return true;
    if (index == 0) return false;
    index = node.parent;
  }
  return false;
}

std::vector<StatusCollection> status_collections(const std::vector<ButtonEntry>& buttons) {
  std::vector<StatusCollection> out;
  for (const ButtonEntry& b : buttons) {
    if (b.in_outlet) continue;
    const StatusCollection pair{b.usage_page, b.link_collection};
    if (std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(pair);
  }
  return out;
}

ReaderDevice device_from(std::uint16_t vid, std::uint16_t pid, std::string path, std::string serial,
                         std::string manufacturer, std::string product) {
  return ReaderDevice{
      .vid = fmt::format("{:04x}", vid),
      .pid = fmt::format("{:04x}", pid),
      .path = std::move(path),
      .serial = std::move(serial),
      .manufacturer = std::move(manufacturer),
      .product = std::move(product),
  };
}

double apply_exponent(double x, std::int8_t exponent) {
  if (exponent >= 0) return x * std::pow(10.0, exponent);
  return x / std::pow(10.0, -exponent);
}

double scaled_value(const ValueCap& cap, std::int32_t raw) {
  double s = raw;
  if (cap.phys_min != cap.phys_max && cap.logical_min != cap.logical_max) {
    const double span_logical = double(cap.logical_max) - double(cap.logical_min);
    const double span_physical = double(cap.phys_max) - double(cap.phys_min);
    s = (double(raw) - double(cap.logical_min)) * span_physical / span_logical + double(cap.phys_min);
  }
  return apply_exponent(s, cap.unit_exp);
}

std::optional<double> capacity_percent(double capacity, std::optional<double> full_charge) {
  if (!full_charge) return capacity;
  if (*full_charge <= 0.0) return std::nullopt;
  // Multiplied first, so that 333 of 400 is exactly 83.25.
  return std::clamp(capacity * 100.0 / *full_charge, 0.0, 100.0);
}

bool is_capacity(const ValueCap& cap) {
  return cap.full_usage() == USAGE_REMAINING_CAPACITY || cap.full_usage() == USAGE_REMAINING_CAPACITY_LIMIT;
}

std::optional<double> full_charge_capacity(const std::vector<ValueCap>& caps, const ValueOf& value_of) {
  std::optional<double> full;
  for (const ValueCap& cap : caps) {
    if (cap.in_outlet || cap.full_usage() != USAGE_FULL_CHARGE_CAPACITY) continue;
    if (const auto raw = value_of(cap)) full = scaled_value(cap, *raw);
  }
  return full;
}

void map_metrics(const std::vector<ValueCap>& caps, const ValueOf& value_of, ReaderMetrics& out) {
  std::optional<double> charge;
  for (const ValueCap& cap : caps) {
    if (cap.in_outlet) continue;
    const auto rule =
        std::find_if(std::begin(SLOTS), std::end(SLOTS), [&](const SlotRule& r) { return matches(r.rule, cap); });
    if (rule == std::end(SLOTS)) continue;
    const auto raw = value_of(cap);
    if (!raw) continue;
    if (rule->slot == &ReaderMetrics::battery_charge)
      charge = scaled_value(cap, *raw);
    else
      out.*(rule->slot) = scaled_value(cap, *raw);
  }
  if (charge) out.battery_charge = capacity_percent(*charge, full_charge_capacity(caps, value_of));
}

std::optional<std::string_view> cap_nut_name(const ValueCap& cap) {
  if (cap.in_outlet) return std::nullopt;
  for (const NameRule& r : NAMES)
    if (matches(r.rule, cap)) return r.name;
  return std::nullopt;
}

void upsert_var(std::vector<ReaderVar>& vars, ReaderVar var) {
  const auto same = std::find_if(vars.begin(), vars.end(), [&](const ReaderVar& v) { return v.name == var.name; });
  if (same == vars.end()) {
    vars.push_back(std::move(var));
    return;
  }
  pellmora::log::debug(LOG_TARGET, "two HID caps map to the same variable; keeping the last", {{"name", var.name}});
  *same = std::move(var);
}

std::vector<std::string> instcmds_for(const std::set<std::uint32_t>& command_usages) {
  std::vector<std::string> out;
  if (command_usages.contains(USAGE_TEST)) {
    out.emplace_back("test.battery.start.quick");
    out.emplace_back("test.battery.stop");
  }
  if (command_usages.contains(USAGE_AUDIBLE_ALARM_CONTROL)) {
    out.emplace_back("beeper.mute");
    out.emplace_back("beeper.enable");
  }
  return out;
}

std::uint32_t status_flags(const std::set<std::uint32_t>& active, bool ac_present_read) {
  std::uint32_t bits = 0;
  if (ac_present_read) bits = active.contains(USAGE_AC_PRESENT) ? reader_status::AC_PRESENT : reader_status::AC_ABSENT;
  for (const auto& [usage, bit] : STATUS_USAGES)
    if (usage != USAGE_AC_PRESENT && active.contains(usage)) bits |= bit;
  return bits;
}

}  // namespace pellmora_agent::usb_reader::mapping
