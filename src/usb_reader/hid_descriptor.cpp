// The HID 1.11 item state machine: global items (with Push/Pop) persist,
// local items are dropped after every main item, main items turn the current
// state into capabilities and advance the bit position of their report.
#include <pellmora_agent/usb_reader/hid_descriptor.hpp>

#include <algorithm>
#include <fmt/format.h>
#include <string>
#include <utility>

namespace pellmora_agent::usb_reader::hid {
namespace {

using pellmora::Result;
using pellmora::Status;

// The two type bits of a short item's prefix, bits 2 and 3.
enum ItemType : std::uint8_t { MAIN = 0, GLOBAL = 1, LOCAL = 2, RESERVED = 3 };

namespace main_tag {
// Tags are a prefix's high nibble. Prefix 0x81, for example, is a 1-byte main item with tag 0x8,
// Input.
constexpr std::uint8_t INPUT = 0x8, OUTPUT = 0x9, COLLECTION = 0xA, FEATURE = 0xB, END_COLLECTION = 0xC;
}
namespace global_tag {
constexpr std::uint8_t USAGE_PAGE = 0x0, LOGICAL_MIN = 0x1, LOGICAL_MAX = 0x2, PHYSICAL_MIN = 0x3, PHYSICAL_MAX = 0x4,
                       UNIT_EXPONENT = 0x5, UNIT = 0x6, REPORT_SIZE = 0x7, REPORT_ID = 0x8, REPORT_COUNT = 0x9,
                       PUSH = 0xA, POP = 0xB;
}
namespace local_tag {
constexpr std::uint8_t USAGE = 0x0, USAGE_MIN = 0x1, USAGE_MAX = 0x2, DELIMITER = 0xA;
}

// A long item's prefix. It is followed by a data-size byte, a tag byte and that many data bytes.
constexpr std::uint8_t LONG_ITEM_PREFIX = 0xFE;
// A clear FLAG_VARIABLE bit makes an array field, and a clear FLAG_RELATIVE bit makes an absolute
// one.
constexpr std::uint32_t FLAG_CONSTANT = 0x01, FLAG_VARIABLE = 0x02, FLAG_RELATIVE = 0x04, FLAG_NULL_STATE = 0x40;

// One short item as read_item decodes it. The little-endian data is kept both zero-extended and
// sign-extended by its width, so a single byte 0xFF is 255 and -1.
struct Item {
  std::size_t offset = 0;  // of the prefix byte
  ItemType type = MAIN;
  std::uint8_t tag = 0;
  std::uint8_t size = 0;  // data bytes: 0, 1, 2 or 4
  std::uint32_t unsigned_value = 0;
  std::int32_t signed_value = 0;
};

// A signed bound as written, kept with its width so a "negative" maximum
// written in too few bytes can be read back as unsigned.
struct Bound {
  std::int32_t value = 0;
  std::uint32_t as_unsigned = 0;
  std::uint8_t size = 0;
};

// Global state that persists across main items; Push saves a copy and Pop restores it. report_id 0
// means no Report ID item is in force.
struct Globals {
  std::uint16_t usage_page = 0;
  Bound logical_min, logical_max, physical_min, physical_max;
  std::uint32_t unit_exponent = 0;
  std::uint32_t unit = 0;
  std::uint32_t report_size = 0;
  std::uint8_t report_id = 0;
  std::uint32_t report_count = 0;
};

// A usage or a usage range on one page; a single usage has min equal to max. size() works in 32
// bits, so 0x30..0x32 gives 3 and 0..0xFFFF gives 65536 without wrapping.
struct UsageEntry {
  std::uint16_t page = 0;
  std::uint16_t min = 0;
  std::uint16_t max = 0;
  bool is_range = false;
  std::uint32_t size() const { return std::uint32_t{max} - min + 1; }
};

// Local state, reset after every main item. A range may be written maximum first, so each half
// waits in its slot for the other.
struct Locals {
  std::vector<UsageEntry> usages;
  std::optional<UsageEntry> pending_min;  // Usage Minimum waiting for its Usage Maximum
  std::optional<UsageEntry> pending_max;  // or the other way round
};

// How far one report has grown within a top-level collection, keyed by report type and report id.
struct ReportCursor {
  ReportType type;
  std::uint8_t report_id;
  std::uint32_t bits;  // bits used so far, the report-id byte included
};

// A top-level collection being built, with the report cursors that finish turns into report
// lengths.
struct CollectionState {
  TopLevelCollection tlc;
  std::vector<ReportCursor> cursors;
};

std::string at(const Item& item) { return fmt::format("item at offset {}", item.offset); }

std::string_view type_name(ReportType type) {
  switch (type) {
    case ReportType::Input: return "input";
    case ReportType::Output: return "output";
    case ReportType::Feature: return "feature";
  }
  return "?";
}

// A device may write a Logical Maximum of 255 as the single byte 0xFF, which
// read as the signed number it encodes is -1: a range 0..-1 that makes every
// reading nonsense. Hosts read such a maximum as unsigned whenever the minimum
// is not negative; so do we. Only 1- and 2-byte items can be read back this
// way: a 4-byte 0xFFFFFFFF has no signed 32-bit unsigned reading and stays -1.
std::pair<std::int32_t, std::int32_t> resolve_range(const Bound& min, const Bound& max) {
  // With Logical Minimum 0 and a 1-byte Logical Maximum 0xFF (value -1), the range becomes 0..255.
  // A negative minimum leaves the maximum signed, so -1 and 0xFF stay -1..-1.
  std::int32_t hi = max.value;
  if (min.value >= 0 && max.value < 0 && max.size < 4) hi = static_cast<std::int32_t>(max.as_unsigned);
  return {min.value, hi};
}

class Parser {
 public:
  // Reads items until the bytes end, and any item's error stops the parse. Afterwards every
  // collection must be closed and at least one top-level collection completed. Each completed
  // collection is finished into its report lengths.
  Result<ReportDescriptor> run(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return pellmora::fail("report descriptor is empty");
    if (bytes.size() > MAX_DESCRIPTOR_SIZE)
      return pellmora::fail(
          fmt::format("report descriptor of {} bytes exceeds the limit of {}", bytes.size(), MAX_DESCRIPTOR_SIZE));
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      PELLMORA_TRY(item, read_item(bytes, pos));
      if (!item) continue;  // a long item: skipped, as no long item tags are defined
      PELLMORA_CHECK(apply(*item));
    }
    if (!collection_stack_.empty())
      return pellmora::fail(
          fmt::format("report descriptor ends inside {} open collection(s)", collection_stack_.size()));
    if (done_.empty()) return pellmora::fail("report descriptor declares no top-level collection");
    ReportDescriptor out;
    out.uses_report_ids = uses_report_ids_;
    for (auto& state : done_) out.collections.push_back(finish(std::move(state)));
    return out;
  }

