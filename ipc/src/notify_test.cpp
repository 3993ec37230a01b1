#include <pellmora_ipc/notify.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace pellmora_ipc::notify {
namespace {

constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

struct Step {
  std::string key;
  std::uint8_t kind;
  std::int64_t now;
  bool shown;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

TEST(Coalescer, LetsOneNotificationThroughPerUpsAndKindAndMinute) {
  const std::vector<Case> cases = {
      {"first event is shown", {{"a", 1, 1000, true}}},
      {"59 s later held back, 60 s later shown", {{"a", 1, 1000, true}, {"a", 1, 1059, false}, {"a", 1, 1060, true}}},
      {"a held-back event does not move the window",
       {{"a", 1, 1000, true}, {"a", 1, 1030, false}, {"a", 1, 1060, true}, {"a", 1, 1119, false}}},
      {"same second, same event held back", {{"a", 1, 1000, true}, {"a", 1, 1000, false}}},
      {"other kind and other UPS are independent",
       {{"a", 1, 1000, true}, {"a", 3, 1000, true}, {"b", 1, 1000, true}, {"a", 1, 1001, false}}},
      // A clock stepped back must not silence the UPS until it catches up.
      {"earlier time than the last one is shown", {{"a", 1, 1000, true}, {"a", 1, 999, true}, {"a", 1, 1000, false}}},
      {"clock stepped back by hours", {{"a", 1, 50000, true}, {"a", 1, 100, true}, {"a", 1, 159, false}}},
      {"smallest after largest does not wrap", {{"a", 1, MAX, true}, {"a", 1, MIN, true}}},
      {"largest after smallest does not wrap", {{"a", 1, MIN, true}, {"a", 1, MAX, true}}},
      {"near the top of the range", {{"a", 1, MAX - 59, true}, {"a", 1, MAX, false}}},
      {"empty key is a key like any other", {{"", 0, 0, true}, {"", 0, 59, false}, {"", 255, 59, true}}},
  };
  for (const auto& c : cases) {
    Coalescer coalescer;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(coalescer.should_notify(s.key, s.kind, s.now), s.shown) << c.name << ", step " << i;
    }
  }
}

TEST(Coalescer, DifferenceSaturates) {
  EXPECT_EQ(saturating_difference(MAX, MIN), MAX);
  EXPECT_EQ(saturating_difference(MIN, MAX), MIN);
  EXPECT_EQ(saturating_difference(MIN, 1), MIN);
  EXPECT_EQ(saturating_difference(5, 7), -2);
}

}  // namespace
}  // namespace pellmora_ipc::notify
