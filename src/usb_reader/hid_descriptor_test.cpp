#include <pellmora_agent/usb_reader/hid_descriptor.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "hid_test_support.hpp"

namespace pellmora_agent::usb_reader::hid {
namespace {

using test::bytes_of;
using test::fixture_descriptor;
using test::SYNTHETIC;
using ::testing::HasSubstr;

constexpr std::uint32_t VOLT = 0x00F0D121;
constexpr std::uint32_t AMPERE_SECOND = 0x00101001;
constexpr std::uint32_t SECOND = 0x00001001;

const Capability* find(const std::vector<Capability>& caps, std::uint16_t page, std::uint16_t usage,
                       std::optional<std::uint8_t> report_id = std::nullopt) {
  for (const auto& cap : caps)
    if (cap.usage_page == page && cap.usage_min == usage && (!report_id || cap.report_id == *report_id)) return &cap;
  return nullptr;
}

TopLevelCollection parse_one(const std::vector<std::uint8_t>& bytes) {
  auto parsed = parse_report_descriptor(bytes);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().render());
  if (!parsed) return {};
  EXPECT_EQ(parsed->collections.size(), 1u);
  return parsed->collections.front();
}

struct ValueExpectation {
  std::uint16_t page, usage;
  std::uint8_t report_id;
  std::uint16_t link_collection;
  std::uint32_t bit_offset;
  std::uint16_t size;
  std::int32_t logical_min, logical_max;
  std::uint32_t units;
  std::int8_t exponent;
  bool constant;
};

void expect_value_caps(const TopLevelCollection& tlc, ReportType type, const std::vector<ValueExpectation>& table) {
  for (const auto& e : table) {
    SCOPED_TRACE(testing::Message() << std::hex << "usage " << e.page << ":" << e.usage << " report "
                                    << int{e.report_id});
    const Capability* cap = find(tlc.values(type), e.page, e.usage, e.report_id);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->link_collection, e.link_collection);
    EXPECT_EQ(cap->bit_offset, e.bit_offset);
    EXPECT_EQ(cap->report_size, e.size);
    EXPECT_EQ(cap->report_count, 1);
    EXPECT_EQ(cap->logical_min, e.logical_min);
    EXPECT_EQ(cap->logical_max, e.logical_max);
    EXPECT_EQ(cap->units, e.units);
    EXPECT_EQ(cap->unit_exponent(), e.exponent);
    EXPECT_EQ(cap->is_constant, e.constant);
    EXPECT_FALSE(cap->is_button);
  }
}

TEST(HidDescriptor, ApcBackUpsCollectionsAndLinkTree) {
  const TopLevelCollection tlc = parse_one(fixture_descriptor("apc-back-ups-cs-500"));
  EXPECT_TRUE(tlc.is_power_device());
  EXPECT_EQ(tlc.usage, 0x04);
  struct Node {
    std::uint16_t page, usage, parent;
    std::uint8_t type;
  };
  const std::vector<Node> nodes = {{0x84, 0x04, 0, COLLECTION_APPLICATION},
                                   {0x84, 0x24, 0, COLLECTION_PHYSICAL},
                                   {0x84, 0x12, 0, COLLECTION_PHYSICAL},
                                   {0xff86, 0x03, 0, COLLECTION_PHYSICAL},
                                   {0xff86, 0x05, 0, COLLECTION_PHYSICAL}};
  ASSERT_EQ(tlc.link_collections.size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tlc.link_collections[i].usage_page, nodes[i].page);
    EXPECT_EQ(tlc.link_collections[i].usage, nodes[i].usage);
    EXPECT_EQ(tlc.link_collections[i].parent, nodes[i].parent);
    EXPECT_EQ(tlc.link_collections[i].collection_type, nodes[i].type);
  }
  // Every field of this UPS is 8 bits or wider: no buttons at all, the status
  // usages (ACPresent, Charging, ...) are value capabilities.
  EXPECT_TRUE(tlc.buttons(ReportType::Feature).empty());
  EXPECT_TRUE(tlc.buttons(ReportType::Input).empty());
}

