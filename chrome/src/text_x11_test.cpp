// Fonts and text measuring on a real X server, with fontconfig pinned to the
// two DejaVu Sans faces.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <gtest/gtest.h>

#include <cstring>

#include <pellmora_chrome/testing/x11_environment.hpp>
#include <pellmora_chrome/text.hpp>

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

}  // namespace
}  // namespace pellmora_chrome::text
