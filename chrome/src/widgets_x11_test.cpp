// Buttons, toggles, picks, fields, tabs and the scrollbar, driven through a
// real X server with xdotool.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <pellmora_chrome/button.hpp>
#include <pellmora_chrome/input.hpp>
#include <pellmora_chrome/pick.hpp>
#include <pellmora_chrome/scrollbar.hpp>
#include <pellmora_chrome/tabs.hpp>
#include <pellmora_chrome/testing/x11_environment.hpp>
#include <pellmora_chrome/toggle.hpp>
#include <pellmora_chrome/window.hpp>

namespace pellmora_chrome {
namespace {

using namespace pellmora_chrome::testing;
using paint::Surface;

// A window to put widgets in: build them in the constructor's callback, then
// the window is shown and has the keyboard focus.
struct Stage {
  explicit Stage(const std::function<void()>& build, bool closable = false) {
    chrome = std::make_unique<window::Chrome>(
        window::Chrome::open(window::ChromeSpec{"Widgets", std::nullopt, 480, closable}, fonts(), 420));
    build();
    chrome->end();
    chrome->show_in_taskbar();
    EXPECT_TRUE(wait_viewable(window()));
    EXPECT_TRUE(focus(window()));
  }
  Fl_Double_Window& window() { return *chrome->window; }
  std::optional<std::pair<int, int>> centre(const Fl_Widget& w) { return screen_centre(window(), w); }
  // The screen point of a window point.
  std::pair<int, int> at(int x, int y) {
    const auto r = screen_rect(xid_of(window()));
    return {r->x + x, r->y + y};
  }
  bool keys(const std::vector<std::string>& names) {
    std::vector<std::string> args{"key", "--clearmodifiers"};
    args.insert(args.end(), names.begin(), names.end());
    return xdotool(args);
  }
  std::unique_ptr<window::Chrome> chrome;
};

// Events are handled in order: once a later marker has been seen, every
// earlier input has been handled too. The marker is a press on a spare
// button at the bottom of the stage.
struct Marker {
  void build() {
    spare = button::button(Rect{380, 400, 90, 40}, "marker", fonts().regular, Surface::Neutral, true);
    spare.set_callback([this] { ++seen; });
  }
  bool flush(Stage& stage) {
    const int before = seen;
    return click(stage.window(), *spare.widget) && wait_until([&] { return seen > before; });
  }
  button::Button spare;
  int seen = 0;
};

TEST(ButtonX11, ReleaseOutsideOrOnADisabledButtonDoesNotFire) {
  button::Button b;
  button::Button off;
  Marker m;
  int fired = 0;
  int fired_off = 0;
  Stage s([&] {
    b = button::button(Rect{20, 60, 120, 36}, "Press me", fonts().regular, Surface::Neutral, true);
    off = button::button(Rect{160, 60, 120, 36}, "Disabled", fonts().regular, Surface::Neutral, false);
    m.build();
  });
  b.set_callback([&] { ++fired; });
  off.set_callback([&] { ++fired_off; });

  const auto c = s.centre(*b.widget);
  ASSERT_TRUE(move_pointer(c->first, c->second));
  ASSERT_TRUE(xdotool({"mousedown", "1"}));
  const auto outside = s.at(300, 300);
  ASSERT_TRUE(move_pointer(outside.first, outside.second));
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  ASSERT_TRUE(m.flush(s));
  EXPECT_EQ(fired, 0);

  // A disabled button takes the press (nothing below it gets it) and fires nothing.
  const auto d = s.centre(*off.widget);
  ASSERT_TRUE(move_pointer(d->first, d->second));
  ASSERT_TRUE(xdotool({"mousedown", "1"}));
  EXPECT_TRUE(wait_until([&] { return Fl::pushed() == off.widget; }));
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  ASSERT_TRUE(m.flush(s));
  EXPECT_EQ(fired_off, 0);
  EXPECT_NE(Fl::focus(), off.widget);

  ASSERT_TRUE(click(s.window(), *b.widget));
  EXPECT_TRUE(wait_until([&] { return fired == 1; }));
  EXPECT_EQ(Fl::focus(), b.widget);  // a click also gives it the focus
}

TEST(ButtonX11, TabThenSpacePressesTheFocusedButton) {
  button::Button first;
  button::Button second;
  int fired_first = 0;
  int fired_second = 0;
  Stage s([&] {
    first = button::button(Rect{20, 60, 120, 36}, "First", fonts().regular, Surface::Neutral, true);
    second = button::button(Rect{160, 60, 120, 36}, "Second", fonts().regular, Surface::Neutral, true);
  });
  first.set_callback([&] { ++fired_first; });
  second.set_callback([&] { ++fired_second; });
  ASSERT_TRUE(wait_until([&] { return Fl::focus() == first.widget; }));
  EXPECT_TRUE(first.state->focused);

  ASSERT_TRUE(s.keys({"Tab"}));
  ASSERT_TRUE(wait_until([&] { return Fl::focus() == second.widget; }));
  EXPECT_FALSE(first.state->focused);
  ASSERT_TRUE(s.keys({"space"}));
  ASSERT_TRUE(wait_until([&] { return fired_second == 1; }));
  ASSERT_TRUE(s.keys({"Return", "KP_Enter"}));
  ASSERT_TRUE(wait_until([&] { return fired_second == 3; }));
  // Other keys do nothing; a later space shows they were handled.
  ASSERT_TRUE(s.keys({"a", "x", "Escape", "space"}));
  ASSERT_TRUE(wait_until([&] { return fired_second == 4; }));
  EXPECT_EQ(fired_first, 0);
}

TEST(ToggleX11, CheckFlipsRadioStaysOnAndSettersAreSilent) {
  toggle::Toggle check;
  toggle::Toggle radio;
  std::vector<bool> check_seen;
  std::vector<bool> radio_seen;
  Stage s([&] {
    const int h = toggle::height(fonts().regular, 14);
    check = toggle::toggle(Rect{20, 60, 200, h}, "Check", fonts().regular, Surface::Neutral, toggle::ToggleStyle::Check,
                           false);
    radio = toggle::toggle(Rect{20, 100, 200, h}, "Radio", fonts().regular, Surface::Neutral,
                           toggle::ToggleStyle::Radio, false);
  });
  check.on_toggle([&](bool on) { check_seen.push_back(on); });
  radio.on_toggle([&](bool on) { radio_seen.push_back(on); });

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(click(s.window(), *check.widget));
    ASSERT_TRUE(click(s.window(), *radio.widget));
  }
  ASSERT_TRUE(wait_until([&] { return check_seen.size() == 2 && radio_seen.size() == 2; }));
  EXPECT_EQ(check_seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(radio_seen, (std::vector<bool>{true, true}));

  check.set_on(true);
  radio.set_enabled(false);
  EXPECT_TRUE(check.is_on());
  EXPECT_TRUE(radio.is_on());  // a disabled toggle keeps its value
  ASSERT_TRUE(click(s.window(), *radio.widget));
  ASSERT_TRUE(click(s.window(), *check.widget));
  ASSERT_TRUE(wait_until([&] { return check_seen.size() == 3; }));
  EXPECT_EQ(radio_seen.size(), 2U);
  EXPECT_FALSE(check_seen.back());
}

TEST(ToggleX11, AFocusedToggleAnswersSpaceAndEnter) {
  toggle::Toggle check;
  Marker m;
  std::vector<bool> seen;
  Stage s([&] {
    check = toggle::toggle(Rect{20, 60, 200, toggle::height(fonts().regular, 14)}, "Check", fonts().regular,
                           Surface::Neutral, toggle::ToggleStyle::Check, false);
    m.build();
  });
  check.on_toggle([&](bool on) { seen.push_back(on); });
  ASSERT_TRUE(wait_until([&] { return Fl::focus() == check.widget; }));
  ASSERT_TRUE(s.keys({"space", "b", "Return", "Tab", "shift+Tab", "KP_Enter"}));
  ASSERT_TRUE(m.flush(s));
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
}

TEST(PickX11, ChoosingARowLeavesOnlyItOnAndReportsItsOption) {
  pick::Pick p;
  pick::Pick unknown;
  std::vector<pick::Choice> seen;
  Stage s([&] {
    p = pick::pick(Rect{20, 60, 200, 0}, fonts().regular, Surface::Neutral, "None", {"Alpha", "Beta", "Gamma"},
                   std::nullopt);
    unknown =
        pick::pick(Rect{240, 60, 200, 0}, fonts().regular, Surface::Neutral, "None", {"Alpha"}, std::string("Omega"));
  });
  EXPECT_EQ(p.selected_row(), std::optional<std::size_t>{0});
  EXPECT_EQ(unknown.selected_row(), std::nullopt);
  p.on_change([&](const pick::Choice& c) { seen.push_back(c); });

  ASSERT_TRUE(click(s.window(), *(*p.rows)[2].widget));
  ASSERT_TRUE(wait_until([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen.back(), std::optional<std::string>("Beta"));
  EXPECT_EQ(p.selected_row(), std::optional<std::size_t>{2});
  for (std::size_t i = 0; i < p.rows->size(); ++i) EXPECT_EQ((*p.rows)[i].is_on(), i == 2) << i;

  ASSERT_TRUE(click(s.window(), *(*p.rows)[0].widget));
  ASSERT_TRUE(wait_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), std::nullopt);
  const int row = toggle::height(fonts().regular, 14);
  EXPECT_EQ((*p.rows)[3].widget->y(), 60 + 3 * (row + 6));
}

TEST(FieldX11, TypingReportsTheWholeTextAndSetValueKeepsTheCaret) {
  input::Field f;
  std::vector<std::string> seen;
  Stage s([&] {
    f = input::field(Rect{20, 60, 300, input::field_height(fonts().regular, 14)}, fonts().regular, Surface::Neutral,
                     input::FieldKind::Text, true, std::nullopt);
  });
  f.on_change([&](const std::string& text) { seen.push_back(text); });
  ASSERT_TRUE(click(s.window(), *f.input));
  ASSERT_TRUE(wait_until([&] { return f.state->focused; }));
  ASSERT_TRUE(xdotool({"type", "--delay", "20", "ups1"}));
  ASSERT_TRUE(wait_until([&] { return f.value() == "ups1"; }));
  EXPECT_EQ(seen.back(), "ups1");
  EXPECT_EQ(seen.size(), 4U);

  f.input->position(2);
  f.set_value("ups1");
  EXPECT_EQ(f.input->position(), 2);
  f.set_value("rack-7");
  EXPECT_EQ(f.value(), "rack-7");
  EXPECT_EQ(seen.size(), 4U);  // a program's change is not a user's
}

TEST(FieldX11, ASecretFieldMasksAndCopiesNothing) {
  input::Field secret;
  input::Field plain;
  Stage s([&] {
    const int h = input::field_height(fonts().regular, 14);
    secret = input::field(Rect{20, 60, 300, h}, fonts().regular, Surface::Neutral, input::FieldKind::Secret, true,
                          std::nullopt);
    plain = input::field(Rect{20, 120, 300, h}, fonts().regular, Surface::Neutral, input::FieldKind::Text, true,
                         std::nullopt);
  });
  EXPECT_EQ(secret.input->input_type(), FL_SECRET_INPUT);
  ASSERT_TRUE(click(s.window(), *secret.input));
  ASSERT_TRUE(xdotool({"type", "--delay", "20", "hunter2"}));
  ASSERT_TRUE(wait_until([&] { return secret.value() == "hunter2"; }));
  // Select it all and try every way out: copy keys, and the selection itself.
  ASSERT_TRUE(s.keys({"ctrl+a", "ctrl+c", "ctrl+Insert"}));
  // One xdotool run for the whole drag: a field that starts dragging its text
  // out waits for the release inside FLTK, so the release must not wait on us.
  const auto c = s.centre(*secret.input);
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(c->first - 120), std::to_string(c->second), "mousedown", "1",
                       "mousemove", std::to_string(c->first + 140), std::to_string(c->second), "mouseup", "1"}));