 private:
  // Reads the item at `pos` and advances it; a long item gives nullopt.
  static Result<std::optional<Item>> read_item(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    const std::size_t start = pos;
    const std::uint8_t prefix = bytes[pos];
    // A long item takes 3 + data-size bytes. Both checks keep the skip inside the buffer before
    // pos moves.
    if (prefix == LONG_ITEM_PREFIX) {
      if (bytes.size() - pos < 3) return pellmora::fail(fmt::format("long item at offset {} is truncated", start));
      const std::size_t data_size = bytes[pos + 1];
      if (bytes.size() - pos - 3 < data_size)
        return pellmora::fail(
            fmt::format("long item at offset {} declares {} data bytes past the end", start, data_size));
      pos += 3 + data_size;
      return std::optional<Item>{};
    }
    Item item;
    item.offset = start;
    // Prefix bits 0..1 hold the size code (3 means 4 bytes), bits 2..3 the type and bits 4..7 the
    // tag. For 0x75 these are size 1, type 1 (global) and tag 7 (Report Size).
    item.size = static_cast<std::uint8_t>(prefix & 0x03);
    if (item.size == 3) item.size = 4;
    item.type = static_cast<ItemType>((prefix >> 2) & 0x03);
    item.tag = static_cast<std::uint8_t>(prefix >> 4);
    // pos is below the size here, so bytes.size() - pos - 1 cannot wrap.
    if (bytes.size() - pos - 1 < item.size)
      return pellmora::fail(fmt::format("item at offset {} needs {} data bytes past the end", start, item.size));
    std::uint32_t v = 0;
    // Little-endian, so data bytes 0x34 0x12 give 0x1234.
    for (std::size_t i = 0; i < item.size; ++i) v |= std::uint32_t{bytes[pos + 1 + i]} << (8 * i);
    item.unsigned_value = v;
    // Sign-extends by the written width: the single byte 0xFF gives -1, while the two bytes 0xFF
    // 0x00 give 255.
    switch (item.size) {
      case 1: item.signed_value = static_cast<std::int8_t>(v); break;
      case 2: item.signed_value = static_cast<std::int16_t>(v); break;
      case 4: item.signed_value = static_cast<std::int32_t>(v); break;
      default: item.signed_value = 0; break;
    }
    pos += 1 + item.size;
    return std::optional<Item>{item};
  }

