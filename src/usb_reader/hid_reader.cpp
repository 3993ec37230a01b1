/*
 * Finds UPS-class HID devices and reads their feature reports into metrics, named variables,
 * status flags and instant commands. Enumeration keeps only devices whose report descriptor parses
 * and has a power-device top-level collection. choose_target picks one device by "auto", a hex
 * vendor:product pair or a serial, and open_path builds a UsbReader whose Impl learns the feature
 * layout once. Each poll or variable listing reads every learned feature report into one Round,
 * and all field lookups then go through that Round, so a report that failed to read leaves its
 * fields unknown. Instant commands read their report, change one field and write the report back.
 */
#include <pellmora_agent/usb_reader/hid_reader.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "log_target.hpp"
#include <pellmora/log.hpp>
#include <pellmora/unicode.hpp>
#include <pellmora_agent/usb_reader/hid_report.hpp>

namespace pellmora_agent::usb_reader {
namespace {

using hid::ReportType;

// Device strings become valid UTF-8, each bad byte replaced by U+FFFD, so
// they can travel in JSON and be trimmed as text.
std::string valid_utf8(std::string_view text) {
  // Each pass copies the valid prefix, appends one U+FFFD for the single bad byte at *bad, then
  // skips just that byte. For "\xffC" the result is "\xef\xbf\xbd" followed by "C"; a run of bad
  // bytes gives one replacement per byte.
  std::string out;
  while (auto bad = pellmora::unicode::first_invalid_utf8(text)) {
    out.append(text.substr(0, *bad));
    pellmora::unicode::append_utf8(out, U'\uFFFD');
    text.remove_prefix(*bad + 1);
  }
  out.append(text);
  return out;
}

std::optional<std::vector<std::uint8_t>> descriptor_of(hid::HidBackend& backend, const hid::HidDeviceInfo& info) {
  // A descriptor already supplied with the enumeration info is used as is, without opening the
  // device.
  if (!info.report_descriptor.empty()) return info.report_descriptor;
  // The system could not hand it out without opening the device.
  auto device = backend.open(info.path);
  // Any failure to open or to read yields nullopt, and the caller then skips the device. The
  // opened handle is dropped when this function returns.
  if (!device) return std::nullopt;
  auto bytes = (*device)->report_descriptor();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Returns the first power-device collection. The pointer points into descriptor and must not
// outlive it, which is why open_path copies the collection into Impl.
const hid::TopLevelCollection* power_device_collection(const hid::ReportDescriptor& descriptor) {
  for (const auto& tlc : descriptor.collections)
    if (tlc.is_power_device()) return &tlc;
  return nullptr;
}

// "<hex>" with an optional '+', not empty, at most ffff.
std::optional<std::uint16_t> parse_id(std::string_view text) {
  // Only one leading '+' is removed, and a second sign left behind is rejected, so "++1" and "-1"
  // fail. An empty text also fails, such as the part before ':' in "+:0501". from_chars in base 16
  // takes both letter cases, so "0ABC" and "abc" both give 0x0abc.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // The whole text must be consumed and must fit in 16 bits. "10000" parses to 0x10000 and is
  // refused, and "0501:" stops at the colon and is refused.
  if (ec != std::errc{} || end != text.data() + text.size() || v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// The shortest decimal text that reads back to the same double, never with an
// exponent: 230, 49.9, 0.5.
std::string number_text(double value) {
  // std::to_chars with fixed format and no precision writes the shortest digits that read back to
  // the same double. Fixed form never falls back to an exponent, so the buffer leaves room for the
  // long forms of very large or very small values.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  return std::string(buf, end);
}

std::int32_t clamp_to_i32(double v) {
  // NaN has no integer to clamp to, so it maps to 0. Other values are clamped before the cast
  // because converting an out-of-range double to int32 is undefined; for example, 3e9 becomes
  // 2147483647.
  if (std::isnan(v)) return 0;
  constexpr double LO = std::numeric_limits<std::int32_t>::min();
  constexpr double HI = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, LO, HI));
}

// The range a variable may take, in the variable's own scaled unit.
std::optional<std::pair<std::int32_t, std::int32_t>> range_of(const mapping::ValueCap& cap) {
  // A field whose logical range is empty or reversed gets no range at all.
  if (cap.logical_max <= cap.logical_min) return std::nullopt;
  auto physical = [&](double x) {
    // Equal physical bounds mean no physical range was given, so logical values are used directly.
    // Otherwise x is mapped linearly; for example, logical 0..255 onto physical 0..100 turns 255
    // into 100.
    if (cap.phys_min == cap.phys_max) return x;
    return (x - cap.logical_min) * (double(cap.phys_max) - cap.phys_min) / (double(cap.logical_max) - cap.logical_min) +
           cap.phys_min;
  };
  // Both ends are rounded outward so the range still contains every value. Logical 0..65534 with
  // no physical range and a net exponent of -2 becomes 0..655.34, then 0 and 656, as the tests
  // expect for battery.voltage.
  const double lo = std::floor(mapping::apply_exponent(physical(cap.logical_min), cap.unit_exp));
  const double hi = std::ceil(mapping::apply_exponent(physical(cap.logical_max), cap.unit_exp));
  return std::pair{clamp_to_i32(lo), clamp_to_i32(hi)};
}

struct InstantCommand {
  std::string_view name;
  std::uint32_t usage;
  std::int32_t value;
};

// Maps each supported command name to the usage it writes and the value put into that field.
// instcmd accepts only names in this table, and a name works only when the device also declares a
// feature value with that usage.
constexpr InstantCommand INSTANT_COMMANDS[] = {
    {"beeper.mute", mapping::USAGE_AUDIBLE_ALARM_CONTROL, 3},
    {"beeper.enable", mapping::USAGE_AUDIBLE_ALARM_CONTROL, 2},
    {"test.battery.start.quick", mapping::USAGE_TEST, 1},
    {"test.battery.stop", mapping::USAGE_TEST, 3},
};

// One feature report as read this round, kept at the length the device answered.
struct ReadReport {
  std::uint8_t id = 0;
  std::vector<std::uint8_t> bytes;  // as the device gave them, id first
};

// All feature reports read in one pass, so every value taken in one poll or listing comes from the
// same reads.
struct Round {
  std::vector<ReadReport> reports;
  bool answered_badly = false;  // some read failed with the device still there

  // Linear search that returns the first report with this id, or nullptr when that report was not
  // read this round.
  const ReadReport* find(std::uint8_t id) const {
    for (const auto& r : reports)
      if (r.id == id) return &r;
    return nullptr;
  }
};

// A full usage holds the page in the high 16 bits and the usage in the low 16, so 0x840030 is page
// 0x84, usage 0x30. A capability covers it when the page matches and the usage lies in its
// inclusive usage_min..usage_max range.
bool covers(const hid::Capability& cap, std::uint32_t full_usage) {
  const auto page = static_cast<std::uint16_t>(full_usage >> 16);
  const auto usage = static_cast<std::uint16_t>(full_usage & 0xFFFF);
  return cap.usage_page == page && usage >= cap.usage_min && usage <= cap.usage_max;
}

}  // namespace

// Holds the device handle and everything learn_layout derives from the collection. The derived
// vectors are filled once after open and are only read afterwards.
struct UsbReader::Impl {
  std::unique_ptr<hid::HidDevice> device;
  hid::TopLevelCollection tlc;
  std::vector<mapping::LinkNode> links;
  std::vector<mapping::ValueCap> value_caps;
  // Feature report ids in first-seen order, value capabilities before buttons, each id once.
  // read_all reads them in this order.
  std::vector<std::uint8_t> report_ids;
  std::vector<mapping::StatusCollection> status_collections;
  // Holds only the test and audible-alarm-control usages found among feature values; list_instcmds
  // derives its names from this set.
  std::set<std::uint32_t> command_usages;
  // Used as the read buffer size. It counts the id byte, e.g. 6 for a report with 24 + 16 bits of
  // fields after its id.
  std::uint16_t feature_length = 0;

