#include "ingest_item.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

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

TEST(Ulid, FormAndOrder) {
  const auto a = ulid::make(1);
  const auto b = ulid::make(2);
  ASSERT_EQ(a.size(), 26u);
  EXPECT_EQ(a.substr(0, 10), "0000000001");
  EXPECT_LT(a, b);  // the time prefix orders them
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  std::set<std::string> many;
  for (int i = 0; i < 1000; ++i) many.insert(ulid::make(5));
  EXPECT_EQ(many.size(), 1000u);  // the random part tells items of one millisecond apart
}

TEST(TimeText, Rfc3339Utc) {
  EXPECT_EQ(timefmt::rfc3339_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(timefmt::rfc3339_utc(1714564800), "2024-05-01T12:00:00Z");
}

}  // namespace
}  // namespace pellmora_agent::model
