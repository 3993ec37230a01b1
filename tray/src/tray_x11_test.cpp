// The icon and the shell inside this process, on the rig's X server with a
// real tray host.
#include <FL/Fl.H>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <pellmora/testing/files.hpp>
#include <pellmora_chrome/testing/x11_environment.hpp>
#include <pellmora_chrome/text.hpp>
#include "shell.hpp"
#include "tray.hpp"
#include <tray_rig.hpp>

namespace pellmora_tray {
namespace {

using namespace std::chrono_literals;
using pellmora::testing::TempDir;
using pellmora_chrome::testing::wait_until;
using pellmora_ipc::payload::Health;
using tray::Tray;
namespace t = pellmora_tray::testing;

std::unique_ptr<Tray> make_tray(const std::string& name = "UPS") {
  auto made = Tray::create(name, nullptr);
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : nullptr;
}

bool docked_now(Tray& tray) {
  tray.poll();  // a new host is taken up on the next poll
  return tray.window() != 0 && t::docked(tray.window());
}

TEST(TrayIcon, DocksInTrayerAndShowsEachHealthGlyph) {
  TempDir dir("tray-icon");
  auto host = t::start_trayer(dir.path());
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(wait_until([&] { return docked_now(*tray); })) << "the icon never docked in trayer";
  EXPECT_EQ(tray->health(), Health::Unknown);
  EXPECT_EQ(t::compare_glyph(tray->window(), "glyph_unknown"), "");
  const std::pair<Health, std::string> glyphs[] = {{Health::Online, "glyph_online"},
                                                   {Health::OnBattery, "glyph_onbattery"},
                                                   {Health::Alarm, "glyph_alarm"},
                                                   {Health::Unreachable, "glyph_unreachable"}};
  for (const auto& [health, name] : glyphs) {
    tray->set_health(health);
    EXPECT_EQ(tray->health(), health);
    EXPECT_EQ(t::compare_glyph(tray->window(), name), "");
  }
}

TEST(TrayIcon, WaitsForAHostAndDocksAgainWhenANewOneAppears) {
  TempDir dir("tray-icon");
  auto tray = make_tray("R&D @lab/UPS");
  ASSERT_TRUE(tray);
  wait_until([] { return false; }, 300ms);
  EXPECT_EQ(tray->window(), 0U) << "no host: nothing to dock in, and no error";

  auto host = t::start_tint2(dir.path());
  ASSERT_TRUE(wait_until([&] { return docked_now(*tray); })) << "the icon never docked in tint2";
  tray->set_health(Health::OnBattery);
  const unsigned long first = tray->window();

  host.stop();
  // The dead host's icon would sit on the root window as a stray square.
  ASSERT_TRUE(wait_until([&] {
    tray->poll();
    return tray->window() == 0;
  })) << "the icon stayed after its host died";
  EXPECT_FALSE(t::viewable(first));

  auto again = t::start_tint2(dir.path());
  ASSERT_TRUE(wait_until([&] { return docked_now(*tray); })) << "the icon never came back";
  EXPECT_EQ(tray->health(), Health::OnBattery);
}

TEST(TrayIcon, MenuOffersOpenSettingsAndQuit) {
  TempDir dir("tray-icon");
  auto host = t::start_trayer(dir.path());
  auto tray = make_tray("R&D @lab/UPS");
  ASSERT_TRUE(tray);
  ASSERT_TRUE(wait_until([&] { return docked_now(*tray); }));

  struct Case {
    int item;
    std::optional<tray::TrayCommand> command;
  };
  for (const Case c : {Case{1, tray::TrayCommand::OpenSettings}, Case{2, tray::TrayCommand::Quit}}) {
    std::optional<tray::TrayCommand> got;
    // The menu runs inside poll(), as it does in the program's loop.
    std::thread keys = t::pick_when_shown(c.item);
    const bool clicked = t::right_click(tray->window());
    const bool chosen = clicked && wait_until([&] {
                          for (const auto command : tray->poll()) got = command;
                          return got.has_value();
                        });
    keys.join();
    ASSERT_TRUE(clicked);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(got, c.command);
  }
  ASSERT_TRUE(t::double_click(tray->window()));
  std::optional<tray::TrayCommand> got;
  ASSERT_TRUE(wait_until([&] {
    for (const auto command : tray->poll()) got = command;
    return got.has_value();
  }));
  EXPECT_EQ(got, tray::TrayCommand::OpenSettings);
}

// Neither trayer nor tint2 shows a tooltip for an XEmbed icon: the icon shows
// its own, with the product name, while the pointer rests on it.
TEST(TrayIcon, ShowsItsTooltipInTrayerAndTint2) {
  using Start = pellmora::testing::Process (*)(const std::filesystem::path&);
  const std::pair<const char*, Start> hosts[] = {{"trayer", &t::start_trayer}, {"tint2", &t::start_tint2}};
  for (const auto& [name, start] : hosts) {
    TempDir dir("tray-tooltip");
    auto host = start(dir.path());
    auto tray = make_tray("Acme Power");
    ASSERT_TRUE(tray);
    ASSERT_TRUE(wait_until([&] { return docked_now(*tray); })) << name;
    // Where the host has settled the icon on the screen: trayer first places
    // it off the screen, then grows its panel before it moves it back.
    const auto at = t::reachable_point(tray->window());
    ASSERT_TRUE(at) << name << ": " << t::place_report(tray->window());
    ASSERT_TRUE(pellmora_chrome::testing::move_pointer(at->first, at->second))
        << name << ": " << t::place_report(tray->window());
    std::optional<unsigned long> tip;
    ASSERT_TRUE(wait_until([&] {
      tray->poll();
      tip = t::shown_window_of_class(std::string(tray::TOOLTIP_CLASS));
      return tip.has_value();
    })) << name
        << ": no tooltip";
    const std::string title = pellmora_chrome::testing::property(pellmora_chrome::testing::xid_text(*tip), "WM_NAME");
    EXPECT_NE(title.find("\"Acme Power\""), std::string::npos) << name << ": " << title;
    const auto box = pellmora_chrome::testing::screen_rect(pellmora_chrome::testing::xid_text(*tip));
    const auto area = t::work_area();
    ASSERT_TRUE(box && area) << name;
    EXPECT_TRUE((t::Box{box->x, box->y, box->w, box->h}.inside(*area))) << name;
    if (std::string(name) == "tint2") {
      tray->set_brand("Acme Power Pro");
      wait_until(
          [&] {
            tray->poll();
            return false;
          },
          200ms);
      pellmora_chrome::testing::document(*Fl::first_window(), "tray_tooltip");
    }

    ASSERT_TRUE(pellmora_chrome::testing::move_pointer(area->x + area->w / 2, area->y + area->h / 2)) << name;
    EXPECT_TRUE(wait_until([&] {
      tray->poll();
      return !t::shown_window_of_class(std::string(tray::TOOLTIP_CLASS));
    })) << name
        << ": the tooltip stayed after the pointer left";
  }
}

// The product name heads the menu as it is: "@" symbols and "&" shortcuts,
// FLTK's notation in menu labels, do not act on it.
TEST(TrayIcon, TheMenuTitleShowsTheProductNameLiterally) {
  TempDir dir("tray-names");
  auto host = t::start_trayer(dir.path());
  const std::string names[] = {"@",
                               "@@",
                               "@home",
                               "&",
                               "&&",
                               "<b>UPS</b>",
                               "Rack & Tower <b>UPS</b> 3000 @home /lab",
                               "UPS @-> rack @@2",
                               "\u05d0\u05e1\u05e4\u05e7\u05ea \u05db\u05d5\u05d7 @2"};
  for (const std::string& name : names) {
    auto tray = make_tray(name);
    ASSERT_TRUE(tray);
    ASSERT_TRUE(wait_until([&] { return docked_now(*tray); })) << name;
    const int expected = pellmora_chrome::text::width(FL_HELVETICA, 14, name);
    t::MenuPicture shot;
    std::thread look = t::picture_menu(shot);
    const bool clicked = t::right_click(tray->window());
    if (clicked) tray->poll();  // the menu runs inside, until dismissed
    look.join();
    ASSERT_TRUE(clicked) << name;
    ASSERT_FALSE(shot.pixels.empty()) << name;
    // The title's row: the top third, inside the menu's bevel.
    const int rows = shot.box.h / 3;
    const unsigned long bg = shot.at(shot.box.w - 6, rows / 2);
    int left = shot.box.w;
    int right = -1;
    for (int y = 3; y < rows - 4; ++y) {  // above the divider under the title
      for (int x = 4; x < shot.box.w - 4; ++x) {
        if (shot.at(x, y) == bg) continue;
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
    ASSERT_GE(right, left) << name << ": no title";
    EXPECT_NEAR(right - left + 1, expected, 3) << name;
  }
}

std::string text_of(const t::Box& b) {
  return std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.w) + "x" + std::to_string(b.h);
}

// Under tint2's own panel at the bottom of the 1280x800 screen (a work area
// of 0,0 1280x770) or under one at the top, the menu opens inside the work
// area and stays where it opened while the pointer goes to its last row
// (FLTK scrolls a menu whose row reaches the work area's edge): a click there
// is "Quit".
TEST(TrayIcon, TheMenuOpensInsideTheWorkAreaAndHoldsStillUnderAPanelAtEitherEdge) {
  struct Case {
    const char* name;
    t::Edge edge;
    std::optional<t::Box> area;
  };
  for (const Case& c : {Case{"bottom", t::Edge::Bottom, t::Box{0, 0, 1280, 770}}, Case{"top", t::Edge::Top, {}}}) {
    TempDir dir("tray-menu");
    auto host = c.edge == t::Edge::Bottom ? t::start_tint2(dir.path()) : t::start_tint2_at(dir.path(), c.edge);
    auto tray = make_tray();
    ASSERT_TRUE(tray);
    ASSERT_TRUE(wait_until([&] { return docked_now(*tray); })) << c.name;
    // The window manager takes the panel off the work area.
    int sx = 0;
    int sy = 0;
    int sw = 0;
    int screen_h = 0;
    Fl::screen_xywh(sx, sy, sw, screen_h);
    ASSERT_TRUE(wait_until([&] {
      const auto area = t::work_area();
      return area && area->h < screen_h && (c.edge == t::Edge::Top) == (area->y > 0);
    })) << c.name;
    if (c.area) {
      ASSERT_EQ(t::work_area(), c.area) << c.name << ": " << text_of(*t::work_area());
    }

    t::MenuSeen seen;
    std::thread pick = t::pick_last_row(seen);
    const bool clicked = t::right_click(tray->window());
    std::optional<tray::TrayCommand> got;
    const bool chosen = clicked && wait_until([&] {
                          for (const auto command : tray->poll()) got = command;
                          return got.has_value();
                        });
    pick.join();
    ASSERT_TRUE(clicked) << c.name;
    ASSERT_TRUE(seen.opened && seen.settled && seen.area) << c.name;
    const std::string where = std::string(c.name) + ": menu at " + text_of(*seen.opened) + ", then at " +
                              text_of(*seen.settled) + ", work area " + text_of(*seen.area);
    EXPECT_TRUE(seen.opened->inside(*seen.area)) << where;
    EXPECT_EQ(*seen.settled, *seen.opened) << where;
    EXPECT_TRUE(chosen) << where;
    EXPECT_EQ(got, tray::TrayCommand::Quit) << c.name;
  }
}

}  // namespace
}  // namespace pellmora_tray