TEST(HidDescriptor, ApcBackUpsFeatureValueCaps) {
  const TopLevelCollection tlc = parse_one(fixture_descriptor("apc-back-ups-cs-500"));
  // The volt unit and exponent 5 set for ConfigVoltage are never reset: they
  // leak onto Voltage (right) and onto the string index iManufacturer and
  // CapacityMode (wrong, but that is what the device declares).
  expect_value_caps(tlc, ReportType::Feature,
                    {
                        {0x84, 0xfe, 0x01, 1, 8, 8, 0, 255, 0, 0, false},   // iProduct
                        {0x84, 0xff, 0x02, 1, 8, 8, 0, 255, 0, 0, false},   // iSerialNumber
                        {0x85, 0x89, 0x03, 1, 8, 8, 0, 255, 0, 0, false},   // iDeviceChemistry
                        {0x85, 0x44, 0x06, 1, 8, 8, 0, 255, 0, 0, false},   // Charging
                        {0x85, 0x45, 0x06, 1, 16, 8, 0, 255, 0, 0, false},  // Discharging
                        {0xff86, 0x60, 0x06, 1, 24, 8, 0, 255, 0, 0, false},
                        {0x85, 0x85, 0x07, 1, 8, 16, 0, 65535, 0, 0, false},                 // ManufacturerDate
                        {0x84, 0x40, 0x08, 1, 8, 16, 0, 65534, VOLT, 5, false},              // ConfigVoltage
                        {0x84, 0x30, 0x09, 1, 8, 16, 0, 65534, VOLT, 5, false},              // Voltage
                        {0x84, 0xfd, 0x0a, 1, 8, 8, 0, 255, VOLT, 5, false},                 // iManufacturer
                        {0x85, 0x2c, 0x0b, 1, 8, 8, 0, 255, VOLT, 5, false},                 // CapacityMode
                        {0x85, 0x66, 0x0c, 1, 8, 24, 0, 0xfffffe, AMPERE_SECOND, 0, false},  // RemainingCapacity
                        {0x85, 0x68, 0x0c, 1, 32, 16, 0, 65534, SECOND, 0, false},           // RunTimeToEmpty
                        {0x85, 0xd0, 0x13, 1, 8, 8, 0, 1, 0, 0, false},                      // ACPresent
                        {0x85, 0x42, 0x14, 1, 8, 8, 0, 1, 0, 0, false},   // BelowRemainingCapacityLimit
                        {0x84, 0x69, 0x14, 1, 16, 8, 0, 1, 0, 0, false},  // ShutdownImminent
                        {0xff86, 0x16, 0x1c, 1, 8, 24, 0, 0xffffff, 0, 0, false},
                        {0xff86, 0x7c, 0x40, 4, 8, 8, 0, 1, 0, 0, false},
                    });
  const Capability* runtime = find(tlc.values(ReportType::Feature), 0x85, 0x68);
  EXPECT_EQ(runtime->link_usage_page, 0x84);
  EXPECT_EQ(runtime->link_usage, 0x24);  // PowerSummary
  EXPECT_TRUE(runtime->is_absolute);
  EXPECT_TRUE(runtime->is_variable);
  EXPECT_EQ(tlc.values(ReportType::Feature).size(), 27u);
  EXPECT_EQ(tlc.values(ReportType::Input).size(), 8u);
}

TEST(HidDescriptor, ApcBackUpsReportLengthsCountTheIdByte) {
  const TopLevelCollection tlc = parse_one(fixture_descriptor("apc-back-ups-cs-500"));
  const std::vector<std::pair<std::uint8_t, std::uint16_t>> feature = {
      {0x01, 2}, {0x06, 4}, {0x07, 3}, {0x09, 3}, {0x0c, 6}, {0x0d, 4}, {0x13, 2}, {0x14, 3}, {0x1c, 4}, {0x40, 2}};
  for (auto [id, length] : feature) EXPECT_EQ(tlc.report_byte_length(ReportType::Feature, id), length) << int{id};
  EXPECT_EQ(tlc.report_byte_length(ReportType::Input, 0x0c), 6);
  EXPECT_EQ(tlc.report_byte_length(ReportType::Feature), 6);
  EXPECT_EQ(tlc.report_byte_length(ReportType::Input), 6);
  EXPECT_EQ(tlc.report_byte_length(ReportType::Output), 0);
  EXPECT_EQ(tlc.report_byte_length(ReportType::Feature, 0x99), std::nullopt);
}