  void learn_layout();
  hid::HidResult<ReadReport> read_report(std::uint8_t id);
  Round read_all();
  std::optional<std::int32_t> value_of(const Round& round, const mapping::ValueCap& cap) const;
  std::uint32_t status_of(const Round& round) const;
};

void UsbReader::Impl::learn_layout() {
  // Links must be copied first, because is_in_outlet below looks up each capability's collection
  // in this list.
  for (const auto& node : tlc.link_collections)
    links.push_back(mapping::LinkNode{.usage = node.usage, .usage_page = node.usage_page, .parent = node.parent});
  auto note_report = [&](std::uint8_t id) {
    if (std::find(report_ids.begin(), report_ids.end(), id) == report_ids.end()) report_ids.push_back(id);
  };
  for (const hid::Capability& cap : tlc.values(ReportType::Feature)) {
    const std::int8_t unit_exp = mapping::net_unit_exponent(cap.unit_exponent(), cap.units);
    note_report(cap.report_id);
    // Only these two usages can carry an instant command, so only they are recorded as command
    // usages.
    if (cap.full_usage() == mapping::USAGE_TEST || cap.full_usage() == mapping::USAGE_AUDIBLE_ALARM_CONTROL)
      command_usages.insert(cap.full_usage());
    pellmora::log::trace(HID_READER_LOG_TARGET, "hid feature value cap",
                         {{"usage_page", unsigned{cap.usage_page}},
                          {"usage", unsigned{cap.usage_min}},
                          {"link_usage_page", unsigned{cap.link_usage_page}},
                          {"link_usage", unsigned{cap.link_usage}},
                          {"link_collection", unsigned{cap.link_collection}},
                          {"report_id", unsigned{cap.report_id}},
                          {"bit_size", unsigned{cap.report_size}},
                          {"logical_min", cap.logical_min},
                          {"logical_max", cap.logical_max},
                          {"phys_min", cap.physical_min},
                          {"phys_max", cap.physical_max},
                          {"units", unsigned{cap.units}},
                          {"units_exp_raw", unsigned{cap.unit_exponent_raw}},
                          {"unit_exp", int{unit_exp}}});
    value_caps.push_back(mapping::ValueCap{
        .logical_min = cap.logical_min,
        .logical_max = cap.logical_max,
        .phys_min = cap.physical_min,
        .phys_max = cap.physical_max,
        .usage_page = cap.usage_page,
        .usage = cap.usage_min,
        .link_usage_page = cap.link_usage_page,
        .link_usage = cap.link_usage,
        .bit_size = cap.report_size,
        .link_collection = cap.link_collection,
        .report_id = cap.report_id,
        .unit_exp = unit_exp,
        .in_outlet = mapping::is_in_outlet(links, cap.link_collection),
    });
  }
  std::vector<mapping::ButtonEntry> buttons;
  // Buttons add their report ids too, so a report that holds only status bits is still read each
  // round.
  for (const hid::Capability& cap : tlc.buttons(ReportType::Feature)) {
    note_report(cap.report_id);
    buttons.push_back({cap.usage_page, cap.link_collection, mapping::is_in_outlet(links, cap.link_collection)});
  }
  // Groups the status buttons into collections per page. status_of later reads pressed usages only
  // from these collections.
  status_collections = mapping::status_collections(buttons);
  feature_length = tlc.report_byte_length(ReportType::Feature);
}

// One feature report, cut to what the device gave: a field past a short
// answer is unknown, never a made-up zero.
hid::HidResult<ReadReport> UsbReader::Impl::read_report(std::uint8_t id) {
  // The buffer is at least one byte so the id always fits, even when no feature length was
  // learned. The id goes in the first byte of the request.
  std::vector<std::uint8_t> buf(std::max<std::size_t>(feature_length, 1), 0);
  buf[0] = id;
  auto n = device->get_feature(buf);
  if (!n) return std::unexpected(std::move(n.error()));
  // An answer is refused when it is empty, longer than the buffer, or starts with another id. All
  // three count as BadAnswer, which read_all treats as a bad answer rather than a missing device.
  if (*n == 0 || *n > buf.size() || buf[0] != id)
    return hid::hid_fail(hid::HidErrorKind::BadAnswer, "get feature: the answer is not the report asked for");
  // Cutting the buffer to the answered length means a field past a short answer cannot be
  // extracted. For example, the one-byte answer "07" leaves every status button unread.
  buf.resize(*n);
  return ReadReport{id, std::move(buf)};
}

Round UsbReader::Impl::read_all() {
  Round round;
  // Failed reads are dropped. Only failures other than DeviceGone mark the round, so a device that
  // vanished gives an empty, unmarked round and poll reports NotFound, while refused answers give
  // Stale.
  for (std::uint8_t id : report_ids) {
    auto report = read_report(id);
    if (report) {
      round.reports.push_back(std::move(*report));
    } else if (report.error().kind != hid::HidErrorKind::DeviceGone) {
      round.answered_badly = true;
    }
  }
  return round;
}

std::optional<std::int32_t> UsbReader::Impl::value_of(const Round& round, const mapping::ValueCap& cap) const {
  // Returns nullopt when the report was not read this round or the field cannot be taken from its
  // bytes; callers treat both cases as unknown.
  const ReadReport* report = round.find(cap.report_id);
  if (!report) return std::nullopt;
  auto raw =
      hid::get_usage_value(tlc, ReportType::Feature, cap.usage_page, cap.link_collection, cap.usage, report->bytes);
  if (!raw) return std::nullopt;
  pellmora::log::trace(HID_READER_LOG_TARGET, "hid raw value",
                       {{"usage_page", unsigned{cap.usage_page}},
                        {"usage", unsigned{cap.usage}},
                        {"link_usage", unsigned{cap.link_usage}},
                        {"report_id", unsigned{cap.report_id}},
                        {"raw", *raw}});
  return *raw;
}

// Status usages come as buttons (one-bit fields) or, on many UPSes, as values
// (ACPresent as an 8-bit 0/1): both count, outlets excepted. ACPresent is
// known only when a field that carries it was read this round.
std::uint32_t UsbReader::Impl::status_of(const Round& round) const {
  std::set<std::uint32_t> active;
  bool ac_present_read = false;
  // First pass reads status buttons from every report, for each status collection on the
  // power-device or battery-system page.
  for (const ReadReport& report : round.reports) {
    for (const auto& [page, collection] : status_collections) {
      if (page != mapping::POWER_DEVICE_PAGE && page != mapping::BATTERY_SYSTEM_PAGE) continue;
      auto on = hid::get_usages(tlc, ReportType::Feature, page, collection, report.bytes);
      if (!on) continue;
      for (const hid::Usage& u : *on) active.insert(u.full());
      // ACPresent counts as read whenever this report carries a button covering it, even if the
      // bit was off. That is how "07 00" yields AC_ABSENT, while a short "07" fails get_usages
      // above and leaves mains unknown.
      for (const hid::Capability& cap : tlc.buttons(ReportType::Feature))
        if (cap.report_id == report.id && cap.usage_page == page && cap.link_collection == collection &&
            covers(cap, mapping::USAGE_AC_PRESENT))
          ac_present_read = true;
    }
  }
  // Second pass handles status usages declared as values, skipping those inside outlets. A
  // non-zero value counts as active, and an ACPresent value of 0 still makes ACPresent known.
  for (const hid::Capability& cap : tlc.values(ReportType::Feature)) {
    if (mapping::is_in_outlet(links, cap.link_collection)) continue;
    const ReadReport* report = round.find(cap.report_id);
    if (!report) continue;
    for (const auto& [usage, bit] : mapping::STATUS_USAGES) {
      if (!covers(cap, usage)) continue;
      auto v = hid::get_usage_value(tlc, ReportType::Feature, cap.usage_page, cap.link_collection,
                                    static_cast<std::uint16_t>(usage & 0xFFFF), report->bytes);
      if (!v) continue;
      if (usage == mapping::USAGE_AC_PRESENT) ac_present_read = true;
      if (*v != 0) active.insert(usage);
    }
  }
  // status_flags gets both the active set and whether ACPresent was known, so an unknown mains
  // state (status 0) stays distinct from mains absent.
  return mapping::status_flags(active, ac_present_read);
}

std::vector<Candidate> enumerate_power_devices(hid::HidBackend& backend) {
  std::vector<Candidate> out;
  // Skips devices whose descriptor cannot be had, does not parse, or has no power-device
  // collection, so batteries and broken descriptors never become candidates. The rest stay in
  // backend order, which "auto" relies on.
  for (const hid::HidDeviceInfo& info : backend.enumerate()) {
    const auto bytes = descriptor_of(backend, info);
    if (!bytes) continue;
    const auto descriptor = hid::parse_report_descriptor(*bytes);
    if (!descriptor || !power_device_collection(*descriptor)) continue;
    // Strings are made valid UTF-8 here, so every later use gets well-formed text.
    out.push_back(Candidate{
        .path = info.path,
        .serial = valid_utf8(info.serial),
        .manufacturer = valid_utf8(info.manufacturer),
        .product = valid_utf8(info.product),
        .vendor_id = info.vendor_id,
        .product_id = info.product_id,
        .port = info.port,
    });
  }
  return out;
}

std::vector<ReaderDevice> scan(hid::HidBackend& backend) {
  std::vector<ReaderDevice> out;
  for (Candidate& c : enumerate_power_devices(backend)) {
    // device_from builds the entry from ids and strings, and the port is not among its arguments,
    // so it is copied afterwards. The candidates are a temporary list, so their strings can be
    // moved.
    out.push_back(mapping::device_from(c.vendor_id, c.product_id, std::move(c.path), std::move(c.serial),
                                       std::move(c.manufacturer), std::move(c.product)));
    out.back().port = std::move(c.port);
  }
  return out;
}

const Candidate* choose_target(const std::vector<Candidate>& candidates, std::string_view target) {
  // "auto" is matched exactly (not "Auto") and takes the first candidate in enumeration order, or
  // nullptr when there is none.
  if (target == "auto") return candidates.empty() ? nullptr : &candidates.front();
  // A text that parses as a pair never falls back to serials. "0764:0501" picks the matching ids
  // even when a serial reads the same, and returns nullptr if no ids match. If either side fails
  // to parse, as in ":0501" or "0764:", the whole text is tried as a serial.
  if (const auto colon = target.find(':'); colon != std::string_view::npos) {
    const auto vid = parse_id(target.substr(0, colon));
    const auto pid = parse_id(target.substr(colon + 1));
    if (vid && pid) {
      for (const Candidate& c : candidates)
        if (c.vendor_id == *vid && c.product_id == *pid) return &c;
      return nullptr;
    }
  }
  // Serials match exactly and case-sensitively, so "ab12" does not find "AB12", and an empty
  // target matches only an empty serial.
  for (const Candidate& c : candidates)
    if (c.serial == target) return &c;
  return nullptr;
}

namespace {

// Wraps a ReaderError so it converts to any ReaderResult type.
std::unexpected<ReaderError> fail(ReaderError e) { return std::unexpected(e); }

}  // namespace

// Impl is complete only in this file, so the constructor, moves and destructor of the unique_ptr
// holder are defined here.
UsbReader::UsbReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UsbReader::UsbReader(UsbReader&&) noexcept = default;
UsbReader& UsbReader::operator=(UsbReader&&) noexcept = default;
UsbReader::~UsbReader() = default;

// Enumerates and chooses, then hands over to open_path, which enumerates again and checks that the
// path is still a power device.
ReaderResult<UsbReader> UsbReader::open(hid::HidBackend& backend, std::string_view target) {
  const auto candidates = enumerate_power_devices(backend);
  const Candidate* chosen = choose_target(candidates, target);
  if (!chosen) return fail(ReaderError::NotFound);
  return open_path(backend, chosen->path);
}

ReaderResult<UsbReader> UsbReader::open_path(hid::HidBackend& backend, std::string_view path) {
  const auto candidates = enumerate_power_devices(backend);
  // A path that is not among the current power-device candidates is NotFound. Every later failure
  // is Io, because the device was listed but could not be opened, read, parsed or found to have a
  // power collection.
  if (std::none_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.path == path; }))
    return fail(ReaderError::NotFound);
  auto device = backend.open(path);
  if (!device) return fail(ReaderError::Io);
  auto bytes = (*device)->report_descriptor();
  if (!bytes) return fail(ReaderError::Io);
  auto descriptor = hid::parse_report_descriptor(*bytes);
  if (!descriptor) return fail(ReaderError::Io);
  const hid::TopLevelCollection* tlc = power_device_collection(*descriptor);
  if (!tlc) return fail(ReaderError::Io);
  auto impl = std::make_unique<Impl>();
  impl->device = std::move(*device);
  // The collection is copied before descriptor goes out of scope, and tlc must be set before
  // learn_layout runs.
  impl->tlc = *tlc;
  impl->learn_layout();
  return UsbReader(std::move(impl));
}