  // Dispatches on the type bits. Type 3 is reserved and refused.
  Status apply(const Item& item) {
    switch (item.type) {
      case MAIN: return apply_main(item);
      case GLOBAL: return apply_global(item);
      case LOCAL: return apply_local(item);
      case RESERVED: break;
    }
    return pellmora::fail(fmt::format("{} has the reserved item type 3", at(item)));
  }

  static Bound bound_of(const Item& item) { return {item.signed_value, item.unsigned_value, item.size}; }

  Status apply_global(const Item& item) {
    switch (item.tag) {
      case global_tag::USAGE_PAGE:
        // Only a 4-byte item can carry a page above 0xFFFF.
        if (item.unsigned_value > 0xFFFF) return pellmora::fail(fmt::format("{}: usage page above 0xFFFF", at(item)));
        globals_.usage_page = static_cast<std::uint16_t>(item.unsigned_value);
        return {};
      case global_tag::LOGICAL_MIN: globals_.logical_min = bound_of(item); return {};
      case global_tag::LOGICAL_MAX: globals_.logical_max = bound_of(item); return {};
      case global_tag::PHYSICAL_MIN: globals_.physical_min = bound_of(item); return {};
      case global_tag::PHYSICAL_MAX: globals_.physical_max = bound_of(item); return {};
      case global_tag::UNIT_EXPONENT: globals_.unit_exponent = item.unsigned_value; return {};
      case global_tag::UNIT: globals_.unit = item.unsigned_value; return {};
      case global_tag::REPORT_SIZE: globals_.report_size = item.unsigned_value; return {};
      case global_tag::REPORT_COUNT: globals_.report_count = item.unsigned_value; return {};
      case global_tag::REPORT_ID:
        // Report id 0 is refused. The first valid id marks the whole descriptor as using report
        // ids.
        if (item.unsigned_value == 0 || item.unsigned_value > 0xFF)
          return pellmora::fail(fmt::format("{}: report id {} outside 1..255", at(item), item.unsigned_value));
        globals_.report_id = static_cast<std::uint8_t>(item.unsigned_value);
        uses_report_ids_ = true;
        return {};
      case global_tag::PUSH:
        // Push copies the whole global state, up to MAX_PUSH_DEPTH copies deep.
        if (push_stack_.size() >= MAX_PUSH_DEPTH)
          return pellmora::fail(fmt::format("{}: Push nested deeper than {}", at(item), MAX_PUSH_DEPTH));
        push_stack_.push_back(globals_);
        return {};
      case global_tag::POP:
        if (push_stack_.empty()) return pellmora::fail(fmt::format("{}: Pop without Push", at(item)));
        // Pop restores every global, the report id included, but leaves uses_report_ids_ set.
        globals_ = push_stack_.back();
        push_stack_.pop_back();
        return {};
      default: break;
    }
    return pellmora::fail(fmt::format("{}: reserved global item tag {:#x}", at(item), item.tag));
  }

