#include <pellmora_agent/model/cloud_api.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ipc/src/test_support.hpp>

namespace pellmora_agent::model {
namespace {

using Case = pellmora_ipc::testing::ReadCase;  // the body, and "" (reads) or a piece of the error

template <class T>
void expect_reads(const std::vector<Case>& cases) {
  pellmora_ipc::testing::expect_reads_with(cases, [](const std::string& body) { return deserialize<T>(body); });
}

TEST(CloudRequests, AreWrittenCompactInTheirKeyOrder) {
  EXPECT_EQ(serialize(EnrollRequest{"Code1", AgentInfo{"host", 1, 1, "0.5.3"}}),
            R"({"enrollment_code":"Code1","agent":{"hostname":"host","platform":1,"arch":1,"version":"0.5.3"}})");
  EXPECT_EQ(
      serialize(HeartbeatRequest{7, "2024-05-01T12:00:00Z", HeartbeatAgent{"h", "0.5.3", 4}}),
      R"({"seq":7,"ts_device":"2024-05-01T12:00:00Z","agent":{"hostname":"h","version":"0.5.3","buffer_depth":4,"last_error":null}})");
  DeviceDecl decl;
  decl.device_uid = "mock-online";
  decl.source = 1;
  decl.identity_method = 1;
  EXPECT_EQ(serialize(DevicesSyncRequest{{decl}}),
            R"({"devices":[{"device_uid":"mock-online","source":1,"identity_method":1}]})");
  IngestItem item;
  item.kind = 3;
  item.idempotency_key = "K";
  item.device_uid = "d";
  item.ts_device = "t";
  item.metric = "m";
  item.value = 5;
  EXPECT_EQ(
      serialize(IngestBatch{"B", "T", 2, {item}}),
      R"({"batch_id":"B","ts_device":"T","seq":2,"items":[{"kind":3,"idempotency_key":"K","device_uid":"d","ts_device":"t","metric":"m","value":5.0}]})");
}

TEST(CloudRequests, AckLeavesAnAbsentResultOut) {
  EXPECT_EQ(serialize(AckRequest{AckStatus::Done, std::nullopt, "T"}), R"({"status":3,"ts_device":"T"})");
  auto result = json::parse(R"({"z":1,"a":"x\"y"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(serialize(AckRequest{AckStatus::Failed, *result, "T"}),
            R"({"status":4,"result":{"a":"x\"y","z":1},"ts_device":"T"})");
}

TEST(CloudRequests, EscapeOnlyWhatJsonNeeds) {
  const auto text = serialize(EnrollRequest{"C", AgentInfo{"a\"b\\c\n\x01/\xc3\xa9", 1, 1, "v"}});
  EXPECT_NE(text.find(R"("hostname":"a\"b\\c\n\u0001/)"
                      "\xc3\xa9"
                      R"(")"),
            std::string::npos)
      << text;
}

TEST(CloudAnswers, TokenResponse) {
  expect_reads<TokenResponse>({
      {"plain", R"({"access_token":"t","token_type":"Bearer","expires_in":3600})", ""},
      {"unknown keys skipped", R"({"x":{"y":[1,{"z":null}]},"access_token":"t","token_type":"B","expires_in":0,"x":2})",
       ""},
      {"array form", R"(["t","Bearer",60])", ""},
      {"trailing space and line breaks", "{\"access_token\":\"t\",\"token_type\":\"B\",\"expires_in\":1} \r\n\t", ""},
      {"largest u64", R"({"access_token":"t","token_type":"B","expires_in":18446744073709551615})", ""},
      {"u64 overflow", R"({"access_token":"t","token_type":"B","expires_in":18446744073709551616})", "range"},
      {"negative", R"({"access_token":"t","token_type":"B","expires_in":-1})", "negative"},
      {"fraction", R"({"access_token":"t","token_type":"B","expires_in":1.0})", "fraction"},
      {"exponent", R"({"access_token":"t","token_type":"B","expires_in":1e2})", "exponent"},
      {"missing", R"({"access_token":"t","token_type":"B"})", "missing field `expires_in`"},
      {"repeated", R"({"access_token":"t","access_token":"u","token_type":"B","expires_in":1})",
       "duplicate field `access_token`"},
      {"null token", R"({"access_token":null,"token_type":"B","expires_in":1})", "null"},
      {"trailing bytes", R"({"access_token":"t","token_type":"B","expires_in":1}x)", "line 1"},
      {"array too long", R"(["t","B",1,2])", "invalid length"},
      {"array too short", R"(["t","B"])", "missing field `expires_in`"},
      {"a string", R"("t")", "struct TokenResponse"},
      {"empty", "", "line 1 column 1"},
  });
}

TEST(CloudAnswers, ErrorsNeverQuoteTheBody) {
  auto r = deserialize<TokenResponse>(R"({"access_token":"s3cr3t-token","token_type":7,"expires_in":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("s3cr3t"), std::string::npos);
  auto broken = deserialize<EnrollResponse>("{\"client_secret\":\"s3cr3t\" \"x\"}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().find("s3cr3t"), std::string::npos);
}

TEST(CloudAnswers, ErrorsSayWhereReadingStopped) {
  auto r = deserialize<HeartbeatResponse>(
      "{\n  \"server_time\": \"t\",\n  \"commands_pending\": 1,\n  \"config_version\": 1}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what.find("line 3"), std::string::npos) << r.error().what;
}

TEST(CloudAnswers, EnrollResponse) {
  expect_reads<EnrollResponse>({
      {"plain", R"({"agent_id":"A","client_id":"C","client_secret":"S","token_url":"U","config_version":-3})", ""},
      {"no secret", R"({"agent_id":"A","client_id":"C","token_url":"U","config_version":1})",
       "missing field `client_secret`"},
      {"version too big",
       R"({"agent_id":"A","client_id":"C","client_secret":"S","token_url":"U","config_version":9223372036854775808})",
       "range"},
  });
}

TEST(CloudAnswers, DevicesHeartbeatIngest) {
  expect_reads<DevicesSyncResponse>({
      {"map", R"({"mapping":{"a":"b","c":"d"}})", ""},
      {"non-text value", R"({"mapping":{"a":1}})", "string"},
      {"no mapping", R"({})", "missing field `mapping`"},
  });
  expect_reads<HeartbeatResponse>({
      {"plain", R"({"server_time":"x","commands_pending":true,"config_version":2})", ""},
      {"number for bool", R"({"server_time":"x","commands_pending":1,"config_version":2})", "bool"},
  });
  expect_reads<IngestResponse>({
      {"results",
       R"({"server_time":"x","results":[{"idempotency_key":"k","status":1},{"idempotency_key":"j","status":3,"reason":null},{"idempotency_key":"l","status":3,"reason":"r"}],"commands_pending":false,"config_version":0})",
       ""},
      {"status 300 fails all",
       R"({"server_time":"x","results":[{"idempotency_key":"k","status":1},{"idempotency_key":"j","status":300}],"commands_pending":false,"config_version":0})",
       "range"},
      {"item without status",
       R"({"server_time":"x","results":[{"idempotency_key":"k"}],"commands_pending":false,"config_version":0})",
       "missing field `status`"},
      {"results null", R"({"server_time":"x","results":null,"commands_pending":false,"config_version":0})", "array"},
  });
  auto r = deserialize<IngestResponse>(
      R"({"server_time":"x","results":[{"idempotency_key":"k","status":3}],"commands_pending":true,"config_version":5})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->results.size(), 1u);
  EXPECT_FALSE(r->results[0].reason.has_value());
  EXPECT_TRUE(r->commands_pending);
}

TEST(CloudAnswers, ConfigResponse) {
  const std::string base =
      R"("config_version":1,"heartbeat_interval_s":15,"grace_s":0,"devices":[{"device_uid":"d","enabled":false}])";
  expect_reads<ConfigResponse>({
      {"sampling null", "{" + base + R"(,"sampling":null})", ""},
      {"no sampling", "{" + base + "}", "missing field `sampling`"},
      {"brand and key null", "{" + base + R"(,"sampling":{},"branding":null,"command_signing_public_key":null})", ""},
      {"interval negative", R"({"config_version":1,"heartbeat_interval_s":-1,"grace_s":0,"sampling":1,"devices":[]})",
       "negative"},
      {"interval fractional",
       R"({"config_version":1,"heartbeat_interval_s":1.5,"grace_s":0,"sampling":1,"devices":[]})", "fraction"},
      {"interval too big",
       R"({"config_version":1,"heartbeat_interval_s":4294967296,"grace_s":0,"sampling":1,"devices":[]})", "range"},
      {"device without enabled",
       R"({"config_version":1,"heartbeat_interval_s":1,"grace_s":0,"sampling":1,"devices":[{"device_uid":"d"}]})",
       "missing field `enabled`"},
  });
  auto r = deserialize<ConfigResponse>(
      "{" + base +
      R"(,"sampling":null,"branding":{"product_name":"P","accent_color":"#112233"},"command_signing_public_key":"K"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->heartbeat_interval_s, 15u);
  ASSERT_TRUE(r->branding);
  EXPECT_EQ(r->branding->raw_product_name, "P");
  EXPECT_EQ(r->command_signing_public_key, "K");
  ASSERT_EQ(r->devices.size(), 1u);
  EXPECT_FALSE(r->devices[0].enabled);
  auto no_brand = deserialize<ConfigResponse>("{" + base + R"(,"sampling":[]})");
  ASSERT_TRUE(no_brand);
  EXPECT_FALSE(no_brand->branding);
  EXPECT_FALSE(no_brand->command_signing_public_key);
}

TEST(CloudAnswers, CommandsResponse) {
  const std::string cmd =
      R"("command_id":"c1","device_uid":"d","type":1,"not_after":"n","signature":"s","issued_at":"i")";
  expect_reads<CommandsResponse>({
      {"empty object", "{}", ""},
      {"commands null", R"({"commands":null})", "array"},
      {"params missing", "{\"commands\":[{" + cmd + "}]}", ""},
      {"params null", "{\"commands\":[{" + cmd + ",\"params\":null}]}", ""},
      {"one bad command fails all", "{\"commands\":[{" + cmd + "},{\"command_id\":\"c2\"}]}",
       "missing field `device_uid`"},
      {"repeated known key", "{\"commands\":[]," + std::string("\"commands\":[]}"), "duplicate field `commands`"},
      {"array of no values", "[]", ""},
  });
  auto r = deserialize<CommandsResponse>("{\"commands\":[{" + cmd + ",\"params\":{\"b\":1}}]}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->commands.size(), 1u);
  EXPECT_TRUE(r->commands[0].params.is_object());
  auto none = deserialize<CommandsResponse>("{\"commands\":[{" + cmd + "}]}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->commands[0].params.is_null());
}

TEST(CloudAnswers, NestingIsBounded) {
  std::string deep = R"({"access_token":"t","token_type":"B","expires_in":1,"x":)";
  deep += std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(deserialize<TokenResponse>(deep).has_value());
  std::string deeper = R"({"access_token":"t","token_type":"B","expires_in":1,"x":)";
  deeper += std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_FALSE(deserialize<TokenResponse>(deeper).has_value());
}

TEST(StoredItems, ReadBackInAnyKeyOrder) {
  IngestItem item;
  item.kind = 2;
  item.idempotency_key = "01J";
  item.device_uid = "d";
  item.ts_device = "t";
  item.type = 1;
  item.severity = 2;
  auto payload = json::parse(R"({"to":2,"from":1})");
  ASSERT_TRUE(payload);
  item.payload = *payload;
  auto value = item.to_value();
  ASSERT_TRUE(value);
  auto back = read_ingest_item(*value);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->to_json(), item.to_json());

  struct C {
    const char* name;
    std::string text;
    bool reads;
  };
  const std::vector<C> cases = {
      {"value null is absent", R"({"ts_device":"t","kind":3,"idempotency_key":"k","device_uid":"d","value":null})",
       true},
      {"integer value widened", R"({"ts_device":"t","kind":3,"idempotency_key":"k","device_uid":"d","value":5})", true},
      {"array of ten", R"([1,"k","d","t",null,null,null,null,null,null])", true},
      {"array of nine", R"([1,"k","d","t",null,null,null,null,null])", false},
      {"a string", R"("x")", false},
      {"no ts_device", R"({"kind":1,"idempotency_key":"k","device_uid":"d"})", false},
      {"text kind", R"({"kind":"1","idempotency_key":"k","device_uid":"d","ts_device":"t"})", false},
      {"kind 256", R"({"kind":256,"idempotency_key":"k","device_uid":"d","ts_device":"t"})", false},
      {"number uid", R"({"kind":1,"idempotency_key":"k","device_uid":5,"ts_device":"t"})", false},
      {"metrics not an object", R"({"kind":1,"idempotency_key":"k","device_uid":"d","ts_device":"t","metrics":[]})",
       false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(read_ingest_item(*v).has_value(), c.reads) << c.name;
  }
  auto five = json::parse(R"({"ts_device":"t","kind":3,"idempotency_key":"k","device_uid":"d","value":5})");
  auto read = read_ingest_item(*five);
  ASSERT_TRUE(read);
  EXPECT_NE(read->to_json().find("\"value\":5.0"), std::string::npos) << read->to_json();
  auto null_value = json::parse(R"({"ts_device":"t","kind":3,"idempotency_key":"k","device_uid":"d","value":null})");
  EXPECT_FALSE(read_ingest_item(*null_value)->value.has_value());
}

TEST(BrandBounds, RefusesTextsOver256Bytes) {
  pellmora_ipc::branding::Brand b;
  b.raw_product_name = std::string(256, 'x');
  EXPECT_TRUE(brand_within_bounds(b));
  b.raw_product_name = std::string(257, 'x');
  EXPECT_FALSE(brand_within_bounds(b));
  b.raw_product_name.reset();
  b.accent_color = std::string(300, '#');
  EXPECT_FALSE(brand_within_bounds(b));
}

}  // namespace
}  // namespace pellmora_agent::model
