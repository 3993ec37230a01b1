#include "snmp_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include <pellmora/log.hpp>
#include <pellmora/testing/fake_clock.hpp>
#include <pellmora/testing/run.hpp>
#include <pellmora_agent/source/status_flags.hpp>
#include <snmp/testing/responder.hpp>
#include <snmp/testing/snmpd.hpp>
#include "test_support.hpp"

namespace pellmora_agent::snmp_source {
namespace {

using namespace std::chrono_literals;
using pellmora::testing::run;
using snmp::testing::start_snmpd;
using snmp_source::testing::target_of;
using snmp_source::testing::v2c;
using source::Snapshot;
namespace flags = pellmora_agent::status_flags;

constexpr auto TIMEOUT = 150ms;  // per attempt; the agents are on loopback

// Names the tests invent resolve to the addresses they are given; everything
// else (literals included) goes to the system resolver.
class MapResolver final : public HostResolver {
 public:
  std::map<std::string, snmp::SocketAddress> names;
  pellmora::Result<std::vector<snmp::SocketAddress>> resolve(const std::string& host,
                                                             std::uint16_t port) const override {
    if (const auto it = names.find(host); it != names.end()) return std::vector{it->second};
    if (host.ends_with(".invalid")) return pellmora::fail("no such host");
    return snmp::resolve(host, port);
  }
};

// The recorded walk with some rows replaced or added and some removed.
std::string edited_walk(const std::map<std::string, std::string>& rows, const std::vector<std::string>& drop = {}) {
  std::ifstream in(snmp::testing::apc_recording());
  std::map<std::string, std::string> all;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    const auto bar = line.find('|');
    all[line.substr(0, bar)] = line.substr(bar + 1);
  }
  for (const auto& [name, rest] : rows) all[name] = rest;
  for (const auto& name : drop) all.erase(name);
  std::string text;
  for (const auto& [name, rest] : all) text += name + "|" + rest + "\n";
  return text;
}

struct Harness {
  pellmora::testing::FakeClock clock;
  std::shared_ptr<MapResolver> resolver = std::make_shared<MapResolver>();
  std::shared_ptr<pellmora::log::MemorySink> log = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink scoped{log};