  // A 4-byte usage carries its own page in the high half (an extended usage);
  // a shorter one takes the usage page in force when the usage is declared.
  UsageEntry usage_of(const Item& item) const {
    UsageEntry e;
    // A 4-byte usage such as 0x00840030 gives page 0x0084 and usage 0x0030.
    if (item.size == 4) {
      e.page = static_cast<std::uint16_t>(item.unsigned_value >> 16);
      e.min = static_cast<std::uint16_t>(item.unsigned_value & 0xFFFF);
    } else {
      e.page = globals_.usage_page;
      e.min = static_cast<std::uint16_t>(item.unsigned_value);
    }
    e.max = e.min;
    return e;
  }

  Status add_usage(const Item& item, UsageEntry entry) {
    // Single usages and closed ranges both count toward MAX_LOCAL_USAGES.
    if (locals_.usages.size() >= MAX_LOCAL_USAGES)
      return pellmora::fail(fmt::format("{}: more than {} usages before one main item", at(item), MAX_LOCAL_USAGES));
    locals_.usages.push_back(entry);
    return {};
  }

  Status close_range(const Item& item, const UsageEntry& min, const UsageEntry& max) {
    // Halves on different pages can only come from 4-byte usages, and such a range is refused. So
    // is one whose minimum exceeds its maximum.
    if (min.page != max.page) return pellmora::fail(fmt::format("{}: usage range spans two usage pages", at(item)));
    if (min.min > max.min) return pellmora::fail(fmt::format("{}: usage minimum above usage maximum", at(item)));
    return add_usage(item, UsageEntry{min.page, min.min, max.min, true});
  }

  Status apply_local(const Item& item) {
    switch (item.tag) {
      case local_tag::USAGE: return add_usage(item, usage_of(item));
      case local_tag::USAGE_MIN:
        // A maximum seen first is closed here; otherwise the minimum waits for its maximum.
        if (locals_.pending_max) {
          auto max = *std::exchange(locals_.pending_max, std::nullopt);
          return close_range(item, usage_of(item), max);
        }
        if (locals_.pending_min) return pellmora::fail(fmt::format("{}: two usage minimums in a row", at(item)));
        locals_.pending_min = usage_of(item);
        return {};
      case local_tag::USAGE_MAX:
        if (locals_.pending_min) {
          auto min = *std::exchange(locals_.pending_min, std::nullopt);
          return close_range(item, min, usage_of(item));
        }
        if (locals_.pending_max) return pellmora::fail(fmt::format("{}: two usage maximums in a row", at(item)));
        locals_.pending_max = usage_of(item);
        return {};
      case local_tag::DELIMITER:
        // Alternative usages (aliases) are not used by power devices; refusing
        // them keeps one usage per field.
        return pellmora::fail(fmt::format("{}: delimited (alternative) usages are not supported", at(item)));
      default:
        // Designator and string indexes carry nothing a reader needs.
        return {};
    }
  }

  Status apply_main(const Item& item) {
    Status result;
    switch (item.tag) {
      case main_tag::COLLECTION: result = open_collection(item); break;
      case main_tag::END_COLLECTION: result = close_collection(item); break;
      case main_tag::INPUT: result = add_fields(item, ReportType::Input); break;
      case main_tag::OUTPUT: result = add_fields(item, ReportType::Output); break;
      case main_tag::FEATURE: result = add_fields(item, ReportType::Feature); break;
      default: return pellmora::fail(fmt::format("{}: reserved main item tag {:#x}", at(item), item.tag));
    }
    // Local items apply only to the main item that follows them, so they are cleared after every
    // main item whatever its result.
    locals_ = Locals{};
    return result;
  }