TEST(HidDescriptor, UnbrandedUpsDeclaresItsDataConstant) {
  const TopLevelCollection tlc = parse_one(fixture_descriptor("vid5131-pid2007-ups"));
  EXPECT_TRUE(tlc.is_power_device());
  ASSERT_EQ(tlc.link_collections.size(), 3u);
  EXPECT_EQ(tlc.link_collections[2].usage, 0x02);  // PresentStatus
  EXPECT_EQ(tlc.link_collections[2].parent, 1);
  EXPECT_EQ(tlc.link_collections[2].collection_type, COLLECTION_LOGICAL);

  // Four usages over count 4 of one 24-bit item give four capabilities side by side.
  expect_value_caps(tlc, ReportType::Feature,
                    {
                        {0x84, 0x25, 0x0b, 1, 8, 4, 0, 15, 0, 0, true},
                        {0x84, 0x1f, 0x0b, 1, 12, 4, 0, 15, 0, 0, true},
                        {0x85, 0x83, 0x0b, 1, 24, 24, 0, 0xfffffe, AMPERE_SECOND, 0, true},
                        {0x85, 0x8c, 0x0b, 1, 48, 24, 0, 0xfffffe, AMPERE_SECOND, 0, true},
                        {0x85, 0x8d, 0x0b, 1, 72, 24, 0, 0xfffffe, AMPERE_SECOND, 0, true},
                        {0x85, 0x8e, 0x0b, 1, 96, 24, 0, 0xfffffe, AMPERE_SECOND, 0, true},
                        {0x84, 0x40, 0x0b, 1, 120, 16, 0, 65534, VOLT, 5, true},
                        {0x85, 0x67, 0x0b, 1, 136, 24, 0, 0xfffffe, AMPERE_SECOND, 0, true},
                        {0x85, 0x66, 0x0b, 1, 160, 24, 0, 0xfffffe, AMPERE_SECOND, 0, false},
                    });
  expect_value_caps(tlc, ReportType::Input,
                    {
                        {0x85, 0x66, 0x0b, 1, 8, 24, 0, 0xfffffe, AMPERE_SECOND, 0, false},
                        {0x85, 0x68, 0x0b, 1, 32, 16, 0, 65534, SECOND, 0, true},
                    });
  // One-bit fields are buttons; the unnamed constant bits are padding.
  ASSERT_EQ(tlc.buttons(ReportType::Feature).size(), 3u);
  EXPECT_EQ(tlc.buttons(ReportType::Feature)[2].usage_min, 0x8b);
  EXPECT_EQ(tlc.buttons(ReportType::Feature)[2].bit_offset, 18u);
  const auto& status = tlc.buttons(ReportType::Input);
  ASSERT_EQ(status.size(), 4u);
  const std::uint16_t usages[] = {0xd0, 0x45, 0x44, 0x42};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(status[i].usage_min, usages[i]);
    EXPECT_EQ(status[i].link_collection, 2);
    EXPECT_EQ(status[i].bit_offset, 48u + i);
  }
  EXPECT_EQ(tlc.report_byte_length(ReportType::Feature, 0x0b), 23);
  EXPECT_EQ(tlc.report_byte_length(ReportType::Input, 0x0b), 7);
}