  std::shared_ptr<SnmpSource> source(std::vector<config::SnmpTarget> targets, unsigned retries = 0,
                                     std::chrono::milliseconds timeout = TIMEOUT) {
    config::SnmpConfig config;
    config.targets = std::move(targets);
    return SnmpSource::with_params(config, timeout, retries, SourceEnv{clock.clock(), resolver});
  }
};

std::vector<std::string> uids(const std::vector<model::DeviceDecl>& decls) {
  std::vector<std::string> out;
  for (const auto& d : decls) out.push_back(d.device_uid);
  return out;
}

// ---------------------------------------------------------------- uid rules

TEST(SnmpDecl, TheUidComesFromARealSysNameElseTheObjectIdElseHostAndPort) {
  const ResolvedTarget target{"10.0.0.5", "public", {"10.0.0.5", 161}, 161};
  const std::string OID = "1.3.6.1.4.1.318.1.3.27";
  struct Case {
    std::optional<std::string> sysname;
    std::optional<std::string> sysoid;
    std::string uid;
    std::uint8_t method;
    std::optional<std::string> stored_sysname;
  };
  const Case cases[] = {
      {"  rack-ups-1 ", OID, "snmp:sysname:rack-ups-1", model::IDENTITY_SNMP_SYSNAME, "rack-ups-1"},
      {"ab", std::nullopt, "snmp:sysname:ab", model::IDENTITY_SNMP_SYSNAME, "ab"},
      {"Ünïcode UPS", std::nullopt, "snmp:sysname:Ünïcode UPS", model::IDENTITY_SNMP_SYSNAME, "Ünïcode UPS"},
      // Placeholders, single characters and runs of one character are no names.
      {"N/A", OID, "snmp:sysoid:1.3.6.1.4.1.318.1.3.27@10.0.0.5", model::IDENTITY_SNMP_SYSOID, "N/A"},
      {"None", OID, "snmp:sysoid:1.3.6.1.4.1.318.1.3.27@10.0.0.5", model::IDENTITY_SNMP_SYSOID, "None"},
      {"NULL", OID, "snmp:sysoid:1.3.6.1.4.1.318.1.3.27@10.0.0.5", model::IDENTITY_SNMP_SYSOID, "NULL"},
      {"Unknown", OID, "snmp:sysoid:1.3.6.1.4.1.318.1.3.27@10.0.0.5", model::IDENTITY_SNMP_SYSOID, "Unknown"},
      {"x", OID, "snmp:sysoid:1.3.6.1.4.1.318.1.3.27@10.0.0.5", model::IDENTITY_SNMP_SYSOID, "x"},
      {"xx", OID, "snmp:sysoid:1.3.6.1.4.1.318.1.3.27@10.0.0.5", model::IDENTITY_SNMP_SYSOID, "xx"},
      {"----", OID, "snmp:sysoid:1.3.6.1.4.1.318.1.3.27@10.0.0.5", model::IDENTITY_SNMP_SYSOID, "----"},
      {"ÄÄÄ", OID, "snmp:sysoid:1.3.6.1.4.1.318.1.3.27@10.0.0.5", model::IDENTITY_SNMP_SYSOID, "ÄÄÄ"},
      {"", OID, "snmp:sysoid:1.3.6.1.4.1.318.1.3.27@10.0.0.5", model::IDENTITY_SNMP_SYSOID, std::nullopt},
      {"   ", std::nullopt, "snmp:host:10.0.0.5:161", model::IDENTITY_SNMP_HOST, std::nullopt},
      {std::nullopt, "", "snmp:host:10.0.0.5:161", model::IDENTITY_SNMP_HOST, std::nullopt},
      {std::nullopt, std::nullopt, "snmp:host:10.0.0.5:161", model::IDENTITY_SNMP_HOST, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sysname.value_or("<none>"));
    const auto d = SnmpSource::decl(target, "APC", "Smart-UPS", c.sysname, c.sysoid);
    EXPECT_EQ(d.device_uid, c.uid);
    EXPECT_EQ(d.identity_method, c.method);
    EXPECT_EQ(d.sysname, c.stored_sysname);
    EXPECT_EQ(d.source, model::SOURCE_SNMP);
    EXPECT_EQ(d.ip, "10.0.0.5");
  }
}

TEST(SnmpDecl, KeepsTheConfiguredNameAndLeavesEmptyTextsOut) {
  const ResolvedTarget target{"ups-a.lan", "public", {"192.0.2.9", 1161}, 1161};
  const auto d = SnmpSource::decl(target, "", "", std::nullopt, std::nullopt);
  model::DeviceDecl expected;
  expected.device_uid = "snmp:host:ups-a.lan:1161";
  expected.source = model::SOURCE_SNMP;
  expected.identity_method = model::IDENTITY_SNMP_HOST;
  expected.ip = "ups-a.lan";
  EXPECT_EQ(d, expected);
  EXPECT_EQ(SnmpSource::decl(target, "APC", std::nullopt, std::nullopt, "1.3.6.1.4.1.1").device_uid,
            "snmp:sysoid:1.3.6.1.4.1.1@ups-a.lan");
}

// ---------------------------------------------------------------- values and flags

snmp::OctetString octets(std::string_view s) { return snmp::OctetString{snmp::Bytes(s.begin(), s.end())}; }

TEST(SnmpValues, OnlyOctetStringsAreTextAndOnlyNumbersAreIntegers) {
  EXPECT_EQ(value_as_string(octets(" \tAPC Smart-UPS\u00A0\n")), "APC Smart-UPS");
  EXPECT_EQ(value_as_string(octets("   ")), "");
  EXPECT_EQ(value_as_string(octets("ok\xFF\xC3"
                                   "x")),
            "ok\uFFFD\uFFFDx");
  EXPECT_EQ(value_as_string(snmp::Integer{5}), std::nullopt);
  EXPECT_EQ(value_as_string(snmp::Opaque{snmp::Bytes{'a', 'b'}}), std::nullopt);
  EXPECT_EQ(value_as_string(oid("1.3.6")), std::nullopt);

  EXPECT_EQ(value_as_int(snmp::Integer{-5}), -5);
  EXPECT_EQ(value_as_int(snmp::Counter32{4000000000u}), 4000000000);
  EXPECT_EQ(value_as_int(snmp::Gauge32{22}), 22);
  EXPECT_EQ(value_as_int(snmp::TimeTicks{7}), 7);
  EXPECT_EQ(value_as_int(snmp::Counter64{1ull << 40}), 1ll << 40);
  EXPECT_EQ(value_as_int(octets("22")), std::nullopt);
  EXPECT_EQ(value_as_int(snmp::IpAddress{}), std::nullopt);
  EXPECT_EQ(value_as_int(snmp::Opaque{}), std::nullopt);
  EXPECT_EQ(value_as_int(oid("1.3.6")), std::nullopt);
}

TEST(SnmpValues, AlarmCodesAreTheWellKnownAlarmsOnly) {
  const std::vector<snmp::VarBind> rows = {
      {oid("1.3.6.1.2.1.33.1.6.2.1.2.1"), oid("1.3.6.1.2.1.33.1.6.3.2")},
      {oid("1.3.6.1.2.1.33.1.6.2.1.2.2"), oid("1.3.6.1.4.1.318.1.6.3.2")},   // a vendor alarm
      {oid("1.3.6.1.2.1.33.1.6.2.1.2.3"), oid("1.3.6.1.2.1.33.1.6.3.8.1")},  // one arc too many
      {oid("1.3.6.1.2.1.33.1.6.2.1.2.4"), oid("1.3.6.1.2.1.33.1.6.3")},      // the group itself
      {oid("1.3.6.1.2.1.33.1.6.2.1.2.5"), snmp::Integer{3}},
      {oid("1.3.6.1.2.1.33.1.6.2.1.2.6"), oid("1.3.6.1.2.1.33.1.6.3.24")},
  };
  EXPECT_EQ(alarm_codes(rows), (std::vector<std::uint32_t>{2, 24}));
}

TEST(SnmpValues, StatusFlagsFollowOutputSourceBatteryStatusAndAlarms) {
  struct Case {
    std::optional<std::int64_t> output;
    std::optional<std::int64_t> battery;
    std::vector<std::uint32_t> alarms;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {3, std::nullopt, {2}, 0x22},  // on battery clears on mains
      {5, 4, {}, 0x226},
      {2, std::nullopt, {}, 0x100},
      {1, std::nullopt, {}, 0},
      {4, std::nullopt, {}, 0x80},
      {6, 2, {}, 0x1},
      {7, 3, {}, 0x5},
      {std::nullopt, std::nullopt, {1, 3, 4}, 0x20C},
      {3, std::nullopt, {5, 6, 7, 17, 18}, 0x201},
      {3, std::nullopt, {8, 9}, 0xC1},
      {3, std::nullopt, {10, 11, 12, 13, 14, 15, 16, 19, 24, 0}, 0x1},
      {std::nullopt, std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("output {} battery {} alarms {}", c.output.value_or(-1), c.battery.value_or(-1),
                             fmt::join(c.alarms, ",")));
    EXPECT_EQ(status_flags_from(c.output, c.battery, c.alarms), c.expected);
  }
}

// ---------------------------------------------------------------- construction

TEST(SnmpSourceConstruction, SkipsV3AndUnresolvedTargetsForGood) {
  Harness h;
  h.resolver->names["ups-a.lan"] = {"192.0.2.10", 1161};
  auto v3 = v2c("10.0.0.9", 161);
  v3.version = config::SnmpVersion::V3;
  const auto source =
      h.source({v3, v2c("gone.invalid", 161), v2c("ups-a.lan", 1161, std::nullopt), v2c("10.0.0.5", 161, "c2")});

  const std::vector<ResolvedTarget> expected = {{"ups-a.lan", "public", {"192.0.2.10", 1161}, 1161},
                                                {"10.0.0.5", "c2", {"10.0.0.5", 161}, 161}};
  EXPECT_EQ(source->targets(), expected);
  const auto records = h.log->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, pellmora::log::Level::Warn);
  EXPECT_EQ(records[0].message, "skipping SNMPv3 target: only SNMP v2c polling is implemented");
  EXPECT_EQ(records[0].field("host"), "10.0.0.9");
  EXPECT_EQ(records[1].message, "could not resolve SNMP target; skipping");
  EXPECT_EQ(records[1].field("host"), "gone.invalid");
  EXPECT_EQ(source->command_executor(), nullptr);
  EXPECT_EQ(source->unavailable(), std::nullopt);

