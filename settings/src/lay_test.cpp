// The layout cursors and the main window's scroll arithmetic, as tables.
#include <gtest/gtest.h>

#include <pellmora_settings/lay.hpp>

namespace pellmora_settings::lay {
namespace {

TEST(Lay, ColumnRowsPairsAndSkips) {
  Column c{18, 100, 300};
  EXPECT_EQ(c.row_of(500, 20), (Rect{18, 100, 300, 20})) << "never wider than the column";
  EXPECT_EQ(c.row_of(120, 10), (Rect{18, 120, 120, 10}));
  const auto [left, right] = c.pair(26, 220);
  EXPECT_EQ(left, (Rect{18, 130, 220, 26}));
  EXPECT_EQ(right, (Rect{238, 130, 80, 26}));
  EXPECT_EQ(c.y, 156);
  const auto [l2, r2] = c.pair(26, 299);
  EXPECT_EQ(r2.w, 1) << "the value keeps at least one pixel";
  EXPECT_EQ(l2.w, 299);
  c.skip_to(100);
  EXPECT_EQ(c.y, 182) << "skip_to never moves up";
  c.skip_to(400);
  EXPECT_EQ(c.y, 400);
}

TEST(Lay, RowFlowsAndBreaksOnlyAfterTheFirstItemOfALine) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> widths;
    std::vector<Rect> placed;
    std::int32_t breaks;
    std::int32_t widest;
  };
  const Case cases[] = {
      {"fits on one line", {40, 40}, {{10, 5, 40, 20}, {56, 5, 40, 20}}, 0, 86},
      {"the third item breaks", {40, 40, 40}, {{10, 5, 40, 20}, {56, 5, 40, 20}, {10, 31, 40, 20}}, 1, 86},
      {"exactly at the edge stays", {47, 47}, {{10, 5, 47, 20}, {63, 5, 47, 20}}, 0, 100},
      {"one pixel over breaks", {47, 48}, {{10, 5, 47, 20}, {10, 31, 48, 20}}, 1, 48},
      {"a too wide item on an empty line stays", {300, 10}, {{10, 5, 300, 20}, {10, 31, 10, 20}}, 1, 300},
  };
  for (const auto& c : cases) {
    auto row = Row::at(10, 5, 100, 20, 6);
    std::vector<Rect> placed;
    for (const auto w : c.widths) placed.push_back(row.next(w));
    EXPECT_EQ(placed, c.placed) << c.name;
    EXPECT_EQ(row.breaks, c.breaks) << c.name;
    EXPECT_EQ(row.widest, c.widest) << c.name;
  }
}

TEST(Lay, ScrollStepsAndKeyMoves) {
  struct Case {
    std::int32_t visible;
    ScrollSteps steps;
    std::int32_t key_move;
  };
  const Case cases[] = {
      {100, {24, 76}, 52},   {600, {100, 576}, 552}, {40, {24, 25}, 1}, {150, {25, 126}, 102},
      {149, {24, 125}, 101}, {50, {24, 26}, 2},      {0, {24, 25}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scroll_steps(c.visible), c.steps) << c.visible;
    EXPECT_EQ(page_key_move(scroll_steps(c.visible).page), c.key_move) << c.visible;
  }
}

TEST(Lay, OffsetsAreClampedToTheContent) {
  struct Case {
    std::int32_t offset, content, visible, kept;
  };
  const Case cases[] = {
      {-24, 1000, 500, 0},                                              // the wheel or Page Up went past the top
      {300, 1000, 500, 300}, {900, 1000, 500, 500}, {80, 400, 500, 0},  // shorter content never scrolls
      {0, 0, 500, 0},        {1, 501, 500, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clamp_offset(c.offset, c.content, c.visible), c.kept) << c.offset << "/" << c.content;
}

}  // namespace
}  // namespace pellmora_settings::lay
