#include <pellmora_chrome/scrollbar.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace pellmora_chrome::scrollbar {
namespace {

TEST(ScrollbarGeometry, ThumbFollowsTheOffset) {
  const Track t{1000, 400, 0};
  EXPECT_EQ(thumb(200, t), (Thumb{0, 80}));
  EXPECT_EQ(thumb(200, Track{1000, 400, 300}), (Thumb{60, 80}));
  EXPECT_EQ(thumb(200, Track{1000, 400, 600}), (Thumb{120, 80}));
  // Beyond the range the thumb stays at the end.
  EXPECT_EQ(thumb(200, Track{1000, 400, 5000}), (Thumb{120, 80}));
  EXPECT_EQ(offset_for(200, t, 60), 300);
  EXPECT_EQ(offset_for(200, t, 120), 600);
  EXPECT_EQ(offset_for(200, t, -10), 0);
  EXPECT_EQ(offset_for(200, t, 999), 600);
}

TEST(ScrollbarGeometry, ThumbHasAMinimumLength) {
  EXPECT_EQ(thumb(200, Track{10000, 100, 0}), (Thumb{0, 28}));
  // A track shorter than the minimum gets a thumb as long as itself.
  EXPECT_EQ(thumb(20, Track{10000, 100, 0}), (Thumb{0, 20}));
  EXPECT_EQ(offset_for(20, Track{10000, 100, 0}, 5), 0);
}

TEST(ScrollbarGeometry, NothingToScrollGivesNoThumb) {
  for (const Track t : {Track{400, 400, 0}, Track{300, 400, 0}, Track{0, 0, 0}, Track{-5, 0, 0}}) {
    EXPECT_FALSE(thumb(200, t).has_value()) << t.total << "/" << t.visible;
    EXPECT_EQ(offset_for(200, t, 50), 0);
  }
  EXPECT_FALSE(thumb(0, Track{1000, 400, 0}).has_value());
}

TEST(ScrollbarGeometry, ArithmeticDoesNotOverflowOnHugePages) {
  constexpr std::int32_t BIG = std::numeric_limits<std::int32_t>::max();
  const Track t{BIG, 1000, BIG / 2};
  const auto th = thumb(100000, t);
  ASSERT_TRUE(th.has_value());
  EXPECT_EQ(th->length, 28);
  EXPECT_NEAR(th->position, (100000 - 28) / 2, 1);
  const std::int32_t back = offset_for(100000, t, th->position);
  EXPECT_NEAR(static_cast<double>(back), static_cast<double>(t.offset), static_cast<double>(t.max_offset()) / 99972.0);
  EXPECT_EQ(offset_for(100000, t, 100000), t.max_offset());
  EXPECT_EQ((Track{BIG, -BIG, 0}.max_offset()), BIG);  // total - visible saturates rather than wraps
}

TEST(ScrollbarGeometry, PageAndWheelSteps) {
  EXPECT_EQ(page_step(Track{5000, 400, 0}), 376);
  EXPECT_EQ(wheel_step(Track{5000, 400, 0}), 66);
  EXPECT_EQ(page_step(Track{5000, 100, 0}), 76);
  EXPECT_EQ(wheel_step(Track{5000, 100, 0}), 24);
  EXPECT_EQ(page_step(Track{5000, 20, 0}), 1);
  EXPECT_EQ(page_step(Track{5000, 25, 0}), 1);
  EXPECT_EQ(page_step(Track{5000, 26, 0}), 2);
}

}  // namespace
}  // namespace pellmora_chrome::scrollbar