  // A name that resolves later still stays out: resolution happens once.
  h.resolver->names["gone.invalid"] = {"192.0.2.11", 161};
  EXPECT_EQ(source->targets().size(), 2u);
}

TEST(SnmpSourceConstruction, NoUsableTargetLogsOnceAndYieldsNothing) {
  Harness h;
  auto v3 = v2c("10.0.0.9", 161);
  v3.version = config::SnmpVersion::V3;
  const auto source = h.source({v3, v2c("gone.invalid", 161)});
  EXPECT_EQ(h.log->count("source=snmp but no usable SNMP targets remain after resolution (all unresolved or "
                         "v3-only); the agent will ship no SNMP telemetry"),
            1u);
  EXPECT_TRUE(run(source->devices()).empty());
  EXPECT_EQ(run(source->snapshot("snmp:host:10.0.0.9:161")), std::nullopt);
  EXPECT_EQ(run(source->snapshot("snmp:host:gone.invalid:161")), std::nullopt);
}

// ---------------------------------------------------------------- a real agent

TEST(SnmpSource, IdentifiesARealAgentAndReadsTheRecordedWalk) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  Harness h;
  const auto source = h.source({target_of(*agent)});

  // Nothing is known before the first identification.
  EXPECT_EQ(run(source->snapshot("snmp:sysname:APC Smart-UPS 5000")), std::nullopt);

  const auto devices = run(source->devices());
  ASSERT_EQ(devices.size(), 1u);
  model::DeviceDecl expected;
  expected.device_uid = "snmp:sysname:APC Smart-UPS 5000";
  expected.source = model::SOURCE_SNMP;
  expected.identity_method = model::IDENTITY_SNMP_SYSNAME;
  expected.vendor = "APC";
  expected.model = "Smart-UPS 5000";
  expected.ip = "127.0.0.1";
  expected.sysname = "APC Smart-UPS 5000";
  EXPECT_EQ(devices[0], expected);

  const auto reading = run(source->snapshot(expected.device_uid));
  ASSERT_TRUE(reading);
  Snapshot s;
  s.status_flags = flags::OUTPUT_OFF;  // the card reports upsOutputSource none(2)
  s.load_pct = 22;
  s.battery_charge = 100;
  s.battery_runtime_s = 1800;
  s.battery_voltage = 54.8;
  s.temperature = 19;
  s.input_voltage = 221;
  s.input_frequency = 50.0;
  s.output_voltage = 223;
  s.output_frequency = 50.0;
  EXPECT_EQ(*reading, s);
  EXPECT_EQ(run(source->snapshot("snmp:sysname:another")), std::nullopt);
}

