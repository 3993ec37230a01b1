/*
 * Checks the JSON and text forms of the payload records: which keys are required, how empty and
 * optional values are written, what input is refused with what error text, and that written values
 * read back equal. read_text and write_text convert between text and records, and
 * expect_round_trip writes a value and reads it back. expect_reads pairs each named input with
 * expected error text, which is left empty for the inputs that are accepted.
 */
#include <pellmora_ipc/payload.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace pellmora_ipc::payload {
namespace {

using testing::read_text;
using testing::write_text;

// The nine optional readings as DeviceState::write emits them when empty, in its key order;
// expected texts splice this in after ts and status_flags.
const char* const NULL_READINGS =
    R"("load_pct":null,"battery_charge":null,"battery_runtime_s":null,"battery_voltage":null,)"
    R"("input_voltage":null,"output_voltage":null,"input_frequency":null,"output_frequency":null,"temperature":null)";

// A state with only the two required fields set and every reading empty.
DeviceState state_at(std::int64_t ts, std::uint32_t status_flags) {
  DeviceState s;
  s.ts = ts;
  s.status_flags = status_flags;
  return s;
}

// Fills every always-written field and sets a brand and a shutdown, but leaves all optional error
// and source keys empty, so it writes exactly twelve keys.
ServiceStatus sample_status() {
  ServiceStatus s;
  s.agent_version = "0.5.3";
  s.agent_id = "agt_01";
  s.enrolled = true;
  s.cloud_url = "https://cloud.example";
  s.cloud_reachable = true;
  s.last_ship_ts = 1700000000;
  s.buffer_depth = 3;
  s.source = "usb";
  s.tick_interval_s = 15;
  s.branding = branding::Brand{"Acme", "#102030"};
  s.shutdown = shutdown::ShutdownStatus{true, "usb:serial:1"};
  return s;
}

TEST(DeviceStateJson, OnlyRequiredKeysReadAndWriteBackInFull) {
  // The keys arrive out of order with a negative ts; the writer still puts ts first and writes
  // every absent reading as null.
  auto r = read_text<DeviceState>(R"({"status_flags":17,"ts":-3})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (state_at(-3, 17)));
  EXPECT_EQ(write_text(*r), std::string(R"({"ts":-3,"status_flags":17,)") + NULL_READINGS + "}");
}

TEST(DeviceStateJson, NonFiniteReadingsAreWrittenAsNullAndReadBackAsNone) {
  DeviceState s = state_at(1, 1);
  s.load_pct = std::numeric_limits<double>::quiet_NaN();
  s.battery_charge = std::numeric_limits<double>::infinity();
  s.temperature = -std::numeric_limits<double>::infinity();
  // NaN and both infinities read back as empty readings, leaving only the plain state.
  const auto back = read_text<DeviceState>(write_text(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (state_at(1, 1)));
}

TEST(DeviceStateJson, ReadingsKeepTheirValues) {
  DeviceState s = state_at(1700000000, flags::ON_BATTERY | flags::DISCHARGING);
  s.load_pct = 42;
  s.battery_charge = 99.5;
  // The runtime is the largest 32-bit value and 1e300 a large finite double, and both must
  // survive; the final check shows an integer in the text read as a double.
  s.battery_runtime_s = 4294967295u;
  s.input_voltage = 0.1;
  s.temperature = -12.25;
  s.output_frequency = 1e300;
  testing::expect_round_trip(s);
  EXPECT_EQ(read_text<DeviceState>(R"({"ts":0,"status_flags":0,"load_pct":42})")->load_pct, 42.0);
}

TEST(DeviceStateJson, RefusesBadInput) {
  // Duplicates are refused only for known keys, since the last row repeats an unknown key and
  // still reads; a whole ts written with an exponent is still refused.
  testing::expect_reads<DeviceState>({
      {"no status_flags", R"({"ts":1})", "missing key `status_flags`"},
      {"no ts", R"({"status_flags":1})", "missing key `ts`"},
      {"flags 2^32", R"({"ts":1,"status_flags":4294967296})", "out of range"},
      {"flags -1", R"({"ts":1,"status_flags":-1})", "negative"},
      {"runtime 1.5", R"({"ts":1,"status_flags":1,"battery_runtime_s":1.5})", "fraction"},
      {"reading as string", R"({"ts":1,"status_flags":1,"load_pct":"42"})", "invalid type: string"},
      {"reading twice", R"({"ts":1,"status_flags":1,"load_pct":1,"load_pct":2})", "duplicate key `load_pct`"},
      {"ts null", R"({"ts":null,"status_flags":1})", "null"},
      {"ts with exponent", R"({"ts":1e3,"status_flags":1})", "fraction or exponent"},
      {"unknown keys skipped", R"({"ts":1,"status_flags":1,"humidity":40,"humidity":41})", ""},
  });
}

TEST(DeviceViewJson, DefaultsAndRefusals) {
  // source is range-checked but not validated, capabilities may be absent but not null, and state
  // may be null but not incomplete.
  testing::expect_reads<DeviceView>({
      {"minimal", R"({"device_uid":"mock-online","source":1})", ""},
      {"source 7 passes unvalidated", R"({"device_uid":"u","source":7})", ""},
      {"null state", R"({"device_uid":"u","source":1,"state":null})", ""},
      {"null capabilities", R"({"device_uid":"u","source":1,"capabilities":null})", "invalid type: null"},
      {"capability not a string", R"({"device_uid":"u","source":1,"capabilities":[1]})", "invalid type: number"},
      {"no source", R"({"device_uid":"u"})", "missing key `source`"},
      {"source 256", R"({"device_uid":"u","source":256})", "out of range"},
      {"bad state", R"({"device_uid":"u","source":1,"state":{"ts":1}})", "missing key `status_flags`"},
  });
  const auto d = read_text<DeviceView>(R"({"device_uid":"u","source":7})").value();
  EXPECT_TRUE(d.capabilities.empty());
  EXPECT_EQ(d.source, 7);
  EXPECT_FALSE(d.state.has_value());
  // Absent strings and state are written as null and empty capabilities as [], so all seven keys
  // always appear.
  EXPECT_EQ(write_text(d),
            R"({"device_uid":"u","vendor":null,"model":null,"serial":null,"source":7,"capabilities":[],"state":null})");
}

TEST(SnapshotPayloadJson, RoundTripsDevicesInOrder) {
  SnapshotPayload s;
  s.devices.push_back(
      DeviceView{"usb:serial:1", "APC", "Back-UPS", "1", SOURCE_USB, {"beeper_enable", "beeper_mute"}, state_at(5, 1)});
  // The second device leaves every optional field empty, so the round trip covers both full and
  // bare views.
  s.devices.push_back(
      DeviceView{"snmp:host:10.0.0.2:161", std::nullopt, std::nullopt, std::nullopt, SOURCE_SNMP, {}, {}});
  testing::expect_round_trip(s);
  testing::expect_reads<SnapshotPayload>({
      {"empty list", R"({"devices":[]})", ""},
      {"no devices", R"({})", "missing key `devices`"},
      {"null devices", R"({"devices":null})", "null"},
      {"one bad device", R"({"devices":[{"device_uid":"u","source":1},{"device_uid":"v"}]})", "missing key `source`"},
  });
}

TEST(ServiceStatusJson, WritesTwelveKeysInOrder) {
  // source_unavailable is written as null when empty, and branding and shutdown as nested objects.
  EXPECT_EQ(
      write_text(sample_status()),
      R"({"agent_version":"0.5.3","agent_id":"agt_01","enrolled":true,"cloud_url":"https://cloud.example",)"
      R"("cloud_reachable":true,"last_ship_ts":1700000000,"buffer_depth":3,"source":"usb","source_unavailable":null,)"
      R"("tick_interval_s":15,"branding":{"product_name":"Acme","accent_color":"#102030"},)"
      R"("shutdown":{"enabled":true,"mains_device_id":"usb:serial:1"}})");
  testing::expect_round_trip(sample_status());
  // A default-constructed status must also round-trip.
  testing::expect_round_trip(ServiceStatus{});
}

// Only an agent running without its cloud link writes the thirteenth key.
TEST(ServiceStatusJson, ACloudErrorIsWrittenLastAndOnlyWhenSet) {
  ServiceStatus s = sample_status();
  s.cloud_error = "initializing shipper state: gone";
  const std::string text = write_text(s);
  // The optional key comes after shutdown, at the very end of the object.
  EXPECT_TRUE(text.ends_with(R"(,"cloud_error":"initializing shipper state: gone"})")) << text;
  testing::expect_round_trip(s);
}

// Beside an override, the agent says which source the file stores; a
// status from an agent that does not say reads as not knowing.
TEST(ServiceStatusJson, TheStoredSourceTravelsBesideTheOverride) {
  ServiceStatus s = sample_status();
  s.source_override = "UPS_SOURCE=unset";
  s.stored_source = "unset";
  const std::string text = write_text(s);
  EXPECT_TRUE(text.ends_with(R"(,"source_override":"UPS_SOURCE=unset","stored_source":"unset"})")) << text;
  testing::expect_round_trip(s);
  // With stored_source cleared it is left out of the written text, which must still read.
  s.stored_source.reset();
  const auto older = read_text<ServiceStatus>(write_text(s));
  ASSERT_TRUE(older.has_value()) << older.error().message();
  EXPECT_EQ(older->stored_source, std::nullopt);
}

TEST(ServiceStatusJson, DefaultsAndRefusals) {
  // Every required key except tick_interval_s; obj appends whatever a row adds.
  const std::string required =
      R"("agent_version":"0.5.3","enrolled":false,"cloud_url":"","cloud_reachable":false,"buffer_depth":0,"source":"unset")";
  auto obj = [&](std::string more) { return "{" + required + more + "}"; };
  testing::expect_reads<ServiceStatus>({
      {"required only", obj(R"(,"tick_interval_s":0)"), ""},
      {"null shutdown", obj(R"(,"tick_interval_s":0,"shutdown":null)"), ""},
      {"no tick interval", obj(""), "missing key `tick_interval_s`"},
      {"null branding", obj(R"(,"tick_interval_s":0,"branding":null)"), "invalid type: null"},
      {"branding with numeric accent", obj(R"(,"tick_interval_s":0,"branding":{"accent_color":1})"),
       "invalid type: number"},
      {"depth negative",
       R"({"agent_version":"x","enrolled":false,"cloud_url":"","cloud_reachable":false,"buffer_depth":-1,"source":"usb","tick_interval_s":0})",
       "negative"},
      {"last ship as float", obj(R"(,"tick_interval_s":0,"last_ship_ts":1.5)"), "fraction"},
      {"shutdown without enabled", obj(R"(,"tick_interval_s":0,"shutdown":{})"), "missing key `enabled`"},
  });
  // The largest unsigned 64-bit interval reads unchanged, and a status without branding or
  // shutdown gets the default brand and no shutdown.
  const auto s = read_text<ServiceStatus>(obj(R"(,"tick_interval_s":18446744073709551615)")).value();
  EXPECT_EQ(s.branding, branding::Brand{});
  EXPECT_FALSE(s.shutdown.has_value());
  EXPECT_EQ(s.tick_interval_s, std::numeric_limits<std::uint64_t>::max());
}

TEST(PushJson, TagFirstThenTheKindsKeys) {
  // Each kind writes its tag first, then its own keys; the notice's phase and cause appear as
  // numbers.
  const Push sample{Push::Sample{"mock-online", state_at(9, 1)}};
  EXPECT_EQ(write_text(sample),
            std::string(R"({"t":"sample","device_uid":"mock-online","state":{"ts":9,"status_flags":1,)") +
                NULL_READINGS + "}}");
  const Push event{Push::Event{"u", 2, 3, -4}};
  EXPECT_EQ(write_text(event), R"({"t":"event","device_uid":"u","event_type":2,"severity":3,"ts":-4})");
  const Push notice{
      shutdown::ShutdownNotice{1, shutdown::ShutdownPhase::Counting, shutdown::ShutdownCause::TimeCap, "u", 60, true}};
  EXPECT_EQ(write_text(notice),
            R"({"t":"shutdown","episode":1,"phase":1,"cause":2,"device_uid":"u","deadline_ts":60,"can_defer":true})");
  const Push status{sample_status()};
  // Only the start of the status text is checked here; its full form is covered by the
  // ServiceStatus tests.
  EXPECT_TRUE(write_text(status).starts_with(R"({"t":"service_status","agent_version":"0.5.3",)"));
  for (const auto& p : {sample, event, notice, status}) testing::expect_round_trip(p);
}

TEST(PushJson, RefusesBadInput) {
  // The first row puts the tag last and still reads, so the tag's position does not matter; the
  // notice row shows a kind's reader refusing a field after the tag was accepted.
  testing::expect_reads<Push>({
      {"tag last", R"({"device_uid":"u","event_type":255,"severity":0,"ts":-1,"t":"event"})", ""},
      {"sample with null state", R"({"t":"sample","device_uid":"u","state":null})", "null"},
      {"sample without state", R"({"t":"sample","device_uid":"u"})", "missing key `state`"},
      {"unknown tag", R"({"t":"alarm"})", "expected one of: sample, event, service_status, shutdown"},
      {"no tag", R"({"device_uid":"u"})", "missing key `t`"},
      {"tag twice", R"({"t":"event","t":"event","device_uid":"u","event_type":1,"severity":1,"ts":1})",
       "duplicate key `t`"},
      {"tag as index", R"({"t":1,"device_uid":"u","event_type":1,"severity":1,"ts":1})", "invalid type: number"},
      {"event type 300", R"({"t":"event","device_uid":"u","event_type":300,"severity":0,"ts":1})", "out of range"},
      {"not an object", R"(["event"])", "invalid type: array"},
      {"bad notice",
       R"({"t":"shutdown","episode":1,"phase":9,"cause":1,"device_uid":"u","deadline_ts":1,"can_defer":true})",
       "unknown ShutdownPhase: 9"},
  });
}

TEST(PushJson, UnknownTagErrorDoesNotEchoTheInput) {
  // The unknown tag's text must not be copied into the error message.
  auto r = read_text<Push>(R"({"t":"hunter2-secret"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos);
}

TEST(PayloadText, ShowsRecordsByName) {
  // Text forms name the record, quote strings, show absent optionals as none and give Health
  // values by name.
  EXPECT_EQ(to_string(Push{Push::Event{"u", 2, 3, -4}}),
            R"(Event { device_uid: "u", event_type: 2, severity: 3, ts: -4 })");
  EXPECT_EQ(
      to_string(DeviceView{"u", std::nullopt, "M", std::nullopt, 2, {"beeper_mute"}, std::nullopt}),
      R"(DeviceView { device_uid: "u", vendor: none, model: "M", serial: none, source: 2, capabilities: ["beeper_mute"], state: none })");
  EXPECT_EQ(to_string(Health::OnBattery), "OnBattery");
}

}  // namespace
}  // namespace pellmora_ipc::payload
