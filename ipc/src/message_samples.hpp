// One message of every kind, with texts and numbers that stress the writer
// (escapes, non-ASCII, extremes). Shared by the codec tests, the fuzz seeds
// and the benchmark.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include <pellmora_ipc/message.hpp>

namespace pellmora_ipc::samples {

using namespace pellmora_ipc::message;

inline payload::DeviceState state(std::int64_t ts, std::uint32_t status_flags) {
  payload::DeviceState s;
  s.ts = ts;
  s.status_flags = status_flags;
  return s;
}

inline payload::DeviceState full_state() {
  payload::DeviceState s = state(1700000000, payload::flags::ON_BATTERY | payload::flags::DISCHARGING);
  s.load_pct = 37.5;
  s.battery_charge = 88;
  s.battery_runtime_s = 1260;
  s.battery_voltage = 13.6;
  s.input_voltage = 0.1;
  s.output_voltage = 229.99999999999997;
  s.input_frequency = 49.9;
  s.output_frequency = 1e300;
  s.temperature = -12.25;
  return s;
}

inline payload::SnapshotPayload two_devices() {
  payload::SnapshotPayload s;
  s.devices.push_back(payload::DeviceView{"usb:serial:3B1234X56789",
                                          "American Power Conversion",
                                          "Back-UPS ES 700G",
                                          "3B1234X56789",
                                          payload::SOURCE_USB,
                                          {"beeper_enable", "beeper_disable", "beeper_mute", "battery_test_quick"},
                                          full_state()});
  s.devices.push_back(payload::DeviceView{"snmp:sysname:rack-ups-2",
                                          "Eaton",
                                          std::nullopt,
                                          std::nullopt,
                                          payload::SOURCE_SNMP,
                                          {},
                                          state(1700000003, payload::flags::ON_MAINS)});
  return s;
}

inline payload::ServiceStatus status() {
  payload::ServiceStatus s;
  s.agent_version = "0.5.3";
  s.agent_id = "agt_01HZX3";
  s.enrolled = true;
  s.cloud_url = "https://cloud.example/\u00e9";
  s.cloud_reachable = false;
  s.last_ship_ts = std::numeric_limits<std::int64_t>::min();
  s.buffer_depth = std::numeric_limits<std::uint64_t>::max();
  s.source = "snmp";
  s.source_unavailable = "no \"answer\"\n\t\x01\x7f from 10.0.0.2";
  s.tick_interval_s = 30;
  s.branding = branding::Brand{"Acme \U0001F50B Power", "#5B8CFF"};
  s.shutdown = shutdown::ShutdownStatus{true, "usb:serial:3B1234X56789"};
  return s;
}

inline shutdown::ShutdownNotice notice() {
  return shutdown::ShutdownNotice{std::numeric_limits<std::uint64_t>::max(),
                                  shutdown::ShutdownPhase::Deferred,
                                  shutdown::ShutdownCause::TimeCap,
                                  "mock-onbattery",
                                  -5,
                                  false};
}

inline config::SnmpTargetPatch target_patch() {
  config::SnmpTargetPatch t;
  t.from = 0;
  t.host = "10.0.0.2";
  t.port = 65535;
  t.version = config::SnmpVersionChoice::V3;
  t.name = "Rack \u2028 2";
  t.community = config::SecretPatch::keep();
  config::SnmpV3Patch v3;
  v3.user = "monitor";
  v3.security_level = config::SecurityLevel::AuthPriv;
  v3.auth_proto = config::AuthProto::Sha256;
  v3.auth_key = config::SecretPatch::set("auth-secret");
  v3.priv_proto = config::PrivProto::Aes;
  v3.priv_key = config::SecretPatch::clear();
  t.v3 = v3;
  return t;
}

inline config::ConfigPatch config_patch() {
  config::ConfigPatch p;
  p.based_on = "0123456789abcdef";
  p.source = config::SourceChoice::Snmp;
  config::SnmpTargetPatch plain;
  plain.host = "ups.local";
  plain.port = 161;
  plain.community = config::SecretPatch::set("public-secret");
  p.snmp_targets = std::vector<config::SnmpTargetPatch>{target_patch(), plain};
  p.shutdown = config::ShutdownPatch{true, "usb:serial:1", 10, 60};
  return p;
}

inline config::ConfigView config_view() {
  config::ConfigView v;
  v.based_on = "fedcba9876543210";
  v.source = config::SourceChoice::Unconfigured;
  config::SnmpTargetView t;
  t.host = "10.0.0.2";
  t.port = 161;
  t.version = config::SnmpVersionChoice::V3;
  t.community_set = true;
  t.v3 = config::SnmpV3View{"monitor", config::SecurityLevel::AuthNoPriv, config::AuthProto::Md5, true, std::nullopt,
                            false};
  v.snmp_targets.push_back(t);
  v.shutdown = config::ShutdownView{true, std::nullopt, 4294967295u, 0};
  return v;
}

inline std::vector<Request> every_request() {
  return {
      Request{Request::Subscribe{}},
      Request{Request::GetSnapshot{}},
      Request{Request::GetServiceStatus{}},
      Request{Request::GetConfigRaw{}},
      Request{Request::SendCommand{"usb:serial:3B1234X56789", 255}},
      Request{Request::Enroll{"UPS1ABCDEFGHIJ"}},
      Request{Request::GetConfigView{}},
      Request{Request::SetConfig{config_patch()}},
      Request{Request::SetConfig{config::ConfigPatch{"0000000000000000", std::nullopt, std::nullopt, std::nullopt}}},
      Request{Request::TestSnmpTarget{target_patch(), "0123456789abcdef"}},
      Request{Request::ShutdownDefer{0}},
      Request{Request::ShutdownIgnore{std::numeric_limits<std::uint64_t>::max()}},
      Request{Request::GetShutdownNotice{}},
  };
}

inline std::vector<Response> every_response() {
  return {
      Response{Response::Ok{}},
      Response{Response::OkWithWarning{"Saved; the service restarts its \"source\"."}},
      Response{two_devices()},
      Response{payload::SnapshotPayload{}},
      Response{status()},
      Response{payload::ServiceStatus{}},
      Response{Response::ConfigRaw{R"({"snmp":{"targets":[{"community":"[redacted]"}]}})"}},
      Response{config_view()},
      Response{config::SnmpProbeResult{config::ProbeOutcome::Reachable, "APC", "", std::nullopt}},
      Response{Response::ShutdownNotice{notice()}},
      Response{Response::ShutdownNotice{std::nullopt}},
      Response{Response::Denied{DenyReason::NotPrivileged}},
      Response{Response::Denied{DenyReason::Malformed}},
      Response{Response::Error{""}},
  };
}

inline std::vector<payload::Push> every_push() {
  return {
      payload::Push{payload::Push::Sample{"usb:serial:3B1234X56789", full_state()}},
      payload::Push{payload::Push::Event{"snmp:host:10.0.0.2:161", 255, 0, -1}},
      payload::Push{status()},
      payload::Push{notice()},
  };
}

inline std::vector<ClientMessage> every_client_message() {
  std::vector<ClientMessage> out{ClientMessage{ClientMessage::Hello{PROTOCOL_VERSION}},
                                 ClientMessage{ClientMessage::Hello{std::numeric_limits<std::uint32_t>::max()}}};
  std::uint64_t id = 1;
  for (auto& r : every_request()) out.push_back(ClientMessage{ClientMessage::Request{id++, std::move(r)}});
  out.push_back(ClientMessage{ClientMessage::Request{std::numeric_limits<std::uint64_t>::max(), Request{}}});
  return out;
}

inline std::vector<ServerMessage> every_server_message() {
  std::vector<ServerMessage> out{ServerMessage{ServerMessage::Welcome{PROTOCOL_VERSION, "0.5.3", true}}};
  std::uint64_t id = 0;
  for (auto& r : every_response()) out.push_back(ServerMessage{ServerMessage::Response{id++, std::move(r)}});
  for (auto& p : every_push()) out.push_back(ServerMessage{ServerMessage::Push{std::move(p)}});
  return out;
}

}  // namespace pellmora_ipc::samples