// The SNMP source carries out no UPS command, and the stand-in that answers
// for it turns away a uid that is not one of its UPSes before anything else.
TEST(SnmpSource, TheStandInForItsCommandsTurnsAwayOtherUpses) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  Harness h;
  const auto source = h.source({target_of(*agent)});
  source::NoDeviceCommands stand_in(source);
  EXPECT_TRUE(run(stand_in.accepts_device("snmp:sysname:APC Smart-UPS 5000")));
  for (const char* uid : {"no-such-ups", "snmp:sysname:another", "snmp:sysname:APC Smart-UPS 5000 ", ""}) {
    const auto refused = run(stand_in.accepts_device(uid));
    ASSERT_FALSE(refused) << uid;
    EXPECT_EQ(refused.error().render(), "unknown device") << uid;
  }
  const auto executed = run(stand_in.execute("beeper.mute"));
  ASSERT_FALSE(executed);
  EXPECT_EQ(executed.error().render(), "this source does not execute 'beeper.mute'");
}

TEST(SnmpSource, FallsBackToTheObjectIdAndToSysDescrForTheModel) {
  snmp::testing::SnmpdConfig config;
  config.sys_name = "N/A";
  auto agent = start_snmpd(config);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->set_object("1.3.6.1.2.1.33.1.1.2.0", "4", "  "));
  Harness h;
  h.resolver->names["ups-a.lan"] = agent->address();
  auto target = target_of(*agent);
  target.host = "ups-a.lan";
  const auto source = h.source({target});

  const auto devices = run(source->devices());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_uid, "snmp:sysoid:1.3.6.1.4.1.318.1.3.2.7@ups-a.lan");
  EXPECT_EQ(devices[0].identity_method, model::IDENTITY_SNMP_SYSOID);
  EXPECT_EQ(devices[0].model, "APC Web/SNMP Management Card (MB:v4.0.1 PF:v5.1.7 MN:AP9630)");
  EXPECT_EQ(devices[0].ip, "ups-a.lan");
  EXPECT_EQ(devices[0].sysname, "N/A");
}

TEST(SnmpSource, FollowsTheUpsToBatteryAndBackWhileItPolls) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  Harness h;
  const auto source = h.source({target_of(*agent)});
  const auto uid = run(source->devices()).at(0).device_uid;
  const std::string ON_BATTERY_ALARM = "1.3.6.1.2.1.33.1.6.2.1.2.1";
  const std::string LOW_BATTERY_ALARM = "1.3.6.1.2.1.33.1.6.2.1.2.2";

  struct Step {
    const char* what;
    std::map<std::string, std::string> rows;
    std::vector<std::string> drop;
    std::uint32_t flags;
    std::optional<std::uint32_t> runtime;
  };
  const Step steps[] = {
      {"on mains", {{"1.3.6.1.2.1.33.1.4.1.0", "2|3"}}, {}, flags::ON_MAINS, 1800},
      {"on battery",
       {{"1.3.6.1.2.1.33.1.4.1.0", "2|5"},
        {"1.3.6.1.2.1.33.1.2.3.0", "2|12"},
        {ON_BATTERY_ALARM, "6|1.3.6.1.2.1.33.1.6.3.2"}},
       {},
       flags::ON_BATTERY | flags::DISCHARGING,
       720},
      {"battery low",
       {{"1.3.6.1.2.1.33.1.4.1.0", "2|5"},
        {"1.3.6.1.2.1.33.1.2.1.0", "2|3"},
        {"1.3.6.1.2.1.33.1.2.3.0", "2|-1"},
        {ON_BATTERY_ALARM, "6|1.3.6.1.2.1.33.1.6.3.2"},
        {LOW_BATTERY_ALARM, "6|1.3.6.1.2.1.33.1.6.3.3"}},
       {},
       flags::ON_BATTERY | flags::DISCHARGING | flags::LOW_BATTERY,
       0},
      {"back on mains", {{"1.3.6.1.2.1.33.1.4.1.0", "2|3"}}, {}, flags::ON_MAINS, 1800},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(agent->write_walk(edited_walk(step.rows, step.drop)));
    const auto reading = run(source->snapshot(uid));
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->status_flags, step.flags);
    EXPECT_EQ(reading->battery_runtime_s, step.runtime);
  }
}

TEST(SnmpSource, ConvertsEdgeValuesAndLeavesOtherKindsOut) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->write_walk(edited_walk(
      {
          {"1.3.6.1.2.1.33.1.2.7.0", "2|-5"},           // temperature below zero
          {"1.3.6.1.2.1.33.1.2.5.0", "66|545"},         // Gauge32 battery voltage
          {"1.3.6.1.2.1.33.1.3.3.1.2.1", "2|499"},      // 49.9 Hz
          {"1.3.6.1.2.1.33.1.4.4.1.5.1", "4|22"},       // load as text: not a reading
          {"1.3.6.1.2.1.33.1.4.2.0", "6|1.3.6.1.4.1"},  // frequency as an identifier: not a reading
      },
      {"1.3.6.1.2.1.33.1.2.4.0"})));  // no charge at all
  Harness h;
  const auto source = h.source({target_of(*agent)});
  const auto uid = run(source->devices()).at(0).device_uid;
  const auto reading = run(source->snapshot(uid));
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->temperature, -5.0);
  EXPECT_EQ(reading->battery_voltage, 54.5);
  EXPECT_EQ(reading->input_frequency, 49.9);
  EXPECT_EQ(reading->load_pct, std::nullopt);
  EXPECT_EQ(reading->output_frequency, std::nullopt);
  EXPECT_EQ(reading->battery_charge, std::nullopt);
  EXPECT_EQ(reading->input_voltage, 221.0);
}

