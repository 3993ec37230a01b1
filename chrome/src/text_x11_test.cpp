// Fonts and text measuring on a real X server, with fontconfig pinned to the
// two DejaVu Sans faces.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <pellmora_chrome/toggle.hpp>

#include <pellmora_chrome/paint.hpp>
#include <pellmora_chrome/testing/ink.hpp>
#include <pellmora_chrome/testing/x11_environment.hpp>
#include <pellmora_chrome/text.hpp>
#include <pellmora_chrome/window.hpp>

namespace pellmora_chrome::text {
namespace {

using namespace pellmora_chrome::testing;

TEST(FontsX11, DejaVuSansFillsTheRegularAndBoldSlots) {
  EXPECT_EQ(fonts(), (font::Fonts{FL_HELVETICA, FL_HELVETICA_BOLD}));
  EXPECT_STREQ(Fl::get_font(FL_HELVETICA), " DejaVu Sans");
  EXPECT_STREQ(Fl::get_font(FL_HELVETICA_BOLD), "BDejaVu Sans");
}

TEST(TextX11, MeasuresWithoutSymbolNotation) {
  const Fl_Font f = fonts().regular;
  const int lh = line_height(f, 14);
  EXPECT_GT(lh, 10);
  EXPECT_LT(lh, 25);
  EXPECT_GT(width(fonts().bold, 14, "Postpone"), width(f, 14, "Postpone"));
  // "@" is text here: "@->" would be an arrow symbol with FLTK's notation.
  EXPECT_GT(width(f, 14, "rack@->2"), width(f, 14, "rack2"));
  EXPECT_EQ(width(f, 14, "@@"), 2 * width(f, 14, "@"));
  EXPECT_EQ(width(f, 14, ""), 0);
}

TEST(TextX11, WrappedHeightGrowsByWholeLines) {
  const Fl_Font f = fonts().regular;
  const int lh = line_height(f, 12);
  EXPECT_EQ(measure(f, 12, "Short.", 420), lh);
  std::string words;
  for (int i = 0; i < 30; ++i) words += "power ";
  const int one_column = measure(f, 12, words, 420);
  EXPECT_GT(one_column, lh);
  EXPECT_EQ(one_column % lh, 0);
  EXPECT_GT(measure(f, 12, words, 100), one_column);
}

TEST(TextX11, FramesCopyTheirTextAndDrawOnlyTheLabel) {
  Fl_Double_Window w(300, 200);
  std::string source = "UPS \u201crack@2\u201d";
  Fl_Box* l = line(Rect{10, 10, 280, 20}, source, TextStyle{fonts().bold, 15, FL_RED});
  Fl_Box* b = block(Rect{10, 40, 280, 60}, "wrapped text", TextStyle{fonts().regular, 12, FL_BLUE});
  w.end();
  source.assign("changed");
  EXPECT_STREQ(l->label(), "UPS \u201crack@2\u201d");
  EXPECT_EQ(l->align(), 0x14U);
  EXPECT_EQ(b->align(), 0x94U);
  EXPECT_EQ(l->box(), FL_NO_BOX);
  EXPECT_EQ(l->labelfont(), fonts().bold);
  EXPECT_EQ(l->labelsize(), 15);
  EXPECT_EQ(l->labelcolor(), FL_RED);
  EXPECT_EQ(l->labeltype(), plain_label());
  EXPECT_EQ(l->parent(), &w);
  // The label type measures as text, "@" and all.
  int mw = 0;
  int mh = 0;
  l->measure_label(mw, mh);
  EXPECT_EQ(mw, width(fonts().bold, 15, "UPS \u201crack@2\u201d"));
}

// Names from outside (UPS models, brand names) that FLTK's label notation
// would act on: "@" symbols, "&" shortcuts; markup; a name far wider than
// any frame; right-to-left text.
std::vector<std::string> hostile_names() {
  std::string long_name;
  while (long_name.size() < 200) long_name += "Rack-Tower-UPS-";
  long_name.resize(200);
  return {"@",
          "@@",
          "@home",
          "&",
          "&&",
          "<b>UPS</b>",
          "Rack & Tower <b>UPS</b> 3000 @home /lab",
          "UPS @-> rack @@2 @home",
          long_name,
          "\u05d0\u05e1\u05e4\u05e7\u05ea \u05db\u05d5\u05d7 \u05d7\u05d3\u05e8 @2"};
}

TEST(TextX11, LinesBreakAtSpacesAndBreakOnlyWordsWiderThanALine) {
  (void)line_height(fonts().regular, 14);  // the current font, which lines() measures with
  const int w = width(fonts().regular, 14, "Rack & Tower");
  EXPECT_EQ(lines("Rack & Tower @home", w), (std::vector<std::string_view>{"Rack & Tower", "@home"}));
  EXPECT_EQ(lines("  indented\n\nlast\n", 0), (std::vector<std::string_view>{"  indented", "", "last"}));
  EXPECT_TRUE(lines("", 100).empty());
  const std::string wide(60, 'W');
  const auto pieces = lines(wide, 100);
  EXPECT_GT(pieces.size(), 1U);
  for (const auto piece : pieces) EXPECT_LE(width(fonts().regular, 14, piece), 100) << piece;
}

// Every kind of kit frame and a toggle's label (the rows of a pick) draw a
// hostile name whole and as it is; a toggle's label too long for its row is
// cut at the row's edge.
TEST(TextX11, OutsideTextShowsLiterallyInEveryKindOfLabel) {
  const Fl_Font f = fonts().regular;
  const int lh = line_height(f, 14);
  for (const std::string& name : hostile_names()) {
    auto chrome = window::Chrome::open(window::ChromeSpec{name, std::nullopt, 456, true}, fonts(), 560);
    const int top = chrome.bar_height + 10;
    const int narrow = 160;
    const int tall = measure(f, 14, name, narrow);
    const Rect line_at{10, top, 420, lh};
    const Rect block_at{10, top + lh + 10, narrow, tall};
    const Rect value_at{200, top + lh + 10, narrow, tall};
    const bool fits_a_line = width(f, 14, name) <= line_at.w - 6;
    if (fits_a_line) line(line_at, name, {f, 14, paint::TEXT});
    block(block_at, name, {f, 14, paint::TEXT});
    value(value_at, name, {f, 14, paint::TEXT});
    const int below = top + lh + 20 + tall;
    const Rect toggle_at{10, below, 420, toggle::height(f, 14)};
    toggle::toggle(toggle_at, name, f, paint::Surface::Neutral, toggle::ToggleStyle::Check, false);
    chrome.end();
    chrome.show();
    ASSERT_TRUE(wait_viewable(*chrome.window)) << name;
    // Drawn once the empty corner shows the window's colour.
    const unsigned long background = pixel_of(paint::WINDOW_BG);
    ASSERT_TRUE(wait_until([&] { return picture(*chrome.window, 440, 540, 1, 1).pixels == std::vector{background}; }));

    const std::string at = "\"" + name + "\": ";
    if (fits_a_line) {
      EXPECT_EQ(unread_lines(*chrome.window, line_at, top, name, f, 14, false, paint::WINDOW_BG), "") << at << "line";
    }
    EXPECT_EQ(unread_lines(*chrome.window, block_at, block_at.y, name, f, 14, true, paint::WINDOW_BG), "")
        << at << "block";
    EXPECT_EQ(unread_lines(*chrome.window, value_at, value_at.y, name, f, 14, true, paint::WINDOW_BG), "")
        << at << "value";
    const auto t = toggle::layout(Rect{0, 0, toggle_at.w, toggle_at.h}, lh);
    // The toggle draws its label from its own edge (a frame's, 3 pixels in).
    const Rect toggle_label{toggle_at.x + t.label_x - 3, toggle_at.y, toggle_at.w - t.label_x + 6, toggle_at.h};
    EXPECT_EQ(unread_lines(*chrome.window, toggle_label, toggle_at.y + (toggle_at.h - lh) / 2, name, f, 14, false,
                           paint::WINDOW_BG),
              "")
        << at << "toggle";
    chrome.window->hide();
  }
}

}  // namespace
}  // namespace pellmora_chrome::text
