/*
 * Tests the report reader and writer against descriptors from fixture files and a synthetic
 * descriptor. The cases cover recorded reports checked against another program's decoded values,
 * and reports that share fields of different widths. They also round-trip every value field inside
 * random surrounding bits, check signed ranges and refused writes, and feed truncated, mismatched
 * or empty buffers. Button, selector-array and value-array decoding are checked last. parse_first,
 * read_tsv and cap_at supply the parsed collection, the recorded rows and the capability at a
 * given bit position.
 */
#include <pellmora_agent/usb_reader/hid_report.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "hid_test_support.hpp"

namespace pellmora_agent::usb_reader::hid {
namespace {

using test::bytes_of;
using test::fixture_descriptor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TopLevelCollection parse_first(const std::vector<std::uint8_t>& bytes) {
  auto parsed = parse_report_descriptor(bytes);
  // A parse failure is a non-fatal failure here; an empty collection comes back so later
  // assertions fail instead of crashing.
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().render());
  if (!parsed) return {};
  return parsed->collections.front();
}

// One recorded field: report ID, report type, usage path, bit offset, size, the other program's
// decoded value and the raw report bytes.
struct TsvRow {
  std::uint8_t report_id;
  ReportType type;
  std::string path;
  std::uint32_t offset_bits, size_bits;
  double decoded;
  std::vector<std::uint8_t> raw;
};

std::vector<TsvRow> read_tsv(std::string_view stem) {
  std::istringstream in(test::read_file(test::testdata(std::string(stem) + ".reports.tsv")));
  std::vector<TsvRow> rows;
  std::string line;
  // The first line is the header and is skipped. Cells split on tabs, and rows with fewer than
  // seven cells are dropped.
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream cs(line);
    for (std::string cell; std::getline(cs, cell, '\t');) cells.push_back(cell);
    if (cells.size() < 7) continue;
    // The report ID is parsed as hex; any type other than "Feature" becomes Input.
    rows.push_back({static_cast<std::uint8_t>(std::stoul(cells[0], nullptr, 16)),
                    cells[1] == "Feature" ? ReportType::Feature : ReportType::Input, cells[2],
                    static_cast<std::uint32_t>(std::stoul(cells[3])), static_cast<std::uint32_t>(std::stoul(cells[4])),
                    std::stod(cells[5]), bytes_of(cells[6])});
  }
  return rows;
}

const Capability* cap_at(const TopLevelCollection& tlc, ReportType type, std::uint8_t id, std::uint32_t bit) {
  for (const auto& cap : tlc.values(type))
    if (cap.report_id == id && cap.bit_offset == bit) return &cap;
  return nullptr;
}

// The other program decodes the same bytes with the same HID rules, then
// scales by the unit exponent (10^(exp-7) for volts: the HID volt is
// 10^7 of its SI base). Where its value differs from the raw field, it must be
// exactly that scaling of our raw value; the rows where it differs are where
// the device's leaked volt unit shows.
TEST(HidReport, ApcRecordedValuesMatchTheOtherProgram) {
  const TopLevelCollection tlc = parse_first(fixture_descriptor("apc-back-ups-cs-500"));
  const auto rows = read_tsv("apc-back-ups-cs-500");
  ASSERT_EQ(rows.size(), 27u);
  std::vector<std::string> scaled;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // bit_offset counts the leading report-ID byte and the TSV offset does not, hence the 8 extra
    // bits.
    const Capability* cap = cap_at(tlc, row.type, row.report_id, row.offset_bits + 8);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->report_size, row.size_bits);
    auto raw = get_usage_value(tlc, row.type, cap->usage_page, cap->link_collection, cap->usage(), row.raw);
    ASSERT_TRUE(raw) << raw.error().render();
    const int exponent = cap->unit_exponent() - (cap->units == 0x00F0D121 ? 7 : 0);
    // This check holds on every row. The exact-equality test below only records the rows where
    // scaling changed the value.
    EXPECT_NEAR(*raw * std::pow(10.0, exponent), row.decoded, 1e-9);
    if (*raw != row.decoded) scaled.push_back(row.path);
  }
  // Exactly these four rows, in this order, carry a nonzero effective exponent.
  EXPECT_THAT(scaled, ElementsAre("UPS.PowerSummary.ConfigVoltage", "UPS.PowerSummary.Voltage",
                                  "UPS.PowerSummary.iManufacturer", "UPS.PowerSummary.CapacityMode"));
}

