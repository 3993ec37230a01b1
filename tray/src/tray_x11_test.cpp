// The icon and the shell inside this process, on the rig's X server with a
// real tray host.
#include <FL/Fl.H>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pellmora/testing/files.hpp"
#include "pellmora_chrome/testing/x11_environment.hpp"
#include "shell.hpp"
#include "tray.hpp"
#include "tray_rig.hpp"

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

}  // namespace
}  // namespace pellmora_tray