TEST(SnmpSource, AnAgentWithoutTheUpsMibGivesAnEmptyReading) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  Harness h;
  const auto source = h.source({target_of(*agent)});
  const auto uid = run(source->devices()).at(0).device_uid;
  ASSERT_TRUE(agent->write_walk(""));
  EXPECT_EQ(run(source->snapshot(uid)), Snapshot{});
}

TEST(SnmpSource, AStoppedAgentKeepsItsLastDeclarationAndGivesNoReading) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  Harness h;
  const auto source = h.source({target_of(*agent)});
  const std::string host_uid = fmt::format("snmp:host:127.0.0.1:{}", agent->address().port);

  // Silent at the first identification: declared by host and port.
  agent->pause();
  auto devices = run(source->devices());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_uid, host_uid);
  EXPECT_EQ(devices[0].identity_method, model::IDENTITY_SNMP_HOST);
  EXPECT_EQ(devices[0].vendor, std::nullopt);
  EXPECT_EQ(run(source->snapshot(host_uid)), std::nullopt);

  // Answering again: the listing that asks it again does not wait for it, as
  // it did not answer its last try; the one after declares it by its name.
  agent->resume();
  h.clock.advance(SnmpSource::TTL);
  EXPECT_EQ(uids(run(source->devices())), std::vector<std::string>{host_uid});
  EXPECT_EQ(uids(run(source->devices())), std::vector<std::string>{"snmp:sysname:APC Smart-UPS 5000"});
  EXPECT_EQ(run(source->snapshot(host_uid)), std::nullopt);

  // Silent again: it keeps that declaration, and reads give nothing.
  agent->pause();
  h.clock.advance(SnmpSource::TTL);
  devices = run(source->devices());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_uid, "snmp:sysname:APC Smart-UPS 5000");
  EXPECT_EQ(devices[0].vendor, "APC");
  EXPECT_EQ(run(source->snapshot("snmp:sysname:APC Smart-UPS 5000")), std::nullopt);
  agent->resume();
}

TEST(SnmpSource, AWrongCommunityOrAClosedPortIsAnUnansweredTarget) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  asio::io_context io;
  asio::ip::udp::socket closed(io, {asio::ip::address_v4::loopback(), 0});
  const auto closed_port = closed.local_endpoint().port();
  closed.close();

  Harness h;
  const auto source =
      h.source({target_of(*agent), v2c("127.0.0.1", agent->address().port, "wrong"), v2c("127.0.0.1", closed_port)});
  const auto devices = run(source->devices());
  // The good target answers; the other two fall back to host and port.
  EXPECT_EQ(uids(devices), (std::vector<std::string>{"snmp:sysname:APC Smart-UPS 5000",
                                                     fmt::format("snmp:host:127.0.0.1:{}", agent->address().port),
                                                     fmt::format("snmp:host:127.0.0.1:{}", closed_port)}));
  EXPECT_EQ(run(source->snapshot(devices[1].device_uid)), std::nullopt);
  EXPECT_EQ(run(source->snapshot(devices[2].device_uid)), std::nullopt);
  EXPECT_TRUE(run(source->snapshot(devices[0].device_uid)));
}

TEST(SnmpSource, IdentificationIsCachedForExactlyThreeHundredSeconds) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  Harness h;
  const auto source = h.source({target_of(*agent)});
  EXPECT_EQ(run(source->devices()).at(0).model, "Smart-UPS 5000");

  // The agent now reports another model; within the 300 seconds nobody asks.
  ASSERT_TRUE(agent->set_object("1.3.6.1.2.1.33.1.1.2.0", "4", "Smart-UPS X 3000"));
  h.clock.advance(SnmpSource::TTL - 1ms);
  EXPECT_EQ(run(source->devices()).at(0).model, "Smart-UPS 5000");
  // Even a silent agent is not noticed while the cache is fresh.
  agent->pause();
  EXPECT_EQ(run(source->devices()).at(0).model, "Smart-UPS 5000");
  agent->resume();

  h.clock.advance(1ms);
  EXPECT_EQ(run(source->devices()).at(0).model, "Smart-UPS X 3000");
  // The new identification starts a new 300 seconds.
  ASSERT_TRUE(agent->set_object("1.3.6.1.2.1.33.1.1.2.0", "4", "Smart-UPS 1500"));
  h.clock.advance(SnmpSource::TTL - 1ms);
  EXPECT_EQ(run(source->devices()).at(0).model, "Smart-UPS X 3000");
}