  // An unpaired minimum or maximum refuses the main item that would have used it.
  Status check_locals_complete(const Item& item) const {
    if (locals_.pending_min || locals_.pending_max)
      return pellmora::fail(fmt::format("{}: usage minimum or maximum without its partner", at(item)));
    return {};
  }

  Status open_collection(const Item& item) {
    PELLMORA_CHECK(check_locals_complete(item));
    if (collection_stack_.size() >= MAX_COLLECTION_DEPTH)
      return pellmora::fail(fmt::format("{}: collections nested deeper than {}", at(item), MAX_COLLECTION_DEPTH));
    // The collection's usage is the first local usage. With none, only the current usage page is
    // taken and the usage keeps its default.
    LinkCollectionNode node;
    if (!locals_.usages.empty()) {
      node.usage_page = locals_.usages.front().page;
      node.usage = locals_.usages.front().min;
    } else {
      node.usage_page = globals_.usage_page;
    }
    // The collection type is the item's data, truncated to a byte.
    node.collection_type = static_cast<std::uint8_t>(item.unsigned_value);
    // A collection opened at depth zero starts a new top-level collection and becomes its link
    // node 0, whose parent index is its own.
    if (collection_stack_.empty()) {
      current_ = CollectionState{};
      current_.tlc.usage_page = node.usage_page;
      current_.tlc.usage = node.usage;
      node.parent = 0;
    } else {
      node.parent = collection_stack_.back();
    }
    // Counted across the whole descriptor, not per top-level collection. Exceeding the limit fails
    // before the node is stored.
    if (++link_node_count_ > MAX_LINK_COLLECTIONS)
      return pellmora::fail(fmt::format("{}: more than {} collections", at(item), MAX_LINK_COLLECTIONS));
    current_.tlc.link_collections.push_back(node);
    collection_stack_.push_back(static_cast<std::uint16_t>(current_.tlc.link_collections.size() - 1));
    return {};
  }

  Status close_collection(const Item& item) {
    if (collection_stack_.empty())
      return pellmora::fail(fmt::format("{}: End Collection without an open collection", at(item)));
    collection_stack_.pop_back();
    // Closing the outermost collection moves the finished state into done_. current_ is replaced
    // at the next top-level open.
    if (collection_stack_.empty()) done_.push_back(std::move(current_));
    return {};
  }

  // Finds the cursor for this type and id in the current top-level collection, creating it at 8
  // bits on first use. Each top-level collection therefore measures its reports from scratch.
  ReportCursor& cursor_for(ReportType type, std::uint8_t id) {
    for (auto& c : current_.cursors)
      if (c.type == type && c.report_id == id) return c;
    current_.cursors.push_back(ReportCursor{type, id, 8});  // every report buffer starts with the id byte
    return current_.cursors.back();
  }

  Status add_fields(const Item& item, ReportType type) {
    PELLMORA_CHECK(check_locals_complete(item));
    if (collection_stack_.empty())
      return pellmora::fail(fmt::format("{}: {} item outside any collection", at(item), type_name(type)));
    if (globals_.report_size > MAX_REPORT_SIZE_BITS)
      return pellmora::fail(
          fmt::format("{}: report size {} bits exceeds {}", at(item), globals_.report_size, MAX_REPORT_SIZE_BITS));
    if (globals_.report_count > MAX_REPORT_COUNT)
      return pellmora::fail(
          fmt::format("{}: report count {} exceeds {}", at(item), globals_.report_count, MAX_REPORT_COUNT));
    ReportCursor& cursor = cursor_for(type, globals_.report_id);
    const std::uint64_t start = cursor.bits;
    // Computed in 64 bits and checked against MAX_REPORT_BYTES before being stored in 32 bits. For
    // example, start 8, size 8 and count 3 give end 32.
    const std::uint64_t end = start + std::uint64_t{globals_.report_size} * globals_.report_count;
    if (end > MAX_REPORT_BYTES * 8)
      return pellmora::fail(fmt::format("{}: {} report {} grows past {} bytes", at(item), type_name(type),
                                        globals_.report_id, MAX_REPORT_BYTES));
    // The cursor advances for padding too, so later fields are placed after it.
    cursor.bits = static_cast<std::uint32_t>(end);
    // Fields with no usage are padding: they take their space and give no
    // capability (constant fields usually are; a constant field with a
    // usage is still reported, as some UPSes declare their data that way).
    if (globals_.report_count == 0 || globals_.report_size == 0 || locals_.usages.empty()) return {};

    Capability base = base_capability(item, type, static_cast<std::uint32_t>(start));
    return base.is_variable ? add_variable_caps(item, base) : add_array_caps(item, base);
  }