  // Paste the clipboard and the primary selection into the plain field.
  ASSERT_TRUE(click(s.window(), *plain.input));
  ASSERT_TRUE(wait_until([&] { return plain.state->focused; }));
  ASSERT_TRUE(s.keys({"ctrl+v"}));
  const auto p = s.centre(*plain.input);
  ASSERT_TRUE(move_pointer(p->first, p->second));
  ASSERT_TRUE(xdotool({"click", "2"}));
  ASSERT_TRUE(xdotool({"type", "--delay", "20", "!"}));
  ASSERT_TRUE(wait_until([&] { return plain.value().find('!') != std::string::npos; }));
  EXPECT_EQ(plain.value().find("hunter"), std::string::npos) << plain.value();
  EXPECT_EQ(secret.value(), "hunter2");
}

TEST(FieldX11, ADisabledFieldKeepsThePaletteAndTakesNoFocus) {
  input::Field off;
  Stage s([&] {
    off = input::field(Rect{20, 60, 300, input::field_height(fonts().regular, 14)}, fonts().regular, Surface::Neutral,
                       input::FieldKind::Text, false, std::nullopt);
  });
  // Inside the frame, an empty disabled field is the palette's panel all over
  // (FLTK's own inactive look is a light grey slab).
  const Fl_Widget& in = *off.input;
  const Picture inside = picture(s.window(), in.x(), in.y(), in.w(), in.h());
  const unsigned long panel = pixel_of(paint::palette(Surface::Neutral).panel);
  const long other = static_cast<long>(
      std::count_if(inside.pixels.begin(), inside.pixels.end(), [&](unsigned long p) { return p != panel; }));
  EXPECT_EQ(other, 0) << "pixels of another colour than the panel";

  ASSERT_TRUE(click(s.window(), in));
  ASSERT_TRUE(xdotool({"type", "--delay", "20", "typed"}));
  wait_until([] { return false; }, 300ms);
  EXPECT_NE(Fl::focus(), off.input);
  EXPECT_FALSE(off.state->focused);
  EXPECT_EQ(off.value(), "");
}

