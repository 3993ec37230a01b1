#include <pellmora_agent/usb_reader/usage_map.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pellmora/log.hpp>

namespace pellmora_agent::usb_reader::mapping {
namespace {

using ::testing::ElementsAre;

constexpr std::uint16_t INPUT = 0x1A, OUTPUT = 0x1C, POWER_SUMMARY = 0x24, FLOW = 0x1E;

ValueCap cap(std::uint16_t page, std::uint16_t usage, std::uint16_t link_usage = 0x04) {
  return ValueCap{.logical_min = 0,
                  .logical_max = 255,
                  .usage_page = page,
                  .usage = usage,
                  .link_usage_page = 0x84,
                  .link_usage = link_usage};
}

TEST(UsageMap, ReaderErrorsKeepTheirCodesAndTexts) {
  const std::pair<ReaderError, std::string_view> table[] = {
      {ReaderError::NotFound, "no matching HID UPS found"},
      {ReaderError::OpenFailed, "device present but could not be opened"},
      {ReaderError::Io, "I/O error talking to the device"},
      {ReaderError::HidParse, "HID parse error"},
      {ReaderError::BadArgument, "bad argument"},
      {ReaderError::AlreadyOpen, "reader already open / re-open forbidden in-process"},
      {ReaderError::Stale, "stale data (comm lost); values are last-known"},
      {ReaderError::Unknown, "unknown reader error"},
  };
  for (std::size_t i = 0; i < std::size(table); ++i) {
    EXPECT_EQ(reader_error_code(table[i].first), i);
    EXPECT_EQ(reader_error_text(table[i].first), table[i].second);
  }
}

TEST(UsageMap, ScalingByPhysicalRangeAndExponent) {
  struct Case {
    std::int32_t lmin, lmax, pmin, pmax;
    std::int8_t exp;
    std::int32_t raw;
    double want;
  };
  const Case cases[] = {
      {0, 255, 0, 255, 0, 230, 230.0},    // equal ranges
      {0, 100, 0, 1000, 0, 50, 500.0},    // physical scaling
      {0, 100, 0, 0, 0, 50, 50.0},        // physical 0..0: no scaling
      {0, 0, 0, 100, 0, 7, 7.0},          // empty logical range: no scaling
      {0, 65535, 0, 0, -2, 5000, 50.0},   // exponent -2
      {0, 65535, 0, 0, -1, 2300, 230.0},  // exactly 230, not 230.00000000000003
      {0, 65535, 0, 0, 3, 2, 2000.0},
  };
  for (const Case& c : cases) {
    ValueCap v{.logical_min = c.lmin, .logical_max = c.lmax, .phys_min = c.pmin, .phys_max = c.pmax, .unit_exp = c.exp};
    EXPECT_EQ(scaled_value(v, c.raw), c.want) << c.raw << " at 10^" << int{c.exp};
  }
}

TEST(UsageMap, NetUnitExponent) {
  EXPECT_EQ(net_unit_exponent(7, 0x00F0D121), 0);  // volt
  EXPECT_EQ(net_unit_exponent(5, 0x00F0D121), -2);
  EXPECT_EQ(net_unit_exponent(7, 0x0000D121), 0);    // watt, volt-ampere
  EXPECT_EQ(net_unit_exponent(-2, 0x00010001), -2);  // kelvin
  EXPECT_EQ(net_unit_exponent(0, 0x00101001), 0);    // ampere-second
  EXPECT_EQ(net_unit_exponent(-1, 0x0000F001), -1);  // hertz
}

TEST(UsageMap, OutletWalkFollowsParentsAndStopsOnLoops) {
  const std::vector<LinkNode> nodes = {
      {.usage = 0x04, .usage_page = 0x84, .parent = 0},  // 0 UPS
      {.usage = 0x20, .usage_page = 0x84, .parent = 0},  // 1 Outlet
      {.usage = 0x1C, .usage_page = 0x84, .parent = 1},  // 2 Output inside the outlet
      {.usage = 0x1A, .usage_page = 0x84, .parent = 0},  // 3 Input
      {.usage = 0x1A, .usage_page = 0x84, .parent = 5},  // 4 loops 4 -> 5 -> 4
      {.usage = 0x1C, .usage_page = 0x84, .parent = 4},  // 5
  };
  const std::pair<std::uint16_t, bool> cases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {4, false}, {9, false}};
  for (const auto& [collection, want] : cases) EXPECT_EQ(is_in_outlet(nodes, collection), want) << collection;
}

TEST(UsageMap, MetricSlotsByUsageAndCollection) {
  struct Case {
    ValueCap cap;
    std::optional<double> ReaderMetrics::* slot;  // nullptr: no slot
  };
  ValueCap outlet = cap(0x84, 0x35);
  outlet.in_outlet = true;
  const Case cases[] = {
      {cap(0x84, 0x35), &ReaderMetrics::load_pct},
      {cap(0x85, 0x66), &ReaderMetrics::battery_charge},
      {cap(0x85, 0x68), &ReaderMetrics::battery_runtime_s},
      {cap(0x84, 0x30, INPUT), &ReaderMetrics::input_voltage},
      {cap(0x84, 0x30, OUTPUT), &ReaderMetrics::output_voltage},
      {cap(0x84, 0x30, POWER_SUMMARY), &ReaderMetrics::battery_voltage},
      {cap(0x84, 0x32, INPUT), &ReaderMetrics::input_frequency},
      {cap(0x84, 0x32, OUTPUT), &ReaderMetrics::output_frequency},
      {cap(0x84, 0x36), &ReaderMetrics::temperature},
      {cap(0x84, 0x30, FLOW), nullptr},
      {cap(0x84, 0x32, POWER_SUMMARY), nullptr},
      {cap(0x84, 0x40, INPUT), nullptr},
      {outlet, nullptr},
  };
  for (const Case& c : cases) {
    ReaderMetrics m;
    map_metrics({c.cap}, [](const ValueCap&) { return std::optional<std::int32_t>(42); }, m);
    ReaderMetrics want;
    if (c.slot) want.*(c.slot) = 42.0;
    EXPECT_EQ(m, want) << std::hex << c.cap.full_usage() << " in " << c.cap.link_usage;
  }
}

TEST(UsageMap, LaterCapWinsAndUnreadCapsLeaveSlotsAbsent) {
  const std::vector<ValueCap> caps = {cap(0x84, 0x35), cap(0x84, 0x35), cap(0x85, 0x66)};
  int call = 0;
  ReaderMetrics m;
  map_metrics(
      caps,
      [&](const ValueCap&) -> std::optional<std::int32_t> {
        ++call;
        if (call == 3) return std::nullopt;  // the charge cannot be read
        return call * 10;
      },
      m);
  EXPECT_EQ(m.load_pct, 20.0);
  EXPECT_EQ(m.battery_charge, std::nullopt);
  EXPECT_EQ(m.status, std::nullopt);
}

// A capacity counted in the UPS's own units is its share of the full charge;
// without a full charge it is already a percentage.
TEST(UsageMap, CapacityAsShareOfTheFullCharge) {
  struct Case {
    double capacity;
    std::optional<double> full;
    std::optional<double> want;
  };
  const Case cases[] = {
      {87.0, 100.0, 87.0}, {300.0, 400.0, 75.0},       {333.0, 400.0, 83.25},      {460.0, 400.0, 100.0},
      {-5.0, 400.0, 0.0},  {300.0, 0.0, std::nullopt}, {30.0, -4.0, std::nullopt}, {87.0, std::nullopt, 87.0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(capacity_percent(c.capacity, c.full), c.want) << c.capacity << " of " << c.full.value_or(-1);

  // The full charge may come after the charge and has a scale of its own.
  ValueCap full = cap(0x85, 0x67);
  full.phys_max = 2550;  // 0..255 logical is 0..2550
  const std::vector<ValueCap> caps = {cap(0x85, 0x66), full};
  ReaderMetrics m;
  map_metrics(caps, [](const ValueCap& c) { return std::optional<std::int32_t>(c.usage == 0x67 ? 40 : 100); }, m);
  EXPECT_EQ(m.battery_charge, 25.0);
  // A full charge that cannot be read leaves the charge as the device gives it.
  ReaderMetrics unread;
  map_metrics(
      caps, [](const ValueCap& c) { return c.usage == 0x67 ? std::nullopt : std::optional<std::int32_t>(100); },
      unread);
  EXPECT_EQ(unread.battery_charge, 100.0);
}

TEST(UsageMap, VariableNames) {
  ValueCap outlet = cap(0x84, 0x30, INPUT);
  outlet.in_outlet = true;
  const std::pair<ValueCap, std::optional<std::string_view>> cases[] = {
      {cap(0x84, 0x30, INPUT), "input.voltage"},
      {cap(0x84, 0x30, OUTPUT), "output.voltage"},
      {cap(0x84, 0x30, POWER_SUMMARY), "battery.voltage"},
      {cap(0x84, 0x32, INPUT), "input.frequency"},
      {cap(0x84, 0x32, OUTPUT), "output.frequency"},
      {cap(0x84, 0x33), "ups.power"},
      {cap(0x84, 0x34), "ups.realpower"},
      {cap(0x84, 0x35), "ups.load"},
      {cap(0x84, 0x36), "ups.temperature"},
      {cap(0x84, 0x40, INPUT), "input.voltage.nominal"},
      {cap(0x84, 0x40, OUTPUT), "output.voltage.nominal"},
      {cap(0x84, 0x40, POWER_SUMMARY), "battery.voltage.nominal"},
      {cap(0x84, 0x42), "output.frequency.nominal"},
      {cap(0x84, 0x43), "ups.power.nominal"},
      {cap(0x84, 0x44), "ups.realpower.nominal"},
      {cap(0x84, 0x53), "input.transfer.low"},
      {cap(0x84, 0x54), "input.transfer.high"},
      {cap(0x85, 0x29), "battery.charge.low"},
      {cap(0x85, 0x2A), "battery.runtime.low"},
      {cap(0x85, 0x66), "battery.charge"},
      {cap(0x85, 0x68), "battery.runtime"},
      {cap(0x84, 0x30, FLOW), std::nullopt},
      {cap(0x84, 0x40, 0x04), std::nullopt},
      {cap(0x85, 0x8c), std::nullopt},    // WarningCapacityLimit
      {cap(0xff86, 0x16), std::nullopt},  // vendor page
      {outlet, std::nullopt},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(cap_nut_name(c), want) << std::hex << c.full_usage();
}

TEST(UsageMap, UpsertKeepsFirstPositionWithLastValueAndLogsOnce) {
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink scoped(sink);
  std::vector<ReaderVar> vars;
  upsert_var(vars, {.name = "ups.load", .value = "10"});
  upsert_var(vars, {.name = "battery.charge", .value = "90"});
  upsert_var(vars, {.name = "ups.load", .value = "20"});
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(vars[0].name, "ups.load");
  EXPECT_EQ(vars[0].value, "20");
  EXPECT_EQ(sink->count("two HID caps map to the same variable; keeping the last"), 1u);
  EXPECT_EQ(sink->records().at(0).field("name"), "ups.load");
}

TEST(UsageMap, InstantCommandsInFixedOrder) {
  EXPECT_THAT(instcmds_for({0x84005A}), ElementsAre("beeper.mute", "beeper.enable"));
  EXPECT_THAT(instcmds_for({0x84005A, 0x840058}),
              ElementsAre("test.battery.start.quick", "test.battery.stop", "beeper.mute", "beeper.enable"));
  EXPECT_THAT(instcmds_for({0x840058}), ElementsAre("test.battery.start.quick", "test.battery.stop"));
  EXPECT_TRUE(instcmds_for({}).empty());
}

TEST(UsageMap, StatusBits) {
  struct Case {
    std::set<std::uint32_t> active;
    bool ac_read;
    std::uint32_t want;
  };
  const Case cases[] = {
      {{0x8500D0, 0x850044}, true, 0x21},
      {{0x850045, 0x850042}, true, 0x46},
      {{}, true, 0x2},
      {{0x8500D0, 0x85004B, 0x840065, 0x840069}, true, 0x1 | 0x10 | 0x400 | 0x2000},
      // ACPresent undeclared or unread: neither on mains nor on battery.
      {{}, false, 0x0},
      {{0x850045, 0x850042}, false, 0x44},
      {{0x8500D0}, false, 0x0},
      {{0x850099, 0x840001}, true, 0x2},  // other usages add nothing
  };
  for (const Case& c : cases) EXPECT_EQ(status_flags(c.active, c.ac_read), c.want) << c.want;
}

TEST(UsageMap, StatusCollectionsSkipOutletsAndRepeats) {
  const std::vector<ButtonEntry> buttons = {
      {0x85, 2, false}, {0x84, 2, false}, {0x85, 2, false}, {0x84, 5, true}, {0x85, 1, false}};
  EXPECT_THAT(status_collections(buttons),
              ElementsAre(StatusCollection{0x85, 2}, StatusCollection{0x84, 2}, StatusCollection{0x85, 1}));
}

TEST(UsageMap, DeviceIdsAsFourLowerCaseHexDigits) {
  const auto d = device_from(0x764, 0x501, "/dev/hidraw0", "S", "M", "P");
  EXPECT_EQ(d.vid, "0764");
  EXPECT_EQ(d.pid, "0501");
  EXPECT_EQ(d.path, "/dev/hidraw0");
  EXPECT_EQ(device_from(0xABCD, 0, "", "", "", "").vid, "abcd");
  EXPECT_EQ(device_from(0xABCD, 0, "", "", "", "").pid, "0000");
}

}  // namespace
}  // namespace pellmora_agent::usb_reader::mapping