TEST(SnmpSource, TwoTargetsWithOneNameShareTheUidAndTheLaterIsRead) {
  auto first = start_snmpd();
  auto second = start_snmpd();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->set_object("1.3.6.1.2.1.33.1.4.1.0", "2", "3"));
  ASSERT_TRUE(second->set_object("1.3.6.1.2.1.33.1.4.1.0", "2", "5"));
  Harness h;
  const auto source = h.source({target_of(*first), target_of(*second)});
  const auto devices = run(source->devices());
  EXPECT_EQ(uids(devices), (std::vector<std::string>(2, "snmp:sysname:APC Smart-UPS 5000")));
  const auto reading = run(source->snapshot("snmp:sysname:APC Smart-UPS 5000"));
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->status_flags, flags::ON_BATTERY | flags::DISCHARGING);
}

TEST(SnmpSource, ServesSeveralTasksOnSeveralThreadsAtOnce) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  Harness h;
  const auto source = h.source({target_of(*agent), v2c("127.0.0.1", agent->address().port, "wrong")});
  const std::string uid = "snmp:sysname:APC Smart-UPS 5000";

  // Stale cache on every call: each devices() identifies while the others
  // read and replace the cache.
  asio::thread_pool pool(4);
  std::vector<std::future<std::vector<model::DeviceDecl>>> listed;
  std::vector<std::future<std::optional<Snapshot>>> read;
  for (int i = 0; i < 6; ++i) {
    h.clock.advance(SnmpSource::TTL);
    listed.push_back(asio::co_spawn(pool, source->devices(), asio::use_future));
    read.push_back(asio::co_spawn(pool, source->snapshot(uid), asio::use_future));
  }
  for (auto& f : listed) {
    const auto devices = f.get();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].device_uid, uid);
  }
  for (auto& f : read) {
    // A read that ran before the first identification finished knows no uid yet.
    if (const auto reading = f.get()) {
      EXPECT_EQ(reading->status_flags, flags::OUTPUT_OFF);
    }
  }
  EXPECT_TRUE(run(source->snapshot(uid)));
  pool.join();
}

// ---------------------------------------------------------------- a card that answers late

