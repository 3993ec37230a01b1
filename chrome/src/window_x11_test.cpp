// The branded window on a real X server with openbox.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <gtest/gtest.h>

#include <sstream>

#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora_chrome/testing/x11_environment.hpp>
#include <pellmora_chrome/window.hpp>
// Last: Xlib's macros would break the headers above.
#include <FL/x.H>

// The process environment is copied into the tint2 launch, so the panel uses the same display as
// the test.
extern char** environ;

namespace pellmora_chrome::window {
namespace {

using namespace pellmora_chrome::testing;

// Opens a 300 px wide window with 120 px of content and no brand status, and calls end() at once
// so nothing else joins its widgets.
struct Shown {
  explicit Shown(bool closable, const std::string& title = "Pellmora Test") {
    chrome = std::make_unique<Chrome>(Chrome::open(ChromeSpec{title, std::nullopt, 300, closable}, fonts(), 120));
    chrome->end();
  }
  Fl_Double_Window& window() { return *chrome->window; }
  std::string xid() { return xid_of(window()); }
  std::unique_ptr<Chrome> chrome;
};

bool shows_state(const std::string& xid, const std::string& state) {
  // The property is compared as text, so the state is matched by its atom name.
  return property(xid, "_NET_WM_STATE").find(state) != std::string::npos;
}

TEST(ChromeWindow, OpensFramelessAtItsPlaceWithBarAndIcon) {
  Shown s(true);
  const int lh = text::line_height(fonts().regular, TITLE_SIZE);
  EXPECT_EQ(s.chrome->bar_height, lh + 18);
  EXPECT_EQ(s.window().h(), 120 + lh + 18);
  s.chrome->show();
  ASSERT_TRUE(wait_viewable(s.window()));
  const auto at = screen_rect(s.xid());
  ASSERT_TRUE(at.has_value());
  // The window should land exactly at OPEN_X and OPEN_Y, with no window-manager frame shifting it.
  EXPECT_EQ(at->x, OPEN_X);
  EXPECT_EQ(at->y, OPEN_Y);
  EXPECT_EQ(at->w, 300);
  // No window-manager decorations: the Motif hints' third word (decorations) is 0.
  const std::string motif = property(s.xid(), "_MOTIF_WM_HINTS");
  // Finds the second ", " separator, so the text after it starts with the third word of the hints.
  const auto third = motif.find(", ", motif.find(", ") + 2);
  ASSERT_NE(third, std::string::npos) << motif;
  // Requiring the comma after "0x0" means the decorations word must be zero and nothing else.
  EXPECT_EQ(motif.substr(third + 2, 4), "0x0,") << motif;
  EXPECT_NE(property(s.xid(), "_NET_WM_ICON").find("Icon (64 x 64)"), std::string::npos)
      << property(s.xid(), "_NET_WM_ICON").substr(0, 200);
  EXPECT_NE(property(s.xid(), "WM_NAME").find("\"Pellmora Test\""), std::string::npos);
}

TEST(ChromeWindow, CloseButtonOnlyWhenClosable) {
  Shown with(true);
  Shown without(false);
  const auto count = [](Fl_Double_Window& w) { return widget_tree(w).size(); };
  // Border, bar, and the close button when there is one.
  EXPECT_EQ(count(with.window()), 3U);
  EXPECT_EQ(count(without.window()), 2U);
  const int lh = text::line_height(fonts().regular, TITLE_SIZE);
  const Node close = widget_tree(with.window()).back();
  // These values match close_rect from bar_layout: 9 px from the right edge, a square one line
  // high.
  EXPECT_EQ(close.x, 300 - lh - 9);
  EXPECT_EQ(close.y, 9);
  EXPECT_EQ(close.w, lh);
}

TEST(ChromeWindow, TaskbarButtonFollowsTheShowOperation) {
  Shown dialog(true);
  dialog.chrome->show();
  ASSERT_TRUE(wait_viewable(dialog.window()));
  EXPECT_TRUE(wait_until([&] { return shows_state(dialog.xid(), "_NET_WM_STATE_SKIP_TASKBAR"); }));

  Shown main(true);
  main.chrome->show_in_taskbar();
  ASSERT_TRUE(wait_viewable(main.window()));
  // The window is already shown here, so this second call must leave it shown without adding
  // either state.
  main.chrome->show_in_taskbar();  // raising again only shows it
  EXPECT_TRUE(main.window().shown());
  EXPECT_FALSE(shows_state(main.xid(), "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_FALSE(shows_state(main.xid(), "_NET_WM_STATE_ABOVE"));
}

// The pixels of a screen rectangle.
std::vector<unsigned long> screen_pixels(const ScreenRect& r) {
  // XSync flushes the request queue, so the image is taken after the requests sent so far have
  // been processed.
  XSync(fl_display, False);
  std::vector<unsigned long> out;
  // The pixels are read from the root window, so they show whatever is on top in that rectangle.
  XImage* image = XGetImage(fl_display, DefaultRootWindow(fl_display), r.x, r.y, static_cast<unsigned>(r.w),
                            static_cast<unsigned>(r.h), AllPlanes, ZPixmap);
  if (image == nullptr) return out;
  for (int y = 0; y < r.h; ++y) {
    for (int x = 0; x < r.w; ++x) out.push_back(XGetPixel(image, x, y));
  }
  XDestroyImage(image);
  return out;
}

// tint2 decides whether a window gets a taskbar button once, when the window
// manager first lists it, and never looks at its states again: the main
// window, shown afresh twenty times (as each start of the program does),
// gets its button every time, and a dialog never does.
TEST(ChromeWindow, EveryFreshShowInTheTaskbarGetsATint2Button) {
  pellmora::testing::TempDir dir("chrome-tint2");
  // Debian's panel with its taskbar alone: no clock to change the pixels.
  std::string conf = pellmora::testing::read_file("/etc/xdg/tint2/tint2rc");
  const auto items = conf.find("panel_items = ");
  ASSERT_NE(items, std::string::npos);
  // Replaces the whole panel_items line with the taskbar item alone, so the panel shows nothing
  // else that changes its pixels.
  conf.replace(items, conf.find('\n', items) - items, "panel_items = T");
  pellmora::testing::write_file(dir / "tint2rc", conf);
  pellmora::testing::Launch launch;
  launch.args = {"-c", (dir / "tint2rc").string()};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) launch.env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  launch.output_dir = dir.path();
  launch.tag = "tint2";
  auto panel = pellmora::testing::Process::start("/usr/bin/tint2", launch);

  std::optional<ScreenRect> bar;
  ASSERT_TRUE(wait_until([&] {
    std::istringstream ids(run({"xdotool", "search", "--onlyvisible", "--class", "tint2"}).out);
    unsigned long id = 0;
    if (!(ids >> id)) return false;
    bar = screen_rect(xid_text(id));
    // Waits for a panel larger than 100 by 10 px, so an empty or not yet mapped window is not
    // taken.
    return bar && bar->w > 100 && bar->h > 10;
  })) << "no tint2 panel";
  // The empty taskbar, once tint2 has drawn it and it holds still.
  std::vector<unsigned long> empty;
  ASSERT_TRUE(wait_until([&] {
    const auto now = screen_pixels(*bar);
    const bool still = now == empty;
    empty = now;
    // A wait on a condition that is never true only pauses for its timeout. Sampling stops once
    // two samples 300 ms apart are equal.
    if (!still) wait_until([] { return false; }, std::chrono::milliseconds(300));
    return still;
  }));
  // Any change of the panel's pixels from the empty taskbar counts as a taskbar button.
  const auto button_shown = [&] { return screen_pixels(*bar) != empty; };

  Shown dialog(true, "A dialog");
  dialog.chrome->show();
  ASSERT_TRUE(wait_viewable(dialog.window()));
  EXPECT_FALSE(wait_until(button_shown, std::chrono::seconds(2))) << "a dialog has no taskbar button";
  dialog.window().hide();

  int without = 0;
  // Each pass builds a new Shown, and it is destroyed at the end of the pass, so each show is a
  // first show of a new window.
  for (int start = 0; start < 20; ++start) {
    Shown main(true, "Pellmora " + std::to_string(start));
    main.chrome->show_in_taskbar();
    ASSERT_TRUE(wait_viewable(main.window()));
    if (!wait_until(button_shown, std::chrono::seconds(10))) ++without;
    main.window().hide();
    // The next pass starts only once the panel is back to the empty taskbar, so every pass
    // compares against the same pixels.
    ASSERT_TRUE(wait_until([&] { return !button_shown(); })) << "the button stayed after the window went";
  }
  EXPECT_EQ(without, 0) << "starts without a taskbar button, of 20";
}

TEST(ChromeWindow, DragOnTheTitleBarMovesTheWindow) {
  Shown s(false);
  s.chrome->show();
  ASSERT_TRUE(wait_viewable(s.window()));
  const auto before = screen_rect(s.xid());
  ASSERT_TRUE(before.has_value());
  // The press is 5 px below the window's top edge, inside the title bar, which is at least 18 px
  // tall.
  ASSERT_TRUE(move_pointer(before->x + 150, before->y + 5));
  ASSERT_TRUE(xdotool({"mousedown", "1"}));
  ASSERT_TRUE(move_pointer(before->x + 200, before->y + 45));
  // The pointer moves 100 px right and 80 px down in total, and the window must move by exactly
  // that offset.
  ASSERT_TRUE(move_pointer(before->x + 250, before->y + 85));
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  EXPECT_TRUE(wait_until([&] {
    const auto now = screen_rect(s.xid());
    return now && now->x == before->x + 100 && now->y == before->y + 80;
  })) << screen_rect(s.xid())->x
      << "," << screen_rect(s.xid())->y;
}

TEST(ChromeWindow, CloseButtonReleasedOutsideStillCloses) {
  Shown s(true);
  s.chrome->show();
  ASSERT_TRUE(wait_viewable(s.window()));
  const auto at = screen_rect(s.xid());
  const Node close = widget_tree(s.window()).back();
  // The press lands on the centre of the close button, and the release comes over the content
  // area.
  ASSERT_TRUE(move_pointer(at->x + close.x + close.w / 2, at->y + close.y + close.h / 2));
  ASSERT_TRUE(xdotool({"mousedown", "1"}));
  ASSERT_TRUE(move_pointer(at->x + 20, at->y + 100));
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  EXPECT_TRUE(wait_until([&] { return *s.chrome->closed; }));
  EXPECT_FALSE(s.chrome->is_open());
}

TEST(ChromeWindow, EscapeNeverHidesAndTheWindowManagersCloseActsLikeTheCloseButton) {
  Shown s(true);
  s.chrome->show();
  ASSERT_TRUE(wait_viewable(s.window()));
  ASSERT_TRUE(focus(s.window()));
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Escape", "Escape"}));
  // A key nobody takes comes to the global handlers after the Escapes were
  // dealt with: once it is seen, so were they.
  static bool marker_seen = false;
  marker_seen = false;
  // The flag is static because a lambda without captures is needed to convert to Fl_Event_Handler.
  const Fl_Event_Handler marker = [](int event) {
    if (event == FL_SHORTCUT && Fl::event_key() == 'm') marker_seen = true;
    return 0;
  };
  Fl::add_handler(marker);
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "m"}));
  EXPECT_TRUE(wait_until([] { return marker_seen; }));
  Fl::remove_handler(marker);
  EXPECT_TRUE(s.chrome->is_open());
  EXPECT_FALSE(*s.chrome->closed);

