#include <pellmora_agent/model/ingest_item.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace pellmora_agent::model {
namespace {

TEST(IngestItem, WritesKeysInOrderAndLeavesAbsentOnesOut) {
  IngestItem bare{1, "01H", "ups", "2024-01-01T00:00:00Z", {}, {}, {}, {}, {}, {}};
  EXPECT_EQ(bare.to_json(),
            R"({"kind":1,"idempotency_key":"01H","device_uid":"ups","ts_device":"2024-01-01T00:00:00Z"})");

  IngestItem full = bare;
  full.kind = 2;
  full.type = 11;
  full.severity = 3;
  full.payload = *pellmora::json::parse(R"({"z":1,"a":[true,null,-2,1.5]})");
  full.metrics = *pellmora::json::parse(R"({"load_pct":12,"battery_charge":90})");
  full.metric = "m";
  full.value = std::nan("");
  EXPECT_EQ(
      full.to_json(),
      R"({"kind":2,"idempotency_key":"01H","device_uid":"ups","ts_device":"2024-01-01T00:00:00Z","type":11,"severity":3,)"
      R"("payload":{"z":1,"a":[true,null,-2,1.5]},"metrics":{"battery_charge":90,"load_pct":12},"metric":"m","value":null})");
  auto v = full.to_value();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_object());
}

}  // namespace
}  // namespace pellmora_agent::model
