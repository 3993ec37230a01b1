#include <pellmora_agent/model/device_decl.hpp>

#include <limits>

#include <gtest/gtest.h>

namespace pellmora_agent::model {
namespace {

TEST(DeviceDeclJson, OnlyTheMandatoryFieldsAreWrittenWhenNothingElseIsKnown) {
  DeviceDecl decl{.device_uid = "usb:serial:ABC", .source = 1, .identity_method = 1};
  EXPECT_EQ(to_json(decl), R"({"device_uid":"usb:serial:ABC","source":1,"identity_method":1})");
}

TEST(DeviceDeclJson, EveryFieldInDeclaredOrderWithCapsSortedByName) {
  std::map<std::string, MetricCap> caps;
  // Inserted out of order: the written object must still list them ascending.
  caps["output.realpower"] = MetricCap{.rw = false, .type = "number"};
  caps["battery.protection"] = MetricCap{.rw = true, .type = "string", .enum_ = std::vector<std::string>{"yes", "no"}};
  caps["battery.charge.low"] = MetricCap{.rw = true, .type = "number", .min = 0.0, .max = 100.0};
  DeviceDecl decl{
      .device_uid = "snmp:host:10.0.0.5:161",
      .source = 2,
      .identity_method = 6,
      .vendor = "Acme \"Power\"",
      .model = "X/1000",
      .serial_raw = "S1",
      .vid_pid = "051d:0002",
      .port_path = "/dev/hidraw0",
      .ip = "10.0.0.5",
      .sysname = "ups-1",
      .capabilities = std::vector<std::string>{"beeper_enable", "beeper_mute"},
      .metric_caps = caps,
  };
  EXPECT_EQ(to_json(decl), R"({"device_uid":"snmp:host:10.0.0.5:161","source":2,"identity_method":6,)"
                           R"("vendor":"Acme \"Power\"","model":"X/1000","serial_raw":"S1","vid_pid":"051d:0002",)"
                           R"("port_path":"/dev/hidraw0","ip":"10.0.0.5","sysname":"ups-1",)"
                           R"("capabilities":["beeper_enable","beeper_mute"],)"
                           R"("metric_caps":{"battery.charge.low":{"rw":true,"type":"number","min":0.0,"max":100.0},)"
                           R"("battery.protection":{"rw":true,"type":"string","enum":["yes","no"]},)"
                           R"("output.realpower":{"rw":false,"type":"number"}}})");
}

TEST(DeviceDeclJson, EmptyListsAndMapsArePresentNotLeftOut) {
  // A device that supports no command says so with an empty list, which is not
  // the same as a source that never looked.
  DeviceDecl decl{.device_uid = "u",
                  .source = 1,
                  .identity_method = 2,
                  .capabilities = std::vector<std::string>{},
                  .metric_caps = std::map<std::string, MetricCap>{}};
  EXPECT_EQ(to_json(decl), R"({"device_uid":"u","source":1,"identity_method":2,"capabilities":[],"metric_caps":{}})");
}

TEST(MetricCapJson, NonFiniteBoundsAreWrittenAsNull) {
  MetricCap cap{.rw = true,
                .type = "number",
                .min = -std::numeric_limits<double>::infinity(),
                .max = std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(to_json(cap), R"({"rw":true,"type":"number","min":null,"max":null})");
}

TEST(DeviceDeclJson, EmbedsInsideAnEnvelopeThroughTheWriter) {
  std::string out;
  pellmora::json::Writer w(out);
  w.begin_object().key("devices").begin_array();
  write_json(w, DeviceDecl{.device_uid = "a", .source = 1, .identity_method = 1});
  write_json(w, DeviceDecl{.device_uid = "b", .source = 2, .identity_method = 5});
  w.end_array().end_object();
  EXPECT_EQ(out, R"({"devices":[{"device_uid":"a","source":1,"identity_method":1},)"
                 R"({"device_uid":"b","source":2,"identity_method":5}]})");
}

}  // namespace
}  // namespace pellmora_agent::model