ReaderResult<ReaderMetrics> UsbReader::poll() {
  // With no learned feature reports nothing can be polled, so this returns NotFound without any
  // read.
  if (impl_->report_ids.empty()) return fail(ReaderError::NotFound);
  const Round round = impl_->read_all();
  // An empty round is Stale if some read was refused, and NotFound otherwise. A partial round
  // still succeeds, with the unread fields left empty.
  if (round.reports.empty()) return fail(round.answered_badly ? ReaderError::Stale : ReaderError::NotFound);
  ReaderMetrics out;
  // map_metrics gets every value through this callback, so all fields come from the same round.
  mapping::map_metrics(
      impl_->value_caps, [&](const mapping::ValueCap& cap) { return impl_->value_of(round, cap); }, out);
  out.status = impl_->status_of(round);
  return out;
}

std::vector<ReaderVar> UsbReader::list_vars() {
  // Unlike poll, this never fails: an empty round just yields no variables.
  const Round round = impl_->read_all();
  const auto value_of = [&](const mapping::ValueCap& cap) { return impl_->value_of(round, cap); };
  // The full charge is found once from all capabilities, so each capacity value below can be
  // turned into a percentage of it.
  const auto full_charge = mapping::full_charge_capacity(impl_->value_caps, value_of);
  std::vector<ReaderVar> vars;
  for (const mapping::ValueCap& cap : impl_->value_caps) {
    const auto name = mapping::cap_nut_name(cap);
    if (!name) continue;
    const auto raw = value_of(cap);
    if (!raw) continue;
    std::optional<double> value = mapping::scaled_value(cap, *raw);
    auto range = range_of(cap);
    // The charge and its low limit in percent, as the poll gives the charge.
    if (mapping::is_capacity(cap)) {
      // Capacity values become percentages of the full charge, and one with no percentage (e.g. a
      // full charge of 0) is left out. The 0..100 range replaces the raw one only when a full
      // charge was read.
      value = mapping::capacity_percent(*value, full_charge);
      if (!value) continue;
      if (full_charge) range = std::pair{0, 100};
    }
    // Every variable is listed read-only and numeric, with its value as shortest decimal text such
    // as "13.58" or "12".
    mapping::upsert_var(vars, ReaderVar{
                                  .name = std::string(*name),
                                  .value = number_text(*value),
                                  .enum_values = {},
                                  .range = range,
                                  .writable = false,
                                  .numeric = true,
                              });
  }
  return vars;
}

