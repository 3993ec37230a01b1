// The settings window on a small screen (1024x600, as a netbook's) with a
// panel along its bottom: it fits the work area the panel leaves, opens
// inside it, and its page scrolls to its very end.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Scroll.H>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include <pellmora_chrome/testing/x11_environment.hpp>
#include <pellmora_settings/window.hpp>

namespace pellmora_settings::window {
namespace {

namespace rig = pellmora_chrome::testing;
using pellmora_ipc::client::ClientEvent;

constexpr std::uint64_t AT = 1'800'000'000;
constexpr int PANEL = 24;

pellmora_ipc::payload::ServiceStatus enrolled_status() {
  pellmora_ipc::payload::ServiceStatus s;
  s.agent_version = "0.5.3";
  s.agent_id = "agent-7";
  s.enrolled = true;
  s.cloud_url = "https://cloud.example.com";
  s.source = "snmp";
  return s;
}

pellmora_ipc::config::ConfigView view() {
  pellmora_ipc::config::ConfigView v;
  v.based_on = "f1";
  v.source = pellmora_ipc::config::SourceChoice::Snmp;
  pellmora_ipc::config::SnmpTargetView t;
  t.host = "10.0.0.5";
  t.port = 161;
  t.community_set = true;
  v.snmp_targets.push_back(t);
  v.shutdown = {false, std::nullopt, 10, 60};
  return v;
}

// The lowest edge of what the page holds, in window coordinates.
int page_bottom(const Fl_Scroll& scroll) {
  int bottom = 0;
  for (int i = 0; i < scroll.children(); ++i) {
    const Fl_Widget* w = scroll.child(i);
    if (w == &scroll.scrollbar || w == &scroll.hscrollbar) continue;
    bottom = std::max(bottom, w->y() + w->h());
  }
  return bottom;
}

TEST(SmallScreen, TheWindowFitsTheWorkAreaOpensInsideItAndItsPageScrollsToTheEnd) {
  rig::BottomPanel panel(PANEL);
  std::optional<rig::ScreenRect> area;
  ASSERT_TRUE(rig::wait_until([&] {
    area = rig::published_work_area();
    return area && area->h == 600 - PANEL;
  })) << (area ? std::to_string(area->h) : std::string("no work area"))
      << "\n"
      << rig::server_report();
  ASSERT_EQ(area->w, 1024);

  state::Console console;
  Shell shell = Shell::open(console, rig::fonts());
  const auto tell = [&](ClientEvent event) { console.apply_at(std::move(event), AT); };
  tell({ClientEvent::Connected{true, "0.5.3"}});
  tell({ClientEvent::ServiceStatus{enrolled_status()}});
  tell({ClientEvent::Snapshot{{}}});
  shell.select_tab(Tab::Configuration);
  shell.sync(console, AT);
  tell({ClientEvent::ConfigView{view()}});
  shell.sync(console, AT);
  const Fl_Window& window = *shell.chrome().window;
  ASSERT_TRUE(rig::wait_viewable(window));

  // Where the window manager put it, all of it within the work area.
  const std::string xid = rig::xid_of(window);
  std::optional<rig::ScreenRect> at;
  const auto inside = [&] {
    at = rig::screen_rect(xid);
    return at && at->x >= area->x && at->y >= area->y && at->x + at->w <= area->x + area->w &&
           at->y + at->h <= area->y + area->h;
  };
  EXPECT_TRUE(rig::wait_until(inside, std::chrono::seconds(5)))
      << (at ? std::to_string(at->x) + "," + std::to_string(at->y) + " " + std::to_string(at->w) + "x" +
                   std::to_string(at->h)
             : std::string("not on the screen"));

  // The wheel over the page takes it to its end, and the end is in view.
  const Fl_Scroll& scroll = *shell.scroll_area();
  ASSERT_GT(shell.content_height(), scroll.h()) << "the editor's page is taller than the window";
  const auto centre = rig::screen_centre(window, scroll);
  ASSERT_TRUE(centre && rig::move_pointer(centre->first, centre->second));
  const int end = shell.content_height() - scroll.h();
  ASSERT_TRUE(rig::wait_until([&] {
    rig::xdotool({"click", "5"});
    shell.sync(console, AT);
    return shell.offset() == end;
  })) << shell.offset()
      << " of " << end;
  shell.sync(console, AT);
  Fl::flush();
  EXPECT_LE(page_bottom(scroll), scroll.y() + scroll.h());
  EXPECT_LE(scroll.y() + scroll.h(), window.h());
  rig::document(window, "settings_small_screen");
}

}  // namespace
}  // namespace pellmora_settings::window
