// The countdown window on a real X server with openbox.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <pellmora_chrome/countdown.hpp>
#include <pellmora_chrome/testing/x11_environment.hpp>

namespace pellmora_chrome::countdown {
namespace {

namespace fs = std::filesystem;
using namespace pellmora_chrome::testing;
using pellmora_ipc::shutdown::ShutdownCause;
using pellmora_ipc::shutdown::ShutdownNotice;

constexpr std::int64_t FAR = 100000;

Countdown scripted(bool can_defer, ShutdownCause cause = ShutdownCause::LowBattery) {
  ShutdownNotice n;
  n.episode = 7;
  n.cause = cause;
  n.device_uid = "usb:serial:3B1234X56789";
  n.deadline_ts = unix_now() + FAR;
  n.can_defer = can_defer;
  return Countdown{n, "Back-UPS ES 700", std::nullopt, fonts()};
}

std::string label_of(const Fl_Widget* w) { return w->label() != nullptr ? w->label() : ""; }

struct Opened {
  explicit Opened(Countdown c) : countdown(std::move(c)), w(countdown.open()) { EXPECT_TRUE(wait_viewable(window())); }
  ~Opened() { w.close(); }
  Fl_Double_Window& window() { return *w.chrome.window; }
  std::string xid() { return xid_of(window()); }
  std::int64_t deadline() const { return countdown.notice.deadline_ts; }
  Countdown countdown;
  CountdownWindow w;
};

TEST(CountdownWindow, OpensAboveOtherWindowsWithoutATaskbarButton) {
  Opened o(scripted(true));
  EXPECT_TRUE(wait_until([&] {
    const std::string state = property(o.xid(), "_NET_WM_STATE");
    return state.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
           state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
  })) << property(o.xid(), "_NET_WM_STATE");
  EXPECT_NE(property(o.xid(), "WM_NAME").find("\"UPS\""), std::string::npos);
  EXPECT_EQ(o.window().w(), WIDTH);
}

TEST(CountdownWindow, LaysOutItsTextsInOneColumn) {
  Opened o(scripted(true));
  const std::string tree = dump(o.window());
  for (const auto* text : {"Automatic shutdown", "Postpone", "Ignore"}) {
    EXPECT_NE(tree.find(std::string("\"") + text + "\""), std::string::npos) << tree;
  }
  EXPECT_NE(tree.find(headline(ShutdownCause::LowBattery, "Back-UPS ES 700")), std::string::npos) << tree;
  EXPECT_NE(tree.find(std::string(FIRST_NOTE)), std::string::npos) << tree;
  auto* postpone = find_labelled(o.window(), "Postpone");
  auto* ignore = find_labelled(o.window(), "Ignore");
  ASSERT_NE(postpone, nullptr);
  ASSERT_NE(ignore, nullptr);
  EXPECT_EQ(postpone->x(), COLUMN_X);
  EXPECT_EQ(ignore->x(), postpone->x() + postpone->w() + 9);
  EXPECT_EQ(ignore->y(), postpone->y());
  // 18 pixels below the buttons.
  EXPECT_EQ(o.window().h(), postpone->y() + postpone->h() + 18);
  // Every frame of the column is 420 wide at x 18 and below the previous one.
  int bottom = o.w.chrome.bar_height;
  for (const Node& n : widget_tree(o.window())) {
    if (n.w != COLUMN_W) continue;
    EXPECT_EQ(n.x, COLUMN_X) << n.label;
    EXPECT_GE(n.y, bottom) << n.label;
    bottom = n.y + n.h;
  }
}

TEST(CountdownWindow, CountdownLineChangesOnceASecond) {
  // A deadline close by, on the real clock.
  Countdown near = scripted(true);
  near.notice.deadline_ts = unix_now() + 30;
  Opened n(near);
  std::vector<std::string> seen;
  wait_until(
      [&] {
        n.w.tick(unix_now());
        const std::string now = label_of(n.w.line);
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        return seen.size() >= 3;
      },
      10s);
  ASSERT_GE(seen.size(), 3U);
  // Whole seconds, one step at a time.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const int before = std::atoi(seen[i - 1].c_str() + std::string("This computer will shut down in ").size());
    const int after = std::atoi(seen[i].c_str() + std::string("This computer will shut down in ").size());
    EXPECT_EQ(before - after, 1) << seen[i - 1] << " -> " << seen[i];
  }
}

TEST(CountdownWindow, TickChangesTheLineOnlyWhenTheSecondsChange) {
  Opened o(scripted(true));
  const std::int64_t d = o.deadline();
  o.w.tick(d - 2);
  EXPECT_EQ(label_of(o.w.line), "This computer will shut down in 2 seconds.");
  // A second tick in the same second leaves the line alone (a marker shows it).
  o.w.line->copy_label("marker");
  o.w.tick(d - 2);
  EXPECT_EQ(label_of(o.w.line), "marker");
  o.w.tick(d - 1);
  EXPECT_EQ(label_of(o.w.line), "This computer will shut down in 1 second.");
  o.w.tick(d);
  EXPECT_EQ(label_of(o.w.line), "Shutting down\u2026");
  o.w.tick(d + 50);
  EXPECT_EQ(label_of(o.w.line), "Shutting down\u2026");
}

TEST(CountdownWindow, PostponeIsDisabledWhenItCannotBeUsed) {
  Opened o(scripted(false));
  EXPECT_FALSE(o.w.postpone.state->enabled);
  EXPECT_TRUE(o.w.ignore.state->enabled);
  ASSERT_TRUE(click(o.window(), *o.w.postpone.widget));
  // Give the click time to arrive, then check that it changed nothing.
  ASSERT_TRUE(click(o.window(), *o.w.ignore.widget));
  ASSERT_TRUE(wait_until([&] { return o.w.answer->has_value(); }));
  EXPECT_EQ(*o.w.answer, Answer::Ignore);
}

TEST(CountdownWindow, TheLastButtonReleasedIsTheAnswer) {
  Opened o(scripted(true));
  EXPECT_FALSE(o.w.answer->has_value());
  ASSERT_TRUE(click(o.window(), *o.w.postpone.widget));
  ASSERT_TRUE(wait_until([&] { return *o.w.answer == std::optional{Answer::Postpone}; }));
  ASSERT_TRUE(click(o.window(), *o.w.ignore.widget));
  ASSERT_TRUE(wait_until([&] { return *o.w.answer == std::optional{Answer::Ignore}; }));
  // The buttons stay as they are.
  EXPECT_TRUE(o.w.postpone.state->enabled);
  EXPECT_TRUE(o.window().shown());
}

TEST(CountdownWindow, EscapeAndTheWindowManagersCloseAreIgnored) {
  Opened o(scripted(true));
  ASSERT_TRUE(focus(o.window()));
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Escape"}));
  ASSERT_EQ(run({"wmctrl", "-i", "-c", o.xid()}).exit_code, 0);
  // Both requests reach the window; a marker event sent after them shows they
  // have been handled.
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "space"}));
  ASSERT_TRUE(wait_until([&] { return o.w.answer->has_value(); }));
  EXPECT_TRUE(o.window().shown());
  EXPECT_TRUE(o.w.chrome.is_open());
  EXPECT_FALSE(*o.w.chrome.closed);
  EXPECT_NE(run({"xwininfo", "-id", o.xid()}).out.find("IsViewable"), std::string::npos);
}