TEST(HidDescriptor, SyntheticUpsItemStateMachine) {
  auto parsed = parse_report_descriptor(bytes_of(SYNTHETIC));
  ASSERT_TRUE(parsed) << parsed.error().render();
  EXPECT_TRUE(parsed->uses_report_ids);
  ASSERT_EQ(parsed->collections.size(), 2u);
  const TopLevelCollection& ups = parsed->collections[0];
  const auto& features = ups.values(ReportType::Feature);

  // Pop brought back report 1, 16 bits, 0..65535, volt/7: the second Voltage
  // continues report 1 after the first.
  const Capability* out_voltage = find(features, 0x84, 0x30, 1);
  ASSERT_NE(out_voltage, nullptr);
  const Capability* in_voltage = out_voltage;
  for (const auto& cap : features)
    if (cap.usage_min == 0x30 && cap.link_collection == 2) out_voltage = &cap;
  EXPECT_EQ(in_voltage->link_collection, 1);
  EXPECT_EQ(in_voltage->unit_exponent(), 7);
  EXPECT_EQ(out_voltage->link_collection, 2);
  EXPECT_EQ(out_voltage->bit_offset, 24u);
  EXPECT_EQ(out_voltage->logical_max, 65535);
  EXPECT_EQ(out_voltage->units, VOLT);
  EXPECT_EQ(ups.report_byte_length(ReportType::Feature, 1), 5);

  // A Logical Maximum written as the one byte 0xFF after a minimum of 0 is 255.
  EXPECT_EQ(find(features, 0x84, 0x35)->logical_max, 255);
  // A negative minimum keeps the field signed.
  const Capability* delay = find(features, 0x84, 0x57);
  EXPECT_EQ(delay->logical_min, -1);
  EXPECT_EQ(delay->logical_max, 32767);
  EXPECT_EQ(delay->link_collection, 3);
  EXPECT_EQ(ups.link_collections[3].usage, 0x20);  // Outlet
  EXPECT_EQ(ups.link_collections[3].parent, 2);
  EXPECT_EQ(find(features, 0x84, 0x5a)->logical_min, 1);
  EXPECT_EQ(find(features, 0x84, 0x58)->bit_offset, 8u);

  // Odd offsets, and a 4-byte usage carrying its own page.
  EXPECT_EQ(find(features, 0x84, 0x40)->bit_offset, 8u);
  EXPECT_EQ(find(features, 0x84, 0x41)->bit_offset, 11u);
  EXPECT_EQ(find(features, 0x85, 0x66)->bit_offset, 24u);
  EXPECT_EQ(find(features, 0x84, 0x43)->bit_offset, 48u);
  EXPECT_EQ(ups.report_byte_length(ReportType::Feature, 4), 7);

  const auto& buttons = ups.buttons(ReportType::Feature);
  ASSERT_EQ(buttons.size(), 5u);
  EXPECT_EQ(buttons[3].usage_min, 0x42);
  EXPECT_EQ(buttons[3].link_collection, 4);
  EXPECT_TRUE(buttons[4].is_range);
  EXPECT_EQ(buttons[4].usage_min, 0x61);
  EXPECT_EQ(buttons[4].usage_max, 0x64);
  EXPECT_EQ(buttons[4].report_count, 4);
  EXPECT_EQ(buttons[4].bit_offset, 16u);
  EXPECT_EQ(ups.report_byte_length(ReportType::Feature, 5), 3);

  ASSERT_EQ(ups.buttons(ReportType::Input).size(), 1u);
  EXPECT_FALSE(ups.buttons(ReportType::Input)[0].is_variable);

  const TopLevelCollection& keyboard = parsed->collections[1];
  EXPECT_FALSE(keyboard.is_power_device());
  EXPECT_EQ(keyboard.usage_page, 0x01);
  EXPECT_EQ(keyboard.link_collections.size(), 1u);
  EXPECT_EQ(keyboard.report_byte_length(ReportType::Input, 7), 2);
}

TEST(HidDescriptor, UnitExponentIsASignedNibble) {
  Capability cap;
  const std::pair<std::uint32_t, int> cases[] = {{0x00, 0}, {0x07, 7}, {0x08, -8}, {0x0e, -2}, {0xfe, -2}, {0x05, 5}};
  for (auto [raw, expected] : cases) {
    cap.unit_exponent_raw = raw;
    EXPECT_EQ(cap.unit_exponent(), expected) << raw;
  }
}

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(unit) + " ";
  return out;
}