  // wmctrl sends the window manager's close request, which must take the same path as the close
  // button and set the flag.
  ASSERT_EQ(run({"wmctrl", "-i", "-c", s.xid()}).exit_code, 0);
  EXPECT_TRUE(wait_until([&] { return *s.chrome->closed; }));
  EXPECT_FALSE(s.chrome->is_open());
}

TEST(ChromeWindow, SetBrandChangesTheBarOnlyWhenSomethingChanged) {
  pellmora_ipc::payload::ServiceStatus branded;
  branded.branding.raw_product_name = "Acme";
  branded.branding.accent_color = "#FF0000";
  BarBrand brand("UPS", std::nullopt);
  EXPECT_FALSE(brand.set("UPS", std::nullopt));
  // With no status, the bar's accent is expected to be the theme's default colour.
  EXPECT_EQ(brand.read().second, paint::rgb(0x5B8CFF));
  EXPECT_TRUE(brand.set("Acme", branded));
  EXPECT_EQ(brand.read(), (std::pair<std::string, Fl_Color>{"Acme", paint::rgb(0xFF0000)}));
  // Setting the same title and status again reports no change.
  EXPECT_FALSE(brand.set("Acme", branded));

  Shown s(true, "UPS");
  s.chrome->show();
  ASSERT_TRUE(wait_viewable(s.window()));
  s.chrome->set_brand("Acme", branded);
  EXPECT_STREQ(s.window().label(), "Acme");
  EXPECT_TRUE(wait_until([&] { return property(s.xid(), "WM_NAME").find("\"Acme\"") != std::string::npos; }));
}

TEST(ChromeWindow, SetHeightResizesWindowAndBorder) {
  Shown s(false);
  s.chrome->show();
  ASSERT_TRUE(wait_viewable(s.window()));
  s.chrome->set_height(400);
  EXPECT_EQ(s.window().h(), 400);
  // The first widget is the border, so it must follow the new height. The widget after it is the
  // bar, which must keep bar_height.
  EXPECT_EQ(widget_tree(s.window()).front().h, 400);
  // The bar keeps its place and size.
  EXPECT_EQ(widget_tree(s.window())[1].h, s.chrome->bar_height);
  EXPECT_TRUE(wait_until([&] {
    const auto r = screen_rect(s.xid());
    return r && r->h == 400;
  }));
}

}  // namespace
}  // namespace pellmora_chrome::window