TEST(CountdownWindow, CloseHidesAndRaiseBringsItBackOnTop) {
  Opened o(scripted(true));
  ASSERT_TRUE(click(o.window(), *o.w.ignore.widget));
  ASSERT_TRUE(wait_until([&] { return o.w.answer->has_value(); }));
  o.w.close();
  EXPECT_FALSE(o.w.chrome.is_open());
  o.w.raise();
  ASSERT_TRUE(wait_viewable(o.window()));
  EXPECT_TRUE(
      wait_until([&] { return property(o.xid(), "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos; }));
  // The answer cell belongs to the owner: hiding and showing leave it alone.
  EXPECT_EQ(*o.w.answer, std::optional{Answer::Ignore});
}

TEST(CountdownWindow, OfflineStateDisablesTheAnswersAndGrowsTheWindow) {
  Opened o(scripted(true));
  const int normal = o.window().h();
  o.w.set_connected(true);  // the first call applies the connected state
  EXPECT_EQ(o.window().h(), normal);
  EXPECT_EQ(label_of(o.w.offline_note), "");

  o.w.set_connected(false);
  EXPECT_FALSE(o.w.postpone.state->enabled);
  EXPECT_FALSE(o.w.ignore.state->enabled);
  EXPECT_EQ(label_of(o.w.offline_note), OFFLINE_NOTE);
  const int note = text::measure(fonts().regular, 12, OFFLINE_NOTE, COLUMN_W);
  EXPECT_EQ(o.window().h(), normal + note + 9);
  EXPECT_EQ(o.w.offline_note->h(), note);
  EXPECT_TRUE(wait_until([&] {
    const auto r = screen_rect(o.xid());
    return r && r->h == normal + note + 9;
  }));

  // The same state again changes nothing (a marker shows it).
  o.w.offline_note->copy_label("marker");
  o.w.set_connected(false);
  EXPECT_EQ(label_of(o.w.offline_note), "marker");

  o.w.set_connected(true);
  EXPECT_TRUE(o.w.postpone.state->enabled);
  EXPECT_TRUE(o.w.ignore.state->enabled);
  EXPECT_EQ(label_of(o.w.offline_note), "");
  EXPECT_EQ(o.window().h(), normal);
}

TEST(CountdownWindow, ReconnectingKeepsPostponeOffWhenItCannotBeUsed) {
  Opened o(scripted(false));
  o.w.set_connected(false);
  o.w.set_connected(true);
  EXPECT_FALSE(o.w.postpone.state->enabled);
  EXPECT_TRUE(o.w.ignore.state->enabled);
}

// Screenshots: the window as the user sees it, compared with stored images.
// PELLMORA_UPDATE_SCREENSHOTS=1 writes the stored images (and the copies in
// doc/screenshots) from this run instead.
void check_picture(Opened& o, const std::string& name) {
  // The window as it is once it has the focus (the first enabled button
  // shows its ring), with the pointer away so nothing is hovered.
  ASSERT_TRUE(focus(o.window()));
  ASSERT_TRUE(move_pointer(1000, 700));
  EXPECT_EQ(compare_with_stored(o.xid(), name), "");
}

TEST(CountdownWindow, ConnectedLooksAsStored) {
  Opened o(scripted(true));
  o.w.set_connected(true);
  o.w.tick(o.deadline() - 42);
  check_picture(o, "countdown_connected");
}

TEST(CountdownWindow, OfflineLooksAsStored) {
  Opened o(scripted(true, ShutdownCause::TimeCap));
  o.w.set_connected(false);
  o.w.tick(o.deadline() - 42);
  ASSERT_TRUE(wait_until([&] {
    const auto r = screen_rect(o.xid());
    return r && r->h == o.w.offline_height;
  }));
  check_picture(o, "countdown_offline");
}

}  // namespace
}  // namespace pellmora_chrome::countdown

namespace pellmora_chrome::countdown {
namespace {

TEST(CountdownDemo, OpensTheWindowFromAScriptedNoticeAndEndsCleanly) {
  const std::string demo = std::string(PELLMORA_BINARY_DIR) + "/chrome/pellmora-countdown-demo";
  const Ran r = run({demo, "--cause", "cap", "--label", "rack@2", "--no-defer", "--dump", "--quit-after", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"Postpone\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(headline(ShutdownCause::TimeCap, "rack@2")), std::string::npos) << r.out;
  EXPECT_EQ(run({demo, "--cause", "soon"}).exit_code, 2);
}

}  // namespace
}  // namespace pellmora_chrome::countdown