TEST(HidDescriptor, HostileDescriptorsAreRefused) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  std::vector<std::uint8_t> oversized(MAX_DESCRIPTOR_SIZE + 1, 0x00);  // all "padding" Input items
  std::vector<Case> cases = {
      {"empty", {}, "empty"},
      {"truncated short item", bytes_of("05 84 09 04 a1 01 26 ff"), "past the end"},
      {"truncated long item header", bytes_of("a1 01 fe 05"), "long item at offset 2 is truncated"},
      {"long item data past the end", bytes_of("a1 01 fe 05 00 01 02"), "past the end"},
      {"size beyond 4096", oversized, "exceeds the limit of 4096"},
      {"End Collection first", bytes_of("c0"), "End Collection without"},
      {"unbalanced End Collection", bytes_of("a1 01 c0 c0"), "offset 3: End Collection without"},
      {"unclosed collection", bytes_of("05 84 09 04 a1 01"), "open collection"},
      {"no collection at all", bytes_of("05 84 09 04"), "no top-level collection"},
      {"Pop without Push", bytes_of("a1 01 b4 c0"), "Pop without Push"},
      {"Push too deep", bytes_of(repeat("a4", 17)), "Push nested deeper"},
      {"collections too deep", bytes_of(repeat("a1 00", 33)), "nested deeper than 32"},
      {"huge report count", bytes_of("a1 01 09 01 75 08 96 ff ff b1 02 c0"), "grows past 4096 bytes"},
      {"report count above 16 bits", bytes_of("a1 01 09 01 75 01 97 00 00 01 00 b1 02 c0"), "report count 65536"},
      {"report size above 256", bytes_of("a1 01 09 01 76 01 01 95 01 b1 02 c0"), "report size 257"},
      {"report id 0", bytes_of("a1 01 85 00 c0"), "report id 0"},
      {"delimiter", bytes_of("a1 01 a9 01 09 01 a9 00 c0"), "delimited"},
      {"data outside any collection", bytes_of("09 01 75 08 95 01 b1 02"), "outside any collection"},
      {"reserved item type", bytes_of("a1 01 0c c0"), "reserved item type"},
      {"reserved main tag", bytes_of("a1 01 d0 c0"), "reserved main item"},
      {"usage minimum alone", bytes_of("a1 01 19 01 75 01 95 01 81 02 c0"), "without its partner"},
      {"usage range upside down", bytes_of("a1 01 19 05 29 01 c0"), "minimum above"},
      {"too many usages", bytes_of("a1 01 " + repeat("09 01", 257)), "more than 256 usages"},
      {"too many capabilities", bytes_of("a1 01 75 01 95 ff " + repeat(repeat("09 01", 256) + "81 02", 5)),
       "more than 1024 capabilities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_report_descriptor(c.bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_THAT(parsed.error().render(), HasSubstr(c.message));
  }
}

TEST(HidDescriptor, AcceptsWhatRealDevicesWrite) {
  struct Case {
    std::string name;
    std::string hex;
  };
  const std::vector<Case> cases = {
      // Long items carry nothing defined; they are skipped.
      {"long item", "a1 01 fe 02 10 aa bb c0"},
      // Push left open at the end is harmless.
      {"push left open", "a1 01 a4 c0"},
      // Usage Maximum before Usage Minimum.
      {"range written max first", "05 09 a1 01 29 08 19 01 75 01 95 08 81 02 c0"},
      // Designator and string indexes are read and ignored.
      {"string index", "a1 01 79 01 09 01 75 08 95 01 b1 02 c0"},
      // Exactly 4096 bytes.
      {"maximum size", "a1 01 80 " + repeat("a4 b4", 2046) + "c0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_report_descriptor(bytes_of(c.hex));
    EXPECT_TRUE(parsed.has_value()) << parsed.error().render();
  }
  auto range = parse_report_descriptor(bytes_of(cases[2].hex));
  ASSERT_EQ(range->collections[0].buttons(ReportType::Input).size(), 1u);
  EXPECT_EQ(range->collections[0].buttons(ReportType::Input)[0].usage_max, 8);
}

}  // namespace
}  // namespace pellmora_agent::usb_reader::hid