TEST(HidReport, ApcTwentyFourAndSixteenBitFieldsShareAReport) {
  const TopLevelCollection tlc = parse_first(fixture_descriptor("apc-back-ups-cs-500"));
  // Multi-byte fields read low byte first: 64 00 00 gives 100 and 14 0a gives 0x0a14 = 2580.
  const auto report = bytes_of("0c 64 00 00 14 0a");
  EXPECT_EQ(get_usage_value(tlc, ReportType::Feature, 0x85, std::nullopt, 0x66, report), 100);
  EXPECT_EQ(get_usage_value(tlc, ReportType::Feature, 0x85, 1, 0x68, report), 2580);
  // Usage 0x68 lives in link collection 1, so restricting to collection 2 makes the lookup fail.
  EXPECT_FALSE(get_usage_value(tlc, ReportType::Feature, 0x85, 2, 0x68, report));  // wrong collection
}

TEST(HidReport, UnbrandedUpsRecordedReports) {
  const TopLevelCollection tlc = parse_first(fixture_descriptor("vid5131-pid2007-ups"));
  const auto feature = bytes_of("0b 31 05 90 01 00 28 00 00 04 00 00 01 00 00 dc 00 90 01 00 90 01 00");
  struct Case {
    std::uint16_t page, usage;
    std::int32_t value;
  };
  const Case cases[] = {{0x84, 0x25, 1}, {0x84, 0x1f, 3},   {0x85, 0x83, 400}, {0x85, 0x8c, 40}, {0x85, 0x8d, 4},
                        {0x85, 0x8e, 1}, {0x84, 0x40, 220}, {0x85, 0x67, 400}, {0x85, 0x66, 400}};
  // Each expected value is traced by the value path from the same feature buffer.
  for (const auto& c : cases)
    EXPECT_EQ(get_usage_value(tlc, ReportType::Feature, c.page, std::nullopt, c.usage, feature), c.value)
        << std::hex << c.usage;
  // Constant one-bit fields with usages are buttons too: 0x05 = bits 0 and 2.
  EXPECT_THAT(*get_usages(tlc, ReportType::Feature, 0x85, std::nullopt, feature),
              ElementsAre(Usage{0x85, 0xd1}, Usage{0x85, 0x8b}));

  const auto input = bytes_of("0b 90 01 00 00 00 01");
  EXPECT_EQ(get_usage_value(tlc, ReportType::Input, 0x85, std::nullopt, 0x66, input), 400);
  EXPECT_EQ(get_usage_value(tlc, ReportType::Input, 0x85, std::nullopt, 0x68, input), 0);
  // The collection filter keeps only the status bit from collection 2.
  EXPECT_THAT(*get_usages(tlc, ReportType::Input, 0x85, 2, input), ElementsAre(Usage{0x85, 0xd0}));
  // No page 0x84 button is on in this input report, so the result is empty, not an error.
  EXPECT_THAT(*get_usages(tlc, ReportType::Input, 0x84, std::nullopt, input), ElementsAre());
  // Setting the low four bits of the last byte turns on four status usages, listed in capability
  // order.
  EXPECT_THAT(*get_usages(tlc, ReportType::Input, std::nullopt, std::nullopt, bytes_of("0b 90 01 00 00 00 0f")),
              ElementsAre(Usage{0x85, 0xd0}, Usage{0x85, 0x45}, Usage{0x85, 0x44}, Usage{0x85, 0x42}));
}

