// The rig's own promises on its X server, where a broken one would make the
// picture tests pass or fail by chance.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <thread>

#include <pellmora_chrome/testing/x11_environment.hpp>

namespace pellmora_chrome::testing {
namespace {

// Whether the server shows the window mapped, asked without handling a single
// event of this program (the rig's own helpers handle them while they wait).
bool viewable_unhandled(const std::string& xid) {
  FILE* out = ::popen(("xwininfo -id " + xid).c_str(), "r");
  if (out == nullptr) return false;
  std::string text;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  ::pclose(out);
  return text.find("IsViewable") != std::string::npos;
}

TEST(Picture, AWindowJustMappedIsPicturedAsItIsDrawn) {
  constexpr unsigned int GREEN = 0x20804000;  // FLTK's 0xRRGGBB00
  Fl_Double_Window window(200, 120, "Picture");
  Fl_Box box(0, 0, 200, 120);
  box.box(FL_FLAT_BOX);
  box.color(GREEN);
  window.end();
  window.show();
  Fl::flush();  // sends the map request; nothing is drawn before the exposure
  // The server maps the window; its first exposure waits, unread, for FLTK,
  // which draws nothing before it.
  const auto until = std::chrono::steady_clock::now() + PATIENCE;
  while (!viewable_unhandled(xid_of(window))) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << server_report();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Picture shot = picture(window, 0, 0, 200, 120);
  ASSERT_EQ(shot.pixels.size(), 200U * 120U);
  const unsigned long green = pixel_of(GREEN);
  const long other = static_cast<long>(
      std::count_if(shot.pixels.begin(), shot.pixels.end(), [&](unsigned long p) { return p != green; }));
  EXPECT_EQ(other, 0) << "pixels of another colour than the box's; see " << keep(shot, "just-mapped");
}

}  // namespace
}  // namespace pellmora_chrome::testing