// A UDP port that takes requests and never answers, as a UPS card that is
// still booting; it counts what reaches it.
class SilentPort {
 public:
  explicit SilentPort(std::uint16_t port = 0) : socket_(io_, {asio::ip::address_v4::loopback(), port}) {
    socket_.non_blocking(true);
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  // The requests that came since the last call.
  std::size_t take_requests() {
    std::size_t count = 0;
    std::array<char, 2048> buffer{};
    asio::ip::udp::endpoint from;
    std::error_code ec;
    while (socket_.receive_from(asio::buffer(buffer), from, 0, ec) > 0 || !ec) ++count;
    return count;
  }
  void close() { socket_.close(); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

TEST(SnmpSourceLateCard, ACardThatAnswersLateIsNamedOnTheListingAfterItsTry) {
  Harness h;
  SilentPort card;
  const auto port = card.port();
  // Long enough that two listings started together always meet in one try.
  const auto source = h.source({v2c("127.0.0.1", port)}, 0, 1000ms);
  const std::string host_uid = fmt::format("snmp:host:127.0.0.1:{}", port);
  const std::string name_uid = "snmp:sysname:APC Smart-UPS 5000";

  // Still booting: the stand-in, tried again on every listing with one request.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(uids(run(source->devices())), std::vector<std::string>{host_uid});
    EXPECT_EQ(card.take_requests(), 1u) << "listing " << pass;
  }
  // A pass and a device sync that list at the same time share that one try.
  {
    asio::thread_pool pool(2);
    auto first = asio::co_spawn(pool, source->devices(), asio::use_future);
    auto second = asio::co_spawn(pool, source->devices(), asio::use_future);
    EXPECT_EQ(uids(first.get()), std::vector<std::string>{host_uid});
    EXPECT_EQ(uids(second.get()), std::vector<std::string>{host_uid});
    pool.join();
    EXPECT_EQ(card.take_requests(), 1u);
  }

  // The card's agent comes up on that port. The next listing asks it again
  // without waiting, as it did not answer its last try; the source names the
  // UPS the moment that try ends, and the next listing gives that name, with
  // no time passed on the source's clock.
  card.close();
  snmp::testing::SnmpdConfig late;
  late.port = port;
  auto agent = start_snmpd(late);
  ASSERT_TRUE(agent);
  auto names = source->names();
  ASSERT_TRUE(names);
  EXPECT_EQ(uids(names->borrow()), std::vector<std::string>{host_uid});
  EXPECT_EQ(uids(run(source->devices())), std::vector<std::string>{host_uid});
  ASSERT_TRUE(run(names->changed()));
  EXPECT_EQ(uids(names->borrow()), std::vector<std::string>{name_uid});
  const auto devices = run(source->devices());
  ASSERT_EQ(uids(devices), std::vector<std::string>{name_uid});
  EXPECT_EQ(devices[0].identity_method, model::IDENTITY_SNMP_SYSNAME);
  EXPECT_EQ(devices[0].vendor, "APC");
  EXPECT_TRUE(run(source->snapshot(name_uid)));
  EXPECT_EQ(run(source->snapshot(host_uid)), std::nullopt);

  // Identified now, it keeps that name for 300 seconds whatever the card does.
  agent->pause();
  h.clock.advance(SnmpSource::TTL - 1ms);
  EXPECT_EQ(uids(run(source->devices())), std::vector<std::string>{name_uid});
  agent->resume();
}

// The scripted card answers at once; a busy machine must not turn an answer
// into a time-out, which would leave the card unidentified.
constexpr auto SCRIPTED_TIMEOUT = 1000ms;

// A listing whose executor ends while its try is still under way (a mode
// torn down mid-pass) leaves no try behind that later listings would wait for.
TEST(SnmpSourceLateCard, ATryCutShortByItsExecutorHoldsUpNoLaterListing) {
  Harness h;
  SilentPort card;
  const auto source = h.source({v2c("127.0.0.1", card.port())}, 0, 1000ms);
  {
    asio::io_context io;
    asio::co_spawn(io, source->devices(), asio::detached);
    io.run_for(100ms);
  }
  asio::thread_pool pool(1);
  auto listing = asio::co_spawn(pool, source->devices(), asio::use_future);
  ASSERT_EQ(listing.wait_for(30s), std::future_status::ready) << "the listing waits for a try that ended unfinished";
  EXPECT_EQ(uids(listing.get()), std::vector<std::string>{fmt::format("snmp:host:127.0.0.1:{}", card.port())});
  pool.join();
}

// A scripted card: answers every identification object (each answer after
// `delay`), falls silent when told, and loses the first answer to one object
// when told.
struct ScriptedCard {
  std::atomic<bool> silent{false};
  std::shared_ptr<std::atomic<int>> lose_once = std::make_shared<std::atomic<int>>(-1);
  const std::chrono::milliseconds delay;
  std::unique_ptr<snmp::testing::Responder> responder;

  static std::vector<std::pair<std::string, snmp::Value>> objects() {
    return {{"1.3.6.1.2.1.1.2.0", oid("1.3.6.1.4.1.318.1.3.27")},
            {"1.3.6.1.2.1.33.1.1.1.0", octets("APC")},
            {"1.3.6.1.2.1.33.1.1.2.0", octets("Smart-UPS 1500")},
            {"1.3.6.1.2.1.1.5.0", octets("rack-ups-1")},
            {"1.3.6.1.2.1.1.1.0", octets("APC Web/SNMP Management Card")}};
  }

  explicit ScriptedCard(std::chrono::milliseconds answer_after = 0ms) : delay(answer_after) {
    auto behaviour = [this](const snmp::Message& request) -> std::vector<snmp::testing::Reply> {
      if (silent) return {};
      const auto asked = request.pdu.varbinds.at(0).name.to_string();
      const auto known = objects();
      auto replies = snmp::testing::answer(request, {{request.pdu.varbinds[0].name, snmp::NoSuchObject{}}});
      for (std::size_t i = 0; i < known.size(); ++i) {
        if (known[i].first != asked) continue;
        int expected = static_cast<int>(i);
        if (lose_once->compare_exchange_strong(expected, -1)) return {};
        replies = snmp::testing::answer(request, {{request.pdu.varbinds[0].name, known[i].second}});
      }
      for (auto& reply : replies) reply.delay = delay;
      return replies;
    };
    auto started = snmp::testing::Responder::start(std::move(behaviour));
    EXPECT_TRUE(started) << started.error().render();
    if (started) responder = std::move(*started);
  }
  config::SnmpTarget target() const { return v2c(responder->address().ip, responder->address().port); }
};

// An answer lost on the way leaves the target unidentified rather than
// declared under a poorer uid for 300 seconds; the next listing asks again.
TEST(SnmpSourceLateCard, AnIdentificationThatLosesAnAnswerIsTriedAgainOnTheNextListing) {
  for (std::size_t lost = 0; lost < 4; ++lost) {
    const auto object = ScriptedCard::objects()[lost].first;
    SCOPED_TRACE(object);
    ScriptedCard card;
    ASSERT_TRUE(card.responder);
    Harness h;
    const auto source = h.source({card.target()}, 0, SCRIPTED_TIMEOUT);
    const std::string host_uid = fmt::format("snmp:host:127.0.0.1:{}", card.responder->address().port);

    card.lose_once->store(static_cast<int>(lost));
    EXPECT_EQ(uids(run(source->devices())), std::vector<std::string>{host_uid});
    // A try that had no answer at all is not waited for by the next listing,
    // which asks again and gives the stand-in once more.
    if (lost == 0) {
      EXPECT_EQ(uids(run(source->devices())), std::vector<std::string>{host_uid});
    }
    const auto devices = run(source->devices());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device_uid, "snmp:sysname:rack-ups-1");
    EXPECT_EQ(devices[0].vendor, "APC");
    EXPECT_EQ(devices[0].model, "Smart-UPS 1500");
  }
}

// Once identified, a target that falls silent costs one try per 300 seconds,
// not one per listing, and keeps its name meanwhile.
TEST(SnmpSourceLateCard, AnIdentifiedCardThatFallsSilentIsAskedOncePerThreeHundredSeconds) {
  ScriptedCard card;
  ASSERT_TRUE(card.responder);
  Harness h;
  const auto source = h.source({card.target()}, 0, SCRIPTED_TIMEOUT);
  EXPECT_EQ(uids(run(source->devices())), std::vector<std::string>{"snmp:sysname:rack-ups-1"});

  card.silent = true;
  h.clock.advance(SnmpSource::TTL);
  auto seen = card.responder->requests_seen();
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(uids(run(source->devices())), std::vector<std::string>{"snmp:sysname:rack-ups-1"});
  }
  EXPECT_EQ(card.responder->requests_seen() - seen, 1u);