// Every value field of every descriptor we hold, at every offset they use:
// a write followed by a read gives the value back and leaves every other bit
// of a random buffer alone.
TEST(HidReport, SetThenGetRoundTripsAndTouchesNoOtherBit) {
  // A fixed seed makes the random surrounding bits the same on every run.
  std::mt19937 rng(20240613);
  const std::vector<std::vector<std::uint8_t>> descriptors = {
      fixture_descriptor("apc-back-ups-cs-500"), fixture_descriptor("vid5131-pid2007-ups"), bytes_of(test::SYNTHETIC)};
  int checked = 0;
  for (const auto& bytes : descriptors) {
    const TopLevelCollection tlc = parse_first(bytes);
    for (ReportType type : {ReportType::Input, ReportType::Feature}) {
      for (const Capability& cap : tlc.values(type)) {
        SCOPED_TRACE(testing::Message() << std::hex << cap.usage_page << ":" << cap.usage() << " report "
                                        << int{cap.report_id} << " bit " << std::dec << cap.bit_offset);
        // The buffer is the declared length of this report ID, so every field of it fits.
        std::vector<std::uint8_t> report(*tlc.report_byte_length(type, cap.report_id));
        for (auto& b : report) b = static_cast<std::uint8_t>(rng());
        // The lookup takes the report ID from the first byte, so it must name this capability's
        // report.
        report[0] = cap.report_id;
        const auto before = report;
        // The same full bit range write_field accepts, e.g. -32768..32767 for a signed 16-bit
        // field or 0..255 for an unsigned 8-bit one.
        const std::int64_t top = cap.logical_min < 0 ? (std::int64_t{1} << (cap.report_size - 1)) - 1
                                                     : (std::int64_t{1} << cap.report_size) - 1;
        const std::int64_t bottom = cap.logical_min < 0 ? -top - 1 : 0;
        // Both extremes, the midpoint and one above the bottom, each written over the previous
        // value.
        for (std::int64_t value : {bottom, top, (bottom + top) / 2, bottom + 1}) {
          ASSERT_TRUE(set_usage_value(tlc, type, cap.usage_page, cap.link_collection, cap.usage(), value, report));
          auto back = get_usage_value(tlc, type, cap.usage_page, cap.link_collection, cap.usage(), report);
          ASSERT_TRUE(back);
          // Reads return int32, so an unsigned 32-bit top of 2^32-1 reads back as -1; the cast
          // makes both sides compare alike.
          EXPECT_EQ(*back, static_cast<std::int32_t>(value));
        }
        // Every bit outside the capability's span must still hold its random starting value after
        // all four writes.
        for (std::size_t bit = 0; bit < report.size() * 8; ++bit) {
          if (bit >= cap.bit_offset && bit < cap.bit_end()) continue;
          ASSERT_EQ((report[bit / 8] >> (bit % 8)) & 1, (before[bit / 8] >> (bit % 8)) & 1) << "bit " << bit;
        }
        ++checked;
      }
    }
  }
  // Guards against the loops silently covering only a few capabilities.
  EXPECT_GT(checked, 40);
}

TEST(HidReport, SignedFieldsAndRangeChecks) {
  const TopLevelCollection tlc = parse_first(bytes_of(test::SYNTHETIC));
  std::vector<std::uint8_t> report = {0x03, 0xaa, 0x00, 0x00, 0x55};
  ASSERT_TRUE(set_usage_value(tlc, ReportType::Feature, 0x84, std::nullopt, 0x57, -1, report));
  // Writing -1 turns exactly bytes 2 and 3 to ff while the 0xaa and 0x55 neighbours stay, pinning
  // a 16-bit field there.
  EXPECT_EQ(report, (std::vector<std::uint8_t>{0x03, 0xaa, 0xff, 0xff, 0x55}));
  EXPECT_EQ(get_usage_value(tlc, ReportType::Feature, 0x84, std::nullopt, 0x57, report), -1);
  // The lowest signed 16-bit value still fits.
  ASSERT_TRUE(set_usage_value(tlc, ReportType::Feature, 0x84, std::nullopt, 0x57, -32768, report));
  EXPECT_EQ(get_usage_value(tlc, ReportType::Feature, 0x84, std::nullopt, 0x57, report), -32768);

  // The 0xFF-written maximum makes PercentLoad unsigned: 200 reads as 200.
  std::vector<std::uint8_t> load = {0x02, 200};
  EXPECT_EQ(get_usage_value(tlc, ReportType::Feature, 0x84, std::nullopt, 0x35, load), 200);

  struct Refused {
    std::uint16_t usage;
    std::int64_t value;
  };
  // One step past each end: 32768 and -32769 for the signed 16-bit field, 256 and -1 for the
  // unsigned 8-bit one.
  for (auto [usage, value] : {Refused{0x57, 32768}, Refused{0x57, -32769}, Refused{0x58, 256}, Refused{0x58, -1}}) {
    const auto before = report;
    auto status = set_usage_value(tlc, ReportType::Feature, 0x84, std::nullopt, usage, value, report);
    ASSERT_FALSE(status) << value;
    EXPECT_THAT(status.error().render(), HasSubstr("does not fit"));
    // Range checks precede any write, so a refused value leaves the buffer untouched.
    EXPECT_EQ(report, before);
  }
}

