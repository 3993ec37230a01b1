// Sizes and positions the kit derives from a font's line height.
#include <gtest/gtest.h>

#include <pellmora_chrome/button.hpp>
#include <pellmora_chrome/pick.hpp>
#include <pellmora_chrome/tabs.hpp>
#include <pellmora_chrome/toggle.hpp>
#include <pellmora_chrome/window.hpp>

namespace pellmora_chrome {
namespace {

TEST(Layout, TitleBarPartsFollowTheLineHeight) {
  const auto at16 = window::bar_layout(16, 456);
  EXPECT_EQ(at16.bar_height, 34);
  EXPECT_EQ(at16.dot, 10);
  EXPECT_EQ(at16.dot_rect, (Rect{9, 12, 10, 10}));
  EXPECT_EQ(at16.close_rect, (Rect{456 - 25, 9, 16, 16}));
  EXPECT_EQ(at16.cross_half, 4);
  // The dot's corners: a radius of 5 asked, 4 drawn.
  EXPECT_EQ(paint::corner_radius(at16.dot / 2, at16.dot, at16.dot), 4);

  EXPECT_EQ(window::bar_layout(15, 456).cross_half, 3);
  // A line height below 7 counts as 6 for the dot.
  EXPECT_EQ(window::bar_layout(5, 456).dot, 4);
  EXPECT_EQ(window::bar_layout(20, 456).cross_half, 5);
}

TEST(Layout, ToggleWellMarkAndLabel) {
  const auto l = toggle::layout(Rect{40, 100, 200, 16}, 16);
  EXPECT_EQ(l.well, 10);
  EXPECT_EQ(l.well_y, 103);
  EXPECT_EQ(l.mark_inset, 2);
  EXPECT_EQ(l.mark_side, 6);
  EXPECT_EQ(l.label_x, 15);
  EXPECT_EQ(toggle::well(9), 8);
  EXPECT_EQ(toggle::row_height(5), 8);
}

TEST(Layout, PickHeightCountsTheNoneRow) {
  EXPECT_EQ(pick::height_for(16, 3), 88);
  EXPECT_EQ(pick::height_for(16, 0), 22);
}

TEST(Layout, TabsLieSideBySideEach36WiderThanItsLabel) {
  const auto s = tabs::spans({44, 97});
  ASSERT_EQ(s.size(), 2U);
  EXPECT_EQ(s[0], (tabs::TabSpan{0, 80}));
  EXPECT_EQ(s[1], (tabs::TabSpan{80, 133}));
}

TEST(Layout, ActivationKeysAreEnterKeypadEnterAndSpace) {
  struct Case {
    int key;
    const char* text;
    bool fires;
  };
  for (const Case c : {Case{0xff0d, "\r", true}, Case{0xff8d, "\r", true}, Case{' ', " ", true}, Case{'a', "a", false},
                       Case{0xff09, "\t", false}, Case{' ', "  ", false}, Case{0xff1b, "\x1b", false}}) {
    EXPECT_EQ(button::is_activation_key(c.key, c.text), c.fires) << std::hex << c.key;
  }
}

}  // namespace
}  // namespace pellmora_chrome