  h.clock.advance(SnmpSource::TTL);
  seen = card.responder->requests_seen();
  EXPECT_EQ(uids(run(source->devices())), std::vector<std::string>{"snmp:sysname:rack-ups-1"});
  EXPECT_EQ(card.responder->requests_seen() - seen, 1u);
}

// A card that does not answer (switched off, or behind a switch that lost
// its power) holds up no listing of the others: a listing gives its try one
// request's time-out (and a grace) for a first answer, counted from the
// try's first request, while a card that answers is waited for however
// slowly it answers (here 0.4 s an answer, 1.6 s for its identification).
// One try of the silent card takes ten seconds.
TEST(SnmpSourceLateCard, ASilentCardHoldsUpNoListing) {
  ScriptedCard fast;
  ScriptedCard slow(400ms);
  ASSERT_TRUE(fast.responder && slow.responder);
  SilentPort silent;
  Harness h;
  const auto source = h.source({fast.target(), slow.target(), v2c("127.0.0.1", silent.port())}, 9, 1000ms);
  const std::vector<std::string> expected = {"snmp:sysname:rack-ups-1", "snmp:sysname:rack-ups-1",
                                             fmt::format("snmp:host:127.0.0.1:{}", silent.port())};
  asio::io_context io;
  for (int listing = 0; listing < 2; ++listing) {
    SCOPED_TRACE(listing);
    const auto began = std::chrono::steady_clock::now();
    const auto devices = pellmora::testing::run_op(io, source->devices(), 60s);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(devices);
    EXPECT_EQ(uids(*devices), expected);
    EXPECT_LT(took, 5s) << "the listing waited for the silent card's try";
  }
}

// A card that did not answer its last try is not waited for at all: its next
// try goes on beside the listing. Its first try ends at once (nothing listens
// on its port); then its port swallows requests, and one try would take 30 s.
TEST(SnmpSourceLateCard, ACardSilentAtItsLastTryIsNotWaitedFor) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::udp::socket probe(io, {asio::ip::address_v4::loopback(), 0});
    port = probe.local_endpoint().port();
  }
  Harness h;
  const auto source = h.source({v2c("127.0.0.1", port)}, 0, 30000ms);
  const std::vector<std::string> stand_in = {fmt::format("snmp:host:127.0.0.1:{}", port)};
  EXPECT_EQ(uids(run(source->devices())), stand_in);

  SilentPort silent(port);
  asio::io_context io;
  const auto began = std::chrono::steady_clock::now();
  const auto devices = pellmora::testing::run_op(io, source->devices(), 60s);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(devices);
  EXPECT_EQ(uids(*devices), stand_in);
  EXPECT_LT(took, 15s) << "the listing waited for the try of a card that did not answer its last";
}

// A card silent since the start is shown and read under its host-and-port
// stand-in. When it answers again, the listing's new try goes on beside a
// reading under that stand-in (a pass reads the UPSes it knows at once), and
// the try names the card after four answers, long before the reading's
// thirteen: that reading is not answered under the stand-in the card has
// left, and the card is read under its name.
TEST(SnmpSourceLateCard, AReadingUnderAStandInTheCardLeavesMeanwhileIsNotAnswered) {
  ScriptedCard card(50ms);
  ASSERT_TRUE(card.responder);
  card.silent = true;
  Harness h;
  const auto source = h.source({card.target()}, 0, SCRIPTED_TIMEOUT);
  const std::string host_uid = fmt::format("snmp:host:127.0.0.1:{}", card.responder->address().port);
  const std::string name_uid = "snmp:sysname:rack-ups-1";
  auto names = source->names();
  ASSERT_TRUE(names);
  EXPECT_EQ(uids(names->borrow()), std::vector<std::string>{}) << "named before any try ended";
  EXPECT_EQ(uids(run(source->devices())), std::vector<std::string>{host_uid});
  EXPECT_EQ(uids(names->borrow()), std::vector<std::string>{host_uid});

  card.silent = false;
  asio::io_context io;
  auto reading = asio::co_spawn(io, source->snapshot(host_uid), asio::use_future);
  auto listing = asio::co_spawn(io, source->devices(), asio::use_future);
  io.run_for(60s);
  ASSERT_EQ(reading.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(listing.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(uids(listing.get()), std::vector<std::string>{host_uid}) << "the listing waited for the try";
  EXPECT_FALSE(reading.get().has_value()) << "read under the stand-in the card left meanwhile";
  EXPECT_EQ(uids(names->borrow()), std::vector<std::string>{name_uid});
  EXPECT_TRUE(run(source->snapshot(name_uid)));
  EXPECT_EQ(run(source->snapshot(host_uid)), std::nullopt);
}

}  // namespace
}  // namespace pellmora_agent::snmp_source