TEST(HidReport, ReportsThatDoNotHoldTheField) {
  const TopLevelCollection apc = parse_first(fixture_descriptor("apc-back-ups-cs-500"));
  struct Case {
    std::string name;
    std::vector<std::uint8_t> report;
    std::string message;
  };
  // A five-byte report ends inside field 0x68. First byte 0x0d is report 13 in decimal and has no
  // such usage. An empty buffer is refused before the ID is read.
  const std::vector<Case> cases = {
      {"short report", bytes_of("0c 64 00 00 14"), "ends before the field"},
      {"another report id", bytes_of("0d 64 00 00 14 0a"), "is not a value of report 13"},
      {"empty buffer", {}, "empty report buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = get_usage_value(apc, ReportType::Feature, 0x85, std::nullopt, 0x68, c.report);
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().render(), HasSubstr(c.message));
  }
  // A short report still yields the fields it holds.
  EXPECT_EQ(get_usage_value(apc, ReportType::Feature, 0x85, std::nullopt, 0x66, bytes_of("0c 64 00 00 14")), 100);

  // A status bit past the end is an error, not an "off" bit.
  const TopLevelCollection ups = parse_first(fixture_descriptor("vid5131-pid2007-ups"));
  // Dropping the last byte cuts off a status field, so the whole call fails.
  auto usages = get_usages(ups, ReportType::Input, 0x85, std::nullopt, bytes_of("0b 90 01 00 00 00"));
  ASSERT_FALSE(usages);
  EXPECT_THAT(usages.error().render(), HasSubstr("ends before the field"));
}

TEST(HidReport, ButtonRangesArraysAndValueArrays) {
  const TopLevelCollection tlc = parse_first(bytes_of(test::SYNTHETIC));
  // Report 5: status bits ACPresent, Discharging; range bits 0x61 and 0x64; padding bits all set.
  EXPECT_THAT(*get_usages(tlc, ReportType::Feature, std::nullopt, std::nullopt, bytes_of("05 f5 f9")),
              ElementsAre(Usage{0x85, 0xd0}, Usage{0x85, 0x45}, Usage{0x84, 0x61}, Usage{0x84, 0x64}));
  // Page 0x84 and collection 4 narrow the result to the range bits.
  EXPECT_THAT(*get_usages(tlc, ReportType::Feature, 0x84, 4, bytes_of("05 f5 f9")),
              ElementsAre(Usage{0x84, 0x61}, Usage{0x84, 0x64}));
  // Input 6: an array of two selectors, logical 1..6 over 0x85:0x40..0x45; 0 = none.
  EXPECT_THAT(*get_usages(tlc, ReportType::Input, 0x85, std::nullopt, bytes_of("06 03 00")),
              ElementsAre(Usage{0x85, 0x42}));
  // Each selector yields its own usage in field order: 6 gives 0x45 and 1 gives 0x40.
  EXPECT_THAT(*get_usages(tlc, ReportType::Input, 0x85, std::nullopt, bytes_of("06 06 01")),
              ElementsAre(Usage{0x85, 0x45}, Usage{0x85, 0x40}));
  // Both 7 and 9 fall outside the capability's positions, so neither selects a usage.
  EXPECT_THAT(*get_usages(tlc, ReportType::Input, 0x85, std::nullopt, bytes_of("06 07 09")), ElementsAre());

  // One usage over three fields: a value array.
  const TopLevelCollection arrays = parse_first(bytes_of("a1 01 85 01 09 30 75 08 95 03 26 ff 00 b1 02 c0"));
  const auto report = bytes_of("01 0a 0b 0c");
  // A single usage maps to field 0 only, while the array call returns all three fields.
  EXPECT_EQ(get_usage_value(arrays, ReportType::Feature, 0, std::nullopt, 0x30, report), 10);
  EXPECT_THAT(*get_usage_value_array(arrays, ReportType::Feature, 0, std::nullopt, 0x30, report),
              ElementsAre(10, 11, 12));
}

}  // namespace
}  // namespace pellmora_agent::usb_reader::hid
