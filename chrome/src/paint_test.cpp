#include <pellmora_chrome/paint.hpp>

#include <gtest/gtest.h>

namespace pellmora_chrome::paint {
namespace {

TEST(Paint, CornerRadiusIsLimitedByTheBoxAndAvoidsOddRadii) {
  struct Case {
    const char* name;
    int requested, w, h, radius;
  };
  for (const Case c : {
           Case{"as asked", 9, 100, 40, 9},
           Case{"negative counts as 0", -3, 100, 40, 0},
           Case{"two fifths of the width", 18, 20, 100, 8},
           Case{"two fifths of the height", 18, 100, 10, 4},
           Case{"12-pixel scrollbar thumb", 6, 12, 80, 4},
           Case{"10-pixel title-bar dot", 5, 10, 10, 4},
           Case{"5 is drawn as 4", 5, 100, 100, 4},
           Case{"7 is drawn as 8", 7, 100, 100, 8},
           Case{"6 stays", 6, 100, 100, 6},
           Case{"empty box", 9, 0, 0, 0},
       }) {
    EXPECT_EQ(corner_radius(c.requested, c.w, c.h), c.radius) << c.name;
  }
}

TEST(Paint, BrandColoursBecomeToolkitColours) {
  EXPECT_EQ(toolkit_colour(0xFF8C5B), rgb(0x5B8CFF));
  EXPECT_EQ(toolkit_colour(0x00332211), rgb(0x112233));
  // Only the low 24 bits are a colour.
  EXPECT_EQ(toolkit_colour(0xFF332211), rgb(0x112233));
}

TEST(Paint, PalettesHoldTheirColoursAndAWhiteFocusRing) {
  const Palette& n = palette(Surface::Neutral);
  EXPECT_EQ(n.panel, rgb(0x161820));
  EXPECT_EQ(n.panel_2, rgb(0x1C1F26));
  EXPECT_EQ(n.panel_hover, rgb(0x262830));
  EXPECT_EQ(n.hair, rgb(0x21242B));
  EXPECT_EQ(n.hair_strong, rgb(0x32353B));
  EXPECT_EQ(n.focus_ring, rgb(0xFFFFFF));
  const Palette& t = palette(Surface::Tinted);
  EXPECT_EQ(t.panel, rgb(0x181D2A));
  EXPECT_EQ(t.hair_strong, rgb(0x353944));
  EXPECT_EQ(t.focus_ring, rgb(0xFFFFFF));
}

}  // namespace
}  // namespace pellmora_chrome::paint