// A redraw paints what lies behind a widget first: after the pointer has
// come and gone, or the brand has changed, a region looks as it did at first.
TEST(KitRedraw, ARegionLooksAsAtFirstAfterItsRedraws) {
  toggle::Toggle check;
  pick::Pick choice;
  Stage s(
      [&] {
        window::card(Rect{10, 50, 460, 200}, Surface::Neutral);
        check = toggle::toggle(Rect{30, 70, 200, toggle::height(fonts().regular, 14)}, "USB", fonts().regular,
                               Surface::Neutral, toggle::ToggleStyle::Check, false);
        choice =
            pick::pick(Rect{30, 110, 200, 0}, fonts().regular, Surface::Neutral, "None", {"USB", "SNMP"}, std::nullopt);
      },
      true);
  const int lh = text::line_height(fonts().regular, window::TITLE_SIZE);
  const Rect close = window::bar_layout(lh, 480).close_rect;
  const Fl_Widget& row = *(*choice.rows)[1].widget;
  // Somewhere nothing reacts to the pointer.
  const auto away = s.at(400, 400);
  const auto hover = [&](const Rect& r, int times) {
    return [&s, &away, r, times] {
      const Picture before = picture(s.window(), r.x, r.y, r.w, r.h);
      for (int i = 0; i < times; ++i) {
        const auto in = s.at(r.x + r.w / 2, r.y + r.h / 2);
        if (!move_pointer(in.first, in.second)) return false;
        // The hover look shows before the pointer leaves again.
        if (!wait_until([&] { return differing(picture(s.window(), r.x, r.y, r.w, r.h), before) > 0; })) return false;
        if (!move_pointer(away.first, away.second)) return false;
      }
      return true;
    };
  };
  const auto rect_of = [](const Fl_Widget& w) { return Rect{w.x() - 2, w.y() - 2, w.w() + 4, w.h() + 4}; };

  struct Case {
    std::string what;
    Rect region;
    std::function<bool()> disturb;
  };
  pellmora_ipc::payload::ServiceStatus branded;
  branded.branding.raw_product_name = "Another Product";
  branded.branding.accent_color = "#22AA55";
  const std::vector<Case> cases = {
      {"the close button once the pointer has left it", close, hover(close, 1)},
      {"the close button after a brand change", close,
       [&] {
         s.chrome->set_brand("Another Product", branded);
         return true;
       }},
      {"a check box hovered twelve times", rect_of(*check.widget), hover(rect_of(*check.widget), 12)},
      {"a pick row hovered twelve times", rect_of(row), hover(rect_of(row), 12)},
  };
  for (const Case& c : cases) {
    const Picture first = picture(s.window(), c.region.x, c.region.y, c.region.w, c.region.h);
    ASSERT_FALSE(first.pixels.empty()) << c.what;
    ASSERT_TRUE(c.disturb()) << c.what;
    long differ = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          differ = differing(picture(s.window(), c.region.x, c.region.y, c.region.w, c.region.h), first);
          return differ == 0;
        },
        5s))
        << c.what << ": " << differ << " pixels differ from the first picture";
  }
  document(s.window(), "kit_redrawn");
}