  Capability base_capability(const Item& item, ReportType type, std::uint32_t start) const {
    Capability cap;
    cap.report_type = type;
    cap.report_id = globals_.report_id;
    // Fields belong to the innermost open collection.
    const std::uint16_t node_index = collection_stack_.back();
    const LinkCollectionNode& node = current_.tlc.link_collections[node_index];
    cap.link_collection = node_index;
    cap.link_usage_page = node.usage_page;
    cap.link_usage = node.usage;
    // Logical and physical ranges are each resolved on their own by resolve_range.
    std::tie(cap.logical_min, cap.logical_max) = resolve_range(globals_.logical_min, globals_.logical_max);
    std::tie(cap.physical_min, cap.physical_max) = resolve_range(globals_.physical_min, globals_.physical_max);
    cap.units = globals_.unit;
    cap.unit_exponent_raw = globals_.unit_exponent;
    cap.report_size = static_cast<std::uint16_t>(globals_.report_size);
    cap.bit_offset = start;
    cap.main_flags = item.unsigned_value;
    cap.is_constant = (item.unsigned_value & FLAG_CONSTANT) != 0;
    cap.is_variable = (item.unsigned_value & FLAG_VARIABLE) != 0;
    cap.is_absolute = (item.unsigned_value & FLAG_RELATIVE) == 0;
    cap.has_null = (item.unsigned_value & FLAG_NULL_STATE) != 0;
    // Array fields and 1-bit variable fields are buttons; wider variable fields are values.
    cap.is_button = !cap.is_variable || cap.report_size == 1;
    return cap;
  }

  // Usage 0 is "undefined": such a field is filler and gives no capability.
  static bool is_filler(const UsageEntry& u) { return !u.is_range && u.min == 0; }

  Status store(const Item& item, const Capability& cap) {
    // cap_count_ counts over the whole descriptor.
    if (++cap_count_ > MAX_CAPABILITIES)
      return pellmora::fail(fmt::format("{}: more than {} capabilities", at(item), MAX_CAPABILITIES));
    // Buttons and values go to separate lists, each split by report type.
    auto& list = cap.is_button ? current_.tlc.button_caps : current_.tlc.value_caps;
    list[static_cast<std::size_t>(cap.report_type)].push_back(cap);
    return {};
  }

  // Variable fields take the declared usages in order: a usage takes one
  // field, a range as many fields as it has usages, and the last usage (or
  // range) takes every field left over. Usages beyond the fields are unused.
  Status add_variable_caps(const Item& item, Capability base) {
    std::uint32_t remaining = globals_.report_count;
    std::uint32_t offset = base.bit_offset;
    for (std::size_t i = 0; i < locals_.usages.size() && remaining > 0; ++i) {
      const UsageEntry& u = locals_.usages[i];
      const bool last = i + 1 == locals_.usages.size();
      // With count 6 and usages [0x30, range 0x31..0x33, 0x40], 0x30 takes 1 field, the range
      // takes 3, and 0x40, being last, takes the 2 left over. With count 2, 0x30 takes one field,
      // the range takes one, and the loop ends before 0x40.
      const std::uint32_t fields = last ? remaining : std::min(remaining, u.is_range ? u.size() : 1u);
      const std::uint32_t at_bit = offset;
      offset += fields * base.report_size;
      remaining -= fields;
      // Filler still consumes its fields and bit offset before it is skipped, so later usages keep
      // their positions.
      if (is_filler(u)) continue;
      Capability cap = base;
      cap.usage_page = u.page;
      cap.usage_min = u.min;
      cap.usage_max = u.max;
      cap.is_range = u.is_range;
      cap.report_count = static_cast<std::uint16_t>(fields);
      cap.bit_offset = at_bit;
      PELLMORA_CHECK(store(item, cap));
    }
    return {};
  }

