/*
 * Reads and writes HID report fields described by parsed capabilities: value fields by usage page
 * and usage, and button fields as lists of active usages. Each public lookup takes the report ID
 * from the buffer's first byte and finds the matching capability in a top-level collection.
 * field_start then checks the field index, width and buffer length before any bit is touched. Bits
 * move least-significant first from the capability's bit offset. Reads sign-extend when the
 * logical minimum is negative, and writes refuse values outside the field's bit range. get_usages
 * walks button capabilities, decoding variable bit fields and array selector fields.
 */
#include <pellmora_agent/usb_reader/hid_report.hpp>

#include <fmt/format.h>

namespace pellmora_agent::usb_reader::hid {
namespace {

// A wider field could not fit the 32-bit accumulator in extract_bits or the int32 results, so
// field_start refuses it before any shift by 32 could happen.
constexpr std::uint32_t MAX_VALUE_BITS = 32;

// Prefix for error messages; {:#06x} prints 0x plus four hex digits, so page 0x84 shows as 0x0084.
std::string describe(const Capability& cap) {
  return fmt::format("usage {:#06x}:{:#06x} in report {}", cap.usage_page, cap.usage_min, cap.report_id);
}

// Where field `index` starts, after checking the field can be read or written.
pellmora::Result<std::uint64_t> field_start(const Capability& cap, std::size_t report_size, std::uint32_t index) {
  // The index must be below report_count; a valid index is always a whole field inside the
  // capability.
  if (index >= cap.report_count)
    return pellmora::fail(fmt::format("{}: field {} of {} does not exist", describe(cap), index, cap.report_count));
  if (cap.report_size == 0 || cap.report_size > MAX_VALUE_BITS)
    return pellmora::fail(
        fmt::format("{}: a field of {} bits cannot be read as one value", describe(cap), cap.report_size));
  // Computed in 64 bits so index * report_size cannot wrap. Example: bit_offset 8, size 16, index
  // 2 gives start 40; in a 6-byte report (48 bits) the field would end at 56, so the check below
  // fails.
  const std::uint64_t start = cap.bit_offset + std::uint64_t{index} * cap.report_size;
  // A field ending exactly on the last bit of the buffer passes.
  if (start + cap.report_size > std::uint64_t{report_size} * 8)
    return pellmora::fail(fmt::format("{}: the report of {} bytes ends before the field", describe(cap), report_size));
  return start;
}

// Bit i of the result comes from bit start+i of the buffer, counting from bit 0 of each byte, so
// multi-byte fields read low byte first. Relies on field_start having checked the bounds and the
// width of at most 32.
std::uint32_t extract_bits(std::span<const std::uint8_t> report, std::uint64_t start, std::uint32_t bits) {
  std::uint32_t v = 0;
  for (std::uint32_t i = 0; i < bits; ++i) {
    const std::uint64_t bit = start + i;
    if ((report[bit / 8] >> (bit % 8)) & 1u) v |= 1u << i;
  }
  return v;
}

std::int32_t to_signed(const Capability& cap, std::uint32_t raw) {
  const std::uint32_t bits = cap.report_size;
  // Sign extension applies only when logical_min is negative; the bits < 32 guard avoids a 32-bit
  // shift. Example: a 16-bit raw 0xffff has its top bit set, gains 0xffff0000 and becomes -1.
  if (cap.logical_min < 0 && bits < 32 && (raw >> (bits - 1)) & 1u) raw |= ~((1u << bits) - 1u);
  return static_cast<std::int32_t>(raw);
}

// get_usages uses this to keep only capabilities of the report whose ID is the buffer's first
// byte.
bool report_matches(const Capability& cap, std::span<const std::uint8_t> report) {
  return !report.empty() && report[0] == cap.report_id;
}

bool in_collection(const Capability& cap, std::optional<std::uint16_t> link_collection) {
  // No collection given matches every collection.
  return !link_collection || *link_collection == cap.link_collection;
}

std::uint32_t index_of(const Capability& cap, std::uint16_t usage) {
  // For a range capability the field index is the usage's distance from usage_min, e.g. 0x42 in
  // 0x40..0x45 is field 2. A non-range capability always maps to field 0.
  return cap.is_range ? std::uint32_t{usage} - cap.usage_min : 0;
}

pellmora::Result<const Capability*> lookup(const TopLevelCollection& tlc, ReportType type, std::uint16_t usage_page,
                                           std::optional<std::uint16_t> link_collection, std::uint16_t usage,
                                           std::span<const std::uint8_t> report) {
  // Checked first because report[0] is read as the report ID.
  if (report.empty()) return pellmora::fail("empty report buffer");
  const Capability* cap = find_value_cap(tlc, type, report[0], usage_page, link_collection, usage);
  if (!cap)
    return pellmora::fail(
        fmt::format("usage {:#06x}:{:#06x} is not a value of report {}", usage_page, usage, report[0]));
  return cap;
}

}  // namespace

pellmora::Result<std::int32_t> read_field(const Capability& cap, std::span<const std::uint8_t> report,
                                          std::uint32_t index) {
  // Fails without reading when the index, width or buffer length is invalid.
  PELLMORA_TRY(start, field_start(cap, report.size(), index));
  return to_signed(cap, extract_bits(report, start, cap.report_size));
}

pellmora::Status write_field(const Capability& cap, std::span<std::uint8_t> report, std::int64_t value,
                             std::uint32_t index) {
  // All checks run before the first bit is written, so a refused write leaves the buffer
  // unchanged.
  PELLMORA_TRY(start, field_start(cap, report.size(), index));
  const std::uint32_t bits = cap.report_size;
  const bool is_signed = cap.logical_min < 0;
  const std::int64_t lo = is_signed ? -(std::int64_t{1} << (bits - 1)) : 0;
  // Signed 16 bits allows -32768..32767; unsigned 8 bits allows 0..255.
  const std::int64_t hi = is_signed ? (std::int64_t{1} << (bits - 1)) - 1 : (std::int64_t{1} << bits) - 1;
  if (value < lo || value > hi)
    return pellmora::fail(fmt::format("{}: value {} does not fit a field of {} bits", describe(cap), value, bits));
  // Two's complement cast: the low bits of a negative value are its field encoding, e.g. -1 writes
  // all ones.
  const auto raw = static_cast<std::uint64_t>(value);
  for (std::uint32_t i = 0; i < bits; ++i) {
    const std::uint64_t bit = start + i;
    // Each bit is set or cleared on its own, so neighbouring bits sharing a byte stay intact.
    const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
    if ((raw >> i) & 1u)
      report[bit / 8] |= mask;
    else
      report[bit / 8] &= static_cast<std::uint8_t>(~mask);
  }
  return {};
}

const Capability* find_value_cap(const TopLevelCollection& tlc, ReportType type, std::uint8_t report_id,
                                 std::uint16_t usage_page, std::optional<std::uint16_t> link_collection,
                                 std::uint16_t usage) {
  // Returns the first capability in tlc's order whose report, page, collection and usage range
  // match and whose field index exists. Absence is nullptr, not an error.
  for (const Capability& cap : tlc.values(type)) {
    if (cap.report_id != report_id || cap.usage_page != usage_page || !in_collection(cap, link_collection)) continue;
    if (usage < cap.usage_min || usage > cap.usage_max) continue;
    if (index_of(cap, usage) >= cap.report_count) continue;
    return &cap;
  }
  return nullptr;
}

pellmora::Result<std::int32_t> get_usage_value(const TopLevelCollection& tlc, ReportType type, std::uint16_t usage_page,
                                               std::optional<std::uint16_t> link_collection, std::uint16_t usage,
                                               std::span<const std::uint8_t> report) {
  PELLMORA_TRY(cap, lookup(tlc, type, usage_page, link_collection, usage, report));
  return read_field(*cap, report, index_of(*cap, usage));
}

pellmora::Result<std::vector<std::int32_t>> get_usage_value_array(const TopLevelCollection& tlc, ReportType type,
                                                                  std::uint16_t usage_page,
                                                                  std::optional<std::uint16_t> link_collection,
                                                                  std::uint16_t usage,
                                                                  std::span<const std::uint8_t> report) {
  PELLMORA_TRY(cap, lookup(tlc, type, usage_page, link_collection, usage, report));
  std::vector<std::int32_t> out;
  // Every field of the capability is read, whichever usage of it was asked for. The first failing
  // field fails the whole call.
  out.reserve(cap->report_count);
  for (std::uint32_t i = 0; i < cap->report_count; ++i) {
    PELLMORA_TRY(v, read_field(*cap, report, i));
    out.push_back(v);
  }
  return out;
}

pellmora::Status set_usage_value(const TopLevelCollection& tlc, ReportType type, std::uint16_t usage_page,
                                 std::optional<std::uint16_t> link_collection, std::uint16_t usage, std::int64_t value,
                                 std::span<std::uint8_t> report) {
  // The report ID comes from report[0], so the caller must fill the first byte before writing.
  PELLMORA_TRY(cap, lookup(tlc, type, usage_page, link_collection, usage, report));
  return write_field(*cap, report, value, index_of(*cap, usage));
}

namespace {

// A variable button field: bit i on means usage min+i (a range) or the usage.
pellmora::Status collect_variable(const Capability& cap, std::span<const std::uint8_t> report,
                                  std::vector<Usage>& out) {
  for (std::uint32_t i = 0; i < cap.report_count; ++i) {
    PELLMORA_TRY(on, read_field(cap, report, i));
    if (on == 0) continue;
    // Any nonzero field counts as on. A non-range capability reports usage_min for every set bit.
    const std::uint32_t usage = cap.is_range ? std::uint32_t{cap.usage_min} + i : cap.usage_min;
    // Skips range fields past usage_max, for capabilities with more fields than usages.
    if (usage <= cap.usage_max) out.push_back({cap.usage_page, static_cast<std::uint16_t>(usage)});
  }
  return {};
}

// An array field holds logical_min + position of the usage in the item's
// usage list; this capability owns the positions of its own usages.
pellmora::Status collect_array(const Capability& cap, std::span<const std::uint8_t> report, std::vector<Usage>& out) {
  const std::int64_t first = cap.array_first_index;
  // Positions first..last map one to one onto usage_min..usage_max.
  const std::int64_t last = first + (cap.usage_max - cap.usage_min);
  for (std::uint32_t i = 0; i < cap.report_count; ++i) {
    PELLMORA_TRY(v, read_field(cap, report, i));
    // Example with logical_min 1, usages 0x40..0x45 and array_first_index 0: value 3 gives
    // position 2, hence 0x42. Value 0 gives -1, and 7 gives 6 past last 5; both are skipped as no
    // selection.
    const std::int64_t position = std::int64_t{v} - cap.logical_min;
    if (position < first || position > last) continue;
    out.push_back({cap.usage_page, static_cast<std::uint16_t>(cap.usage_min + (position - first))});
  }
  return {};
}

}  // namespace

pellmora::Result<std::vector<Usage>> get_usages(const TopLevelCollection& tlc, ReportType type,
                                                std::optional<std::uint16_t> usage_page,
                                                std::optional<std::uint16_t> link_collection,
                                                std::span<const std::uint8_t> report) {
  if (report.empty()) return pellmora::fail("empty report buffer");
  std::vector<Usage> out;
  for (const Capability& cap : tlc.buttons(type)) {
    if (!report_matches(cap, report) || !in_collection(cap, link_collection)) continue;
    if (usage_page && *usage_page != cap.usage_page) continue;
    // Any field past the end of the buffer fails the whole call and discards usages already
    // collected. Output follows capability order, then field order.
    PELLMORA_CHECK(cap.is_variable ? collect_variable(cap, report, out) : collect_array(cap, report, out));
  }
  return out;
}

}  // namespace pellmora_agent::usb_reader::hid