TEST(TabsX11, ClicksAndArrowsSelectTabs) {
  tabs::Tabs t;
  std::vector<std::size_t> seen;
  Stage s([&] {
    t = tabs::tabs(Rect{0, 40, 480, tabs::height(fonts().regular, 14)}, {"Status", "Configuration"}, fonts().regular,
                   Surface::Neutral, 0, std::nullopt);
  });
  t.on_change([&](std::size_t i) { seen.push_back(i); });
  const int status_w = text::width(fonts().regular, 14, "Status") + 36;
  const auto first = s.at(status_w / 2, 40 + 10);
  const auto second = s.at(status_w + 20, 40 + 10);

  // The selected tab: no callback, but the strip takes the focus.
  ASSERT_TRUE(move_pointer(first.first, first.second));
  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(wait_until([&] { return Fl::focus() == t.widget; }));
  ASSERT_TRUE(s.keys({"Left"}));  // first tab: ignored
  ASSERT_TRUE(move_pointer(second.first, second.second));
  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(wait_until([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen, (std::vector<std::size_t>{1}));
  EXPECT_EQ(*t.selected, 1U);

  ASSERT_TRUE(s.keys({"Right", "Left"}));  // last tab: Right ignored
  ASSERT_TRUE(wait_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 0}));

  t.set_selected(1);  // silent
  EXPECT_EQ(seen.size(), 2U);
}