  // Array fields hold indexes into the usage list of the item; every usage
  // entry becomes a button capability over the same fields.
  Status add_array_caps(const Item& item, Capability base) {
    // Every array capability covers all the item's fields. array_first_index records where its
    // usages start in the item's usage list: with [range 1..4, 0x20], the range starts at 0 and
    // 0x20 at 4.
    base.report_count = static_cast<std::uint16_t>(globals_.report_count);
    std::uint32_t index = 0;
    for (const UsageEntry& u : locals_.usages) {
      const std::uint32_t first = index;
      index += u.size();
      // Filler usages still take their index slots.
      if (is_filler(u)) continue;
      Capability cap = base;
      cap.usage_page = u.page;
      cap.usage_min = u.min;
      cap.usage_max = u.max;
      cap.is_range = u.is_range;
      cap.array_first_index = first;
      PELLMORA_CHECK(store(item, cap));
    }
    return {};
  }

  static TopLevelCollection finish(CollectionState state) {
    TopLevelCollection tlc = std::move(state.tlc);
    for (const ReportCursor& c : state.cursors) {
      // Rounded up to whole bytes: 8 id bits plus 12 field bits make 20 bits, which is 3 bytes.
      const auto bytes = static_cast<std::uint16_t>((c.bits + 7) / 8);
      tlc.reports.push_back(ReportLength{c.type, c.report_id, bytes});
      // The longest report of each type over all its report ids.
      auto& max = tlc.max_report_byte_length[static_cast<std::size_t>(c.type)];
      max = std::max(max, bytes);
    }
    return tlc;
  }

  Globals globals_;
  std::vector<Globals> push_stack_;
  Locals locals_;
  std::vector<std::uint16_t> collection_stack_;  // link-node indexes of the open collections
  CollectionState current_;
  std::vector<CollectionState> done_;
  // cap_count_ and link_node_count_ span the whole descriptor and are never reset, unlike
  // current_.
  std::size_t cap_count_ = 0;
  std::size_t link_node_count_ = 0;
  // Set by any valid Report ID item and kept even if a Pop later restores report id 0.
  bool uses_report_ids_ = false;
};

}  // namespace

std::int8_t Capability::unit_exponent() const {
  // The Unit Exponent is a 4-bit two's-complement number in the low nibble, and higher bits are
  // ignored. 0x0E is 14, read as -2.
  const auto nibble = static_cast<std::int8_t>(unit_exponent_raw & 0x0F);
  return nibble >= 8 ? static_cast<std::int8_t>(nibble - 16) : nibble;
}

std::optional<std::uint16_t> TopLevelCollection::report_byte_length(ReportType type, std::uint8_t report_id) const {
  // A linear search over the finished report lengths. A type and id pair the collection never
  // declared gives none.
  for (const ReportLength& r : reports)
    if (r.type == type && r.report_id == report_id) return r.byte_length;
  return std::nullopt;
}

pellmora::Result<ReportDescriptor> parse_report_descriptor(std::span<const std::uint8_t> bytes) {
  // A fresh Parser per call, so no state carries over from one descriptor to the next.
  return Parser{}.run(bytes);
}

}  // namespace pellmora_agent::usb_reader::hid
