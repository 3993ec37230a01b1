#include "decide.hpp"

#include <gtest/gtest.h>

#include <pellmora/json_tree.hpp>

namespace pellmora_agent::shutdown::decide {
namespace {

namespace json = pellmora::json;

json::Read<ShutdownSettings> read_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return read_shutdown_settings(*v);
}

TEST(ShutdownSettings, DefaultIsWrittenCompactlyInDeclaredOrder) {
  EXPECT_EQ(to_json(ShutdownSettings{}),
            R"({"enabled":false,"mains_device_id":null,"max_on_battery_min":10,"countdown_s":60})");
}

TEST(ShutdownSettings, TreeFormHasSortedKeysAndNullForAbsentDevice) {
  EXPECT_EQ(json::dump_compact(to_tree(ShutdownSettings{})),
            R"({"countdown_s":60,"enabled":false,"mains_device_id":null,"max_on_battery_min":10})");
  ShutdownSettings s{true, "usb:serial:A1", 0, 4294967295u};
  EXPECT_EQ(json::dump_compact(to_tree(s)),
            R"({"countdown_s":4294967295,"enabled":true,"mains_device_id":"usb:serial:A1","max_on_battery_min":0})");
}

TEST(ShutdownSettings, ReadsWhatItWrites) {
  ShutdownSettings s{true, " mock-online", 7, 300};
  auto back = read_text(to_json(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(ShutdownSettings, ReaderTable) {
  struct Case {
    std::string_view text;
    std::optional<ShutdownSettings> expected;  // nothing: refused
  };
  const ShutdownSettings d{};
  const Case cases[] = {
      {"{}", d},
      {R"({"enabled":true,"other":[1,{}],"other":null})", ShutdownSettings{true, std::nullopt, 10, 60}},
      {R"({"mains_device_id":null})", d},
      {R"({"countdown_s":0,"max_on_battery_min":4294967295})", ShutdownSettings{false, std::nullopt, 4294967295u, 0}},
      {"[true]", ShutdownSettings{true, std::nullopt, 10, 60}},
      {R"([false,"x",1,2])", ShutdownSettings{false, "x", 1, 2}},
      {"[]", d},
      {"[true,null,1,2,3]", std::nullopt},
      {R"({"enabled":null})", std::nullopt},
      {R"({"countdown_s":null})", std::nullopt},
      {R"({"max_on_battery_min":null})", std::nullopt},
      {R"({"countdown_s":-1})", std::nullopt},
      {R"({"countdown_s":4294967296})", std::nullopt},
      {R"({"countdown_s":1.5})", std::nullopt},
      {R"({"countdown_s":1e2})", std::nullopt},
      {R"({"countdown_s":"60"})", std::nullopt},
      {R"({"enabled":"true"})", std::nullopt},
      {R"({"mains_device_id":5})", std::nullopt},
      {R"({"enabled":true,"enabled":true})", std::nullopt},
      {R"({"Enabled":true})", d},
      {"null", std::nullopt},
      {"\"x\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_text(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

TEST(ShutdownSettings, ErrorsNameTheKeyOrTheType) {
  auto dup = read_text(R"({"countdown_s":1,"countdown_s":2})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().what.find("countdown_s"), std::string::npos);
  auto neg = read_text(R"({"max_on_battery_min":-3})");
  ASSERT_FALSE(neg);
  EXPECT_NE(neg.error().what.find("max_on_battery_min"), std::string::npos);
  auto type = read_text("42");
  ASSERT_FALSE(type);
  EXPECT_NE(type.error().what.find("struct ShutdownSettings"), std::string::npos);
}

TEST(ShutdownSettings, ArmedNeedsEnabledAndAVisibleDeviceId) {
  struct Case {
    bool enabled;
    std::optional<std::string> id;
    bool armed;
  };
  const Case cases[] = {
      {true, "mock-online", true}, {true, " mock-online ", true}, {true, std::nullopt, false},   {true, "", false},
      {true, " \t\n", false},      {true, "\u3000\u00a0", false}, {false, "mock-online", false},
  };
  for (const auto& c : cases) {
    ShutdownSettings s{c.enabled, c.id, 10, 60};
    EXPECT_EQ(s.armed(), c.armed) << c.enabled << " '" << c.id.value_or("<none>") << "'";
  }
}

}  // namespace
}  // namespace pellmora_agent::shutdown::decide