// The strip takes a Tab stop: with the keyboard focus it draws a ring in the
// focus colour around the selected tab, where Left and Right act, and the
// ring goes with the focus.
TEST(TabsX11, TheStripShowsTheKeyboardFocus) {
  button::Button before;
  tabs::Tabs t;
  const int th = tabs::height(fonts().regular, 14);
  Stage s([&] {
    before = button::button(Rect{20, 120, 120, 36}, "Before", fonts().regular, Surface::Neutral, true);
    t = tabs::tabs(Rect{0, 40, 480, th}, {"Status", "Configuration"}, fonts().regular, Surface::Neutral, 0,
                   std::nullopt);
  });
  ASSERT_TRUE(wait_until([&] { return Fl::focus() == before.widget; }));
  const Picture unfocused = picture(s.window(), 0, 40, 480, th);
  const unsigned long ring = pixel_of(paint::palette(Surface::Neutral).focus_ring);
  const auto rings = [&](const Picture& p) { return std::count(p.pixels.begin(), p.pixels.end(), ring); };
  EXPECT_EQ(rings(unfocused), 0);

  ASSERT_TRUE(s.keys({"Tab"}));
  ASSERT_TRUE(wait_until([&] { return Fl::focus() == t.widget; }));
  const Picture focused = picture(s.window(), 0, 40, 480, th);
  EXPECT_GT(differing(unfocused, focused), 0) << keep(focused, "tabs-focused");
  EXPECT_GT(rings(focused), 20) << keep(focused, "tabs-focused");
  // Only around the selected tab.
  const int status_w = text::width(fonts().regular, 14, "Status") + 36;
  for (int y = 0; y < focused.h; ++y) {
    for (int x = status_w; x < focused.w; ++x) ASSERT_NE(focused.at(x, y), ring) << x << "," << y;
  }
  document(s.window(), "tabs_focused");

  ASSERT_TRUE(s.keys({"Tab"}));
  ASSERT_TRUE(wait_until([&] { return Fl::focus() != t.widget; }));
  EXPECT_EQ(differing(unfocused, picture(s.window(), 0, 40, 480, th)), 0);
}

