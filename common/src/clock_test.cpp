#include <pellmora/clock.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace pellmora {
namespace {

TEST(UtcText, WholeSeconds) {
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_text(1714564800), "2024-05-01T12:00:00Z");
}

TEST(UtcText, ATimeWithoutADateIsItsNumber) {
  const auto far = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(utc_text(far), std::to_string(far));
  EXPECT_EQ(utc_text(-far), std::to_string(-far));
}

TEST(UtcText, Microseconds) {
  using namespace std::chrono;
  EXPECT_EQ(utc_text_micros(Clock::WallTime(seconds(1714564800) + microseconds(123456))),
            "2024-05-01T12:00:00.123456Z");
  EXPECT_EQ(utc_text_micros(Clock::WallTime(seconds(0) + nanoseconds(999))), "1970-01-01T00:00:00.000000Z");
}

}  // namespace
}  // namespace pellmora