std::vector<std::string> UsbReader::list_instcmds() const { return mapping::instcmds_for(impl_->command_usages); }

ReaderResult<void> UsbReader::instcmd(std::string_view name) {
  // Unknown names fail with BadArgument before any device access.
  const auto command = std::find_if(std::begin(INSTANT_COMMANDS), std::end(INSTANT_COMMANDS),
                                    [&](const InstantCommand& c) { return c.name == name; });
  if (command == std::end(INSTANT_COMMANDS)) return fail(ReaderError::BadArgument);
  // Uses the first value capability with the command's usage; a device that does not declare it
  // also gets BadArgument.
  const auto cap = std::find_if(impl_->value_caps.begin(), impl_->value_caps.end(),
                                [&](const mapping::ValueCap& c) { return c.full_usage() == command->usage; });
  if (cap == impl_->value_caps.end()) return fail(ReaderError::BadArgument);
  // Read first and change only this field: writing zeros into the rest of
  // the report could set a UPS's shutdown or start-up delays and cut the load.
  auto report = impl_->read_report(cap->report_id);
  // A failed read ends here with Io, and nothing is written.
  if (!report) return fail(ReaderError::Io);
  auto placed = hid::set_usage_value(impl_->tlc, ReportType::Feature, cap->usage_page, cap->link_collection, cap->usage,
                                     command->value, report->bytes);
  if (!placed) return fail(ReaderError::Io);
  // Sends the whole report back with only this field changed; a write failure is Io.
  if (!impl_->device->set_feature(report->bytes)) return fail(ReaderError::Io);
  return {};
}

// Read-only views of what learn_layout found, which the tests check directly.
const std::vector<mapping::ValueCap>& UsbReader::value_caps() const { return impl_->value_caps; }
const std::vector<std::uint8_t>& UsbReader::feature_report_ids() const { return impl_->report_ids; }
const std::vector<mapping::StatusCollection>& UsbReader::status_collections() const {
  return impl_->status_collections;
}
const std::set<std::uint32_t>& UsbReader::command_usages() const { return impl_->command_usages; }
std::uint16_t UsbReader::feature_report_length() const { return impl_->feature_length; }

}  // namespace pellmora_agent::usb_reader