TEST(ScrollBarX11, WheelPageStepAndDrag) {
  scrollbar::ScrollBar bar;
  scrollbar::ScrollBar empty;
  std::vector<std::int32_t> seen;
  Stage s([&] {
    bar = scrollbar::scrollbar(Rect{440, 60, 12, 200}, Surface::Neutral);
    empty = scrollbar::scrollbar(Rect{400, 60, 12, 200}, Surface::Neutral);
  });
  bar.set_track({1000, 400, 0});
  empty.set_track({300, 400, 0});
  bar.on_scroll([&](std::int32_t offset) { seen.push_back(offset); });
  const auto top = s.at(446, 60 + 10);

  // Wheel up at the start: no move, the handler still hears 0.
  ASSERT_TRUE(move_pointer(top.first, top.second));
  ASSERT_TRUE(xdotool({"click", "4"}));
  ASSERT_TRUE(wait_until([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen.back(), 0);
  ASSERT_TRUE(xdotool({"click", "5"}));
  ASSERT_TRUE(wait_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), 66);

  // A press below the thumb pages down by visible - 24.
  const auto low = s.at(446, 60 + 190);
  ASSERT_TRUE(move_pointer(low.first, low.second));
  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(wait_until([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen.back(), 442);

  // Dragging the thumb (now at 442 * 120 / 600 = 88) back to the top.
  const auto thumb = s.at(446, 60 + 88 + 40);
  ASSERT_TRUE(move_pointer(thumb.first, thumb.second));
  ASSERT_TRUE(xdotool({"mousedown", "1"}));
  ASSERT_TRUE(move_pointer(thumb.first, thumb.second - 60));
  ASSERT_TRUE(move_pointer(thumb.first, thumb.second - 200));
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  ASSERT_TRUE(wait_until([&] { return bar.track().offset == 0; }));
  EXPECT_EQ(seen.back(), 0);

  // Owner updates clamp and stay silent; nothing to scroll draws nothing.
  const auto heard = seen.size();
  bar.set_track({1000, 400, 5000});
  EXPECT_EQ(bar.track().offset, 600);
  bar.set_track({1000, 400, -3});
  EXPECT_EQ(bar.track().offset, 0);
  EXPECT_EQ(seen.size(), heard);
  EXPECT_FALSE(scrollbar::thumb(200, empty.track()).has_value());
}

}  // namespace
}  // namespace pellmora_chrome

namespace pellmora_chrome {
namespace {

// Every widget of the kit in one branded window, compared with a stored
// picture: colours, rounded corners, focus ring, disabled looks and the
// accent on the dot and the selected tab.
TEST(KitPicture, EveryWidgetLooksAsStored) {
  pellmora_ipc::payload::ServiceStatus brand;
  brand.branding.raw_product_name = "Acme Power";
  brand.branding.accent_color = "#46C08A";
  const auto& f = fonts();
  auto chrome = window::Chrome::open(window::ChromeSpec{"Acme Power", brand, 456, true}, f, 330);
  const int top = chrome.bar_height;
  const int th = tabs::height(f.regular, 14);
  tabs::tabs(Rect{0, top, 456, th}, {"Status", "Configuration"}, f.regular, Surface::Neutral, 1, brand);
  const int y = top + th + 18;
  window::card(Rect{18, y, 300, 250}, Surface::Neutral);
  text::line(Rect{36, y + 14, 260, text::line_height(f.bold, 15)}, "Back-UPS ES 700 @ rack 2",
             TextStyle{f.bold, 15, paint::TEXT});
  const int row = toggle::height(f.regular, 14);
  toggle::toggle(Rect{36, y + 44, 120, row}, "Enabled", f.regular, Surface::Neutral, toggle::ToggleStyle::Check, true);
  toggle::toggle(Rect{160, y + 44, 140, row}, "Disabled", f.regular, Surface::Neutral, toggle::ToggleStyle::Check,
                 false)
      .set_enabled(false);
  pick::pick(Rect{36, y + 74, 260, 0}, f.regular, Surface::Neutral, "None", {"USB", "SNMP"}, std::string("SNMP"));
  const int fh = input::field_height(f.regular, 14);
  auto text_field =
      input::field(Rect{36, y + 154, 260, fh}, f.regular, Surface::Neutral, input::FieldKind::Text, true, brand);
  text_field.set_value("192.0.2.10");
  auto secret =
      input::field(Rect{36, y + 160 + fh, 260, fh}, f.regular, Surface::Neutral, input::FieldKind::Secret, true, brand);
  secret.set_value("community");
  const int bh = text::line_height(f.regular, 13) + 18;
  auto focused = button::button(Rect{336, y, 100, bh}, "Test", f.regular, Surface::Neutral, true);
  button::button(Rect{336, y + bh + 12, 100, bh}, "Save", f.regular, Surface::Neutral, false);
  auto bar = scrollbar::scrollbar(Rect{424, y + 2 * bh + 30, 12, 150}, Surface::Neutral);
  bar.set_track({1000, 400, 300});
  chrome.end();
  chrome.show_in_taskbar();
  ASSERT_TRUE(wait_viewable(*chrome.window));
  ASSERT_TRUE(focus(*chrome.window));
  focused.focus();
  ASSERT_TRUE(wait_until([&] { return Fl::focus() == focused.widget; }));
  ASSERT_TRUE(move_pointer(1200, 780));
  EXPECT_EQ(compare_with_stored(xid_of(*chrome.window), "kit_widgets"), "");
}

}  // namespace
}  // namespace pellmora_chrome
