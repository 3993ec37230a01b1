// The built pellmora-tray as a user runs it: on the rig's X server with a
// real tray host, against the real agent on its simulated source (or a
// scripted one), with a private D-Bus and dunst for the notifications.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <pellmora/version.hpp>
#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora_chrome/countdown.hpp>
#include <pellmora_chrome/testing/x11_environment.hpp>
#include <pellmora_ipc/codec.hpp>
#include <pellmora_ipc/logging.hpp>
#include <pellmora_ipc/message.hpp>
#include <pellmora_ipc/testing/fake_agent.hpp>
#include <pellmora_ipc/testing/log_times.hpp>
#include <tray_rig.hpp>

namespace pellmora_tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellmora::testing::AgentSandbox;
using pellmora::testing::eventually;
using pellmora::testing::Launch;
using pellmora::testing::Process;
using pellmora::testing::read_file;
using pellmora::testing::TempDir;
using pellmora::testing::write_file;
using pellmora_chrome::testing::wait_until;
using pellmora_ipc::testing::seconds_between;
namespace t = pellmora_tray::testing;

constexpr auto PATIENCE = 60s;

// Handles this process's X events while waiting for another process.
bool eventually_x(const std::function<bool()>& ready, std::chrono::milliseconds limit = PATIENCE) {
  return wait_until(ready, limit);
}

unsigned long docked_icon() {
  std::optional<unsigned long> icon;
  eventually_x([&] {
    icon = t::find_icon();
    return icon && t::docked(*icon);
  });
  return icon.value_or(0);
}

void expect_quick_quit(const t::TrayHome& home, Process& tray, unsigned long icon) {
  ASSERT_TRUE(t::choose_from_menu(icon, 2));
  const auto code = tray.wait_for(30s);
  ASSERT_TRUE(code.has_value()) << "the tray did not end after Quit";
  EXPECT_EQ(*code, 0) << tray.err();
  const auto took = seconds_between(home.log(), "quit chosen from the notification area", "resident stopped");
  ASSERT_TRUE(took) << home.log();
  EXPECT_LT(*took, 2.0);
}

TEST(Program, FollowsTheAgentAndQuitsFromTheMenu) {
  AgentSandbox sandbox("tray-agent");
  t::TrayHome home(sandbox.socket());
  auto host = t::start_trayer(home.dir());
  auto tray = home.start({}, "tray");
  const unsigned long icon = docked_icon();
  ASSERT_NE(icon, 0U) << tray.err();
  EXPECT_EQ(t::compare_glyph(icon, "glyph_unreachable"), "") << "no agent yet";

  auto agent = sandbox.start_agent({"run", "--source", "mock"});
  ASSERT_TRUE(agent.running());
  // The simulated source has one UPS on mains and one on battery.
  EXPECT_EQ(t::compare_glyph(icon, "glyph_onbattery"), "");
  expect_quick_quit(home, tray, icon);
  EXPECT_NE(home.log().find("resident starting version=" + std::string(pellmora::BUILD_VERSION)), std::string::npos);
}

TEST(Program, WithoutADisplayItSaysWhyOnStandardError) {
  TempDir dir("tray-nodisplay");
  struct Case {
    std::optional<std::string> display;
    std::string said;
  };
  const Case cases[] = {
      {std::nullopt, "pellmora-tray: cannot open the X display: DISPLAY is not set\n"},
      {":4093", "pellmora-tray: cannot open the X display \":4093\"\n"},
  };
  for (const auto& c : cases) {
    t::TrayHome home(dir / "nobody.sock");
    if (c.display) {
      home.env["DISPLAY"] = *c.display;
    } else {
      home.env.erase("DISPLAY");
    }
    auto tray = home.start({}, "nodisplay");
    EXPECT_EQ(tray.wait_for(30s), std::optional<int>(1));
    EXPECT_EQ(tray.err(), c.said);
    EXPECT_NE(home.log().find("the resident could not run"), std::string::npos) << home.log();
  }
}

// Asked for its version, the tray answers as the agent does, on standard
// output and without a display: before the lock, the log and the X server,
// so also beside a resident that runs, and whatever else is on the line.
TEST(Program, PrintsItsVersionWithoutADisplay) {
  TempDir dir("tray-version");
  t::TrayHome home(dir / "nobody.sock");
  const std::string display = home.env.at("DISPLAY");
  home.env.erase("DISPLAY");
  const auto ask = [&](const std::vector<std::string>& args) {
    std::string name = "pellmora-tray";
    for (const auto& a : args) name += " " + a;
    auto tray = home.start(args, "version");
    EXPECT_EQ(tray.wait_for(30s), std::optional<int>(0)) << name << ": " << tray.err();
    EXPECT_EQ(tray.out(), "pellmora-tray " + std::string(pellmora::BUILD_VERSION) + "\n") << name;
    EXPECT_EQ(tray.err(), "") << name;
  };
  const std::vector<std::vector<std::string>> lines = {{"--version"}, {"-V"}, {"--open-ui", "--version"}};
  for (const auto& args : lines) ask(args);
  EXPECT_FALSE(fs::exists(home.log_path())) << "nothing started: " << home.log();

  home.env["DISPLAY"] = display;
  auto resident = home.start({}, "resident");
  ASSERT_TRUE(eventually([&] { return home.log().find("resident starting") != std::string::npos; }, PATIENCE));
  home.env.erase("DISPLAY");
  {
    SCOPED_TRACE("beside a running resident");
    ask({"--version"});
  }
  EXPECT_EQ(home.log().find("another resident is already running"), std::string::npos) << home.log();
  EXPECT_TRUE(resident.alive()) << resident.err();
  resident.stop();
}

TEST(Program, QuitsAtOnceWithoutAnAgent) {
  TempDir dir("tray-noagent");
  t::TrayHome home(dir / "nobody.sock");
  auto host = t::start_trayer(home.dir());
  auto tray = home.start({}, "tray");
  const unsigned long icon = docked_icon();
  ASSERT_NE(icon, 0U) << tray.err();
  expect_quick_quit(home, tray, icon);
}

// A copy of the tray with a stand-in settings program beside it, which runs
// until told to stop or until the test's folder is gone.
struct TrayWithSettings {
  TempDir bin{"tray-bin"};
  fs::path tray = bin / "pellmora-tray";

  TrayWithSettings() {
    fs::copy_file(t::TrayHome::program(), tray);
    write_file(bin / "pellmora-settings",
               "#!/bin/sh\n"
               "d='" +
                   bin.path().string() +
                   "'\n"
                   "touch \"$d/started.$$\"\n"
                   "while [ -d \"$d\" ] && [ ! -e \"$d/stop\" ]; do sleep 0.05; done\n");
    fs::permissions(bin / "pellmora-settings", fs::perms::owner_all);
  }
  std::size_t started() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(bin.path())) n += e.path().filename().string().starts_with("started.");
    return n;
  }
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(Program, StartsOneSettingsProgramAtATimeAndGivesWayToTheFirstInstance) {
  TempDir dir("tray-settings");
  TrayWithSettings copy;
  t::TrayHome home(dir / "nobody.sock");
  auto host = t::start_trayer(home.dir());
  auto tray = home.start({"--open-ui"}, "tray", copy.tray);
  const unsigned long icon = docked_icon();
  ASSERT_NE(icon, 0U) << tray.err();
  EXPECT_EQ(copy.started(), 0U) << "--open-ui on the first start opens nothing";

  ASSERT_TRUE(t::double_click(icon));
  ASSERT_TRUE(eventually_x([&] { return copy.started() == 1; }));
  ASSERT_TRUE(t::double_click(icon));
  ASSERT_TRUE(t::choose_from_menu(icon, 1));
  ASSERT_TRUE(eventually_x([&] { return count(home.log(), "the configuration window is already open") == 2; }))
      << home.log();
  EXPECT_EQ(copy.started(), 1U);

  write_file(copy.bin / "stop", "");
  wait_until([] { return false; }, 500ms);
  fs::remove(copy.bin / "stop");
  ASSERT_TRUE(t::double_click(icon));
  ASSERT_TRUE(eventually_x([&] { return copy.started() == 2; }));
  EXPECT_EQ(count(home.log(), "opened the configuration window"), 2U);

  struct Second {
    std::vector<std::string> args;
    std::string line;
    std::size_t started;
  };
  const Second seconds[] = {
      {{}, "another resident is already running; exiting", 2},
      {{"--open-ui=yes"}, "another resident is already running; exiting", 2},
      {{"--OPEN-UI"}, "another resident is already running; exiting", 2},
      {{"--open-ui"}, "resident already running; opening settings on user request", 3},
  };
  for (const auto& s : seconds) {
    const auto before = count(home.log(), s.line);
    auto second = home.start(s.args, "second", copy.tray);
    EXPECT_EQ(second.wait_for(30s), std::optional<int>(0)) << second.err();
    EXPECT_EQ(count(home.log(), s.line), before + 1) << home.log();
    EXPECT_TRUE(eventually_x([&] { return copy.started() == s.started; }, 10s));
  }
  expect_quick_quit(home, tray, icon);
  EXPECT_EQ(count(home.log(), "leaving the configuration window running"), 2U)
      << "the second instance and the first both left theirs running";
  write_file(copy.bin / "stop", "");
}

std::string push_line(pellmora_ipc::payload::Push push) {
  using pellmora_ipc::message::ServerMessage;
  auto line = pellmora_ipc::codec::encode_line(ServerMessage{ServerMessage::Push{std::move(push)}});
  return line ? *line + "\n" : std::string();
}

std::string event_line(std::string uid, std::uint8_t type, std::int64_t ts) {
  using pellmora_ipc::payload::Push;
  return push_line(Push{Push::Event{std::move(uid), type, 2, ts}});
}

// A private session bus with dunst on it (and, when asked, dbus-monitor
// writing the Notify calls to a file), every process owned by the test so
// that none outlives it whatever happens.
struct DesktopBus {
  explicit DesktopBus(const fs::path& dir, bool monitor) {
    const std::string address = "unix:path=" + (dir / "bus").string();
    Launch bus;
    bus.args = {"--session", "--nofork", "--address=" + address};
    bus.env = t::environment();
    bus.output_dir = dir;
    bus.tag = "dbus";
    daemon = Process::start("/usr/bin/dbus-daemon", bus);
    ready = eventually([&] { return fs::exists(dir / "bus"); }, PATIENCE);
    env = t::environment({{"DBUS_SESSION_BUS_ADDRESS", address}});
    if (monitor) {
      Launch m;
      m.args = {"interface='org.freedesktop.Notifications',member='Notify'"};
      m.env = env;
      m.output_dir = dir;
      m.tag = "monitor";
      watcher = Process::start("/usr/bin/dbus-monitor", m);
    }
    Launch d;
    d.env = env;
    d.output_dir = dir;
    d.tag = "dunst";
    d.own_group = true;  // a test holds it stopped (Launch::own_group)
    notifications = Process::start("/usr/bin/dunst", d);
    // Ready once dunst owns the notifications name: a test that stops it
    // before then stops a daemon nobody is calling, on a busy machine.
    ready = ready && eventually([&] { return owns_notifications(); }, PATIENCE);
  }
  bool owns_notifications() const {
    Launch ask;
    ask.args = {"--session",
                "--dest=org.freedesktop.DBus",
                "--print-reply",
                "/org/freedesktop/DBus",
                "org.freedesktop.DBus.NameHasOwner",
                "string:org.freedesktop.Notifications"};
    ask.env = env;
    return pellmora::testing::run_program("/usr/bin/dbus-send", ask).out.find("boolean true") != std::string::npos;
  }
  std::string address() const { return env.at("DBUS_SESSION_BUS_ADDRESS"); }

  Process daemon;
  Process watcher;
  Process notifications;
  std::map<std::string, std::string> env;
  bool ready = false;
};

TEST(Program, NotifiesOncePerUpsAndEventWithinAMinute) {
  namespace steps = pellmora_ipc::testing::steps;
  const std::string uid = "usb:serial:<A&B>";
  std::vector<pellmora_ipc::testing::Step> script = steps::greet();
  script.push_back(steps::pause(4s));  // let dunst and the monitor come up
  script.push_back(steps::write(event_line(uid, 1, 1000)));
  script.push_back(steps::write(event_line(uid, 1, 1030)));  // within the minute: held back
  script.push_back(steps::write(event_line(uid, 3, 1030)));  // another event: shown
  script.push_back(steps::hold());
  pellmora_ipc::testing::FakeAgent agent({script});

  t::TrayHome home(agent.path());
  auto host = t::start_trayer(home.dir());
  DesktopBus desktop(home.dir(), true);
  ASSERT_TRUE(desktop.ready) << desktop.daemon.err();
  const fs::path monitor = desktop.watcher.out_path();
  home.env["DBUS_SESSION_BUS_ADDRESS"] = desktop.address();
  auto session = home.start({}, "tray");

  const unsigned long icon = docked_icon();
  ASSERT_NE(icon, 0U) << session.err();
  ASSERT_TRUE(eventually_x([&] { return count(read_file(monitor), "Battery low") == 1; }))
      << read_file(monitor) << home.log() << session.err() << "connections: " << agent.connections();
  wait_until([] { return false; }, 1s);
  const std::string calls = read_file(monitor);
  EXPECT_EQ(count(calls, "string \"On battery\""), 1U) << calls;
  EXPECT_EQ(count(calls, "member=Notify"), 2U) << calls;
  // Each names the product and carries the program's icon.
  EXPECT_EQ(count(calls, "string \"Pellmora\""), 2U) << calls;
  EXPECT_EQ(count(calls, "string \"pellmora\""), 2U) << calls;
  // dunst takes markup: the label's own '<', '&' and '>' arrive escaped.
  EXPECT_NE(calls.find("usb:serial:&lt;A&amp;B&gt; switched to battery power."), std::string::npos) << calls;
  EXPECT_EQ(count(home.log(), "notifying"), 2U);

  ASSERT_TRUE(t::choose_from_menu(icon, 2));
  EXPECT_EQ(session.wait_for(30s), std::optional<int>(0)) << session.err();
}

TEST(Program, AHangingNotificationDaemonNeitherBlocksTheLoopNorTheQuit) {
  namespace steps = pellmora_ipc::testing::steps;
  std::vector<pellmora_ipc::testing::Step> script = steps::greet();
  script.push_back(steps::pause(4s));
  for (std::uint8_t i = 0; i < 12; ++i) {  // more than the queue holds
    script.push_back(steps::write(event_line("ups-" + std::to_string(i), 1, 1000)));
  }
  script.push_back(steps::hold());
  pellmora_ipc::testing::FakeAgent agent({script});

  t::TrayHome home(agent.path());
  auto host = t::start_trayer(home.dir());
  DesktopBus desktop(home.dir(), false);
  ASSERT_TRUE(desktop.ready) << desktop.daemon.err();
  home.env["DBUS_SESSION_BUS_ADDRESS"] = desktop.address();
  desktop.notifications.signal(SIGSTOP);  // dunst owns its bus name and answers nothing from here on
  auto session = home.start({}, "tray");

  const unsigned long icon = docked_icon();
  ASSERT_NE(icon, 0U) << session.err();
  ASSERT_TRUE(eventually_x([&] { return count(home.log(), "notifying") == 12; })) << home.log();
  EXPECT_GE(count(home.log(), "dropping the oldest notification"), 1U) << home.log();

  // The loop still answers the menu, and Quit does not wait for the daemon.
  ASSERT_TRUE(t::choose_from_menu(icon, 2));
  EXPECT_EQ(session.wait_for(30s), std::optional<int>(0)) << session.err();
  const auto took = seconds_between(home.log(), "quit chosen from the notification area", "resident stopped");
  ASSERT_TRUE(took) << home.log();
  EXPECT_LT(*took, 2.5);
  EXPECT_NE(home.log().find("the notification service does not answer; ending without it"), std::string::npos);
  desktop.notifications.signal(SIGKILL);
}

TEST(Program, RotatesItsLogOnlyAsTheInstanceThatHoldsIt) {
  TempDir dir("tray-log");
  t::TrayHome home(dir / "nobody.sock");
  const fs::path log = home.log_path();
  const fs::path old = log.string() + ".old";
  fs::create_directories(log.parent_path());
  write_file(log, std::string(pellmora_ipc::logging::ROTATE_AT, 'a'));

  auto first = home.start({}, "first");
  ASSERT_TRUE(eventually([&] { return read_file(log).find("resident starting") != std::string::npos; }, PATIENCE));
  EXPECT_EQ(fs::file_size(old), pellmora_ipc::logging::ROTATE_AT);

  // The running resident's log grows past the limit; a second start must not move it.
  std::string big(pellmora_ipc::logging::ROTATE_AT, 'b');
  {
    std::ofstream append(log, std::ios::app);
    append << big << '\n';
  }
  auto second = home.start({}, "second");
  EXPECT_EQ(second.wait_for(30s), std::optional<int>(0)) << second.err();
  EXPECT_EQ(read_file(old).front(), 'a') << "the old generation is the first one";
  EXPECT_NE(read_file(log).find("another resident is already running; exiting"), std::string::npos);
  first.stop();
}

TEST(Program, EndsAtLogoutWithOneLine) {
  TempDir dir("tray-logout");
  Launch x;
  x.args = {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
  x.env = t::environment();
  x.output_dir = dir.path();
  x.tag = "xvfb";
  auto server = Process::start("/usr/bin/Xvfb", x);
  std::string number;
  ASSERT_TRUE(eventually(
      [&] {
        number = server.out();
        return number.find('\n') != std::string::npos;
      },
      PATIENCE));
  number.erase(number.find('\n'));

  t::TrayHome home(dir / "nobody.sock");
  home.env["DISPLAY"] = ":" + number;
  auto tray = home.start({}, "tray");
  ASSERT_TRUE(eventually([&] { return home.log().find("no notification area yet") != std::string::npos; }, PATIENCE))
      << tray.err() << home.log();
  server.stop();
  EXPECT_EQ(tray.wait_for(30s), std::optional<int>(0)) << tray.err();
  EXPECT_EQ(count(home.log(), "the X connection was lost; ending"), 1U) << home.log();
  EXPECT_EQ(home.log().find("resident stopped"), std::string::npos);
}

std::optional<unsigned long> countdown_window() {
  // The tray's only window of the program's class on screen (titled with the
  // product name); the notification-area icon has a class of its own.
  const auto found =
      pellmora_chrome::testing::run({"xdotool", "search", "--onlyvisible", "--class", "^Pellmora-tray$"});
  std::istringstream lines(found.out);
  unsigned long id = 0;
  if (lines >> id) return id;
  return std::nullopt;
}

// The height of the countdown window on screen, if one is shown.
std::optional<int> countdown_height() {
  const auto window = countdown_window();
  if (!window) return std::nullopt;
  const auto geometry =
      pellmora_chrome::testing::run({"xdotool", "getwindowgeometry", "--shell", std::to_string(*window)}).out;
  const auto at = geometry.find("HEIGHT=");
  if (at == std::string::npos) return std::nullopt;
  return std::atoi(geometry.c_str() + at + 7);
}

bool click_at(unsigned long window, const Fl_Widget& twin_button) {
  const auto origin = t::screen_origin(window);
  return origin &&
         pellmora_chrome::testing::move_pointer(origin->first + twin_button.x() + twin_button.w() / 2,
                                                origin->second + twin_button.y() + twin_button.h() / 2) &&
         pellmora_chrome::testing::xdotool({"click", "1"});
}

// The real agent counts down and the user postpones with a click, but the
// agent is stalled (SIGSTOP) at that moment: the reply does not come in
// time, and the window says the answer may not have reached the service.
// Resumed, the agent carries the postponement out; the tray believes its
// notice and shows the postponed countdown without that note, instead of
// asking the user to answer again while only Ignore is left. An Ignore
// given while the agent answers then ends the countdown.
TEST(Program, ShowsTheAgentsCountdownAndBelievesTheLatePostponementOfAStalledAgent) {
  AgentSandbox sandbox("tray-countdown");
  sandbox.agent_own_group = true;  // held stopped below
  fs::create_directories(sandbox.data_dir());
  // The simulated UPS on battery powers this machine and the stored cap is
  // zero minutes: the countdown opens as soon as the agent runs, and the
  // longest there is leaves the clicks minutes however busy the machine is.
  write_file(sandbox.data_dir() / "config.json",
             R"({"source":"mock","shutdown":{"enabled":true,"mains_device_id":"mock-onbattery",)"
             R"("max_on_battery_min":0,"countdown_s":300}})");
  auto agent = sandbox.start_agent({"run"});
  ASSERT_TRUE(agent.running());
  ASSERT_TRUE(eventually_x([&] {
    return sandbox.run({"shutdown", "--json"}).out.find(R"("phase":1)") != std::string::npos;
  })) << sandbox.run({"shutdown", "--json"}).out
      << agent.err();
  // An ignored countdown holds while its UPS has been on battery for less
  // than the cap; under the stored cap of zero the next reading would open
  // another. The smallest cap a change may set keeps the Ignore below.
  const auto set = sandbox.run({"config", "set", "--max-on-battery", "1"});
  ASSERT_EQ(set.code, 0) << set.out << set.err;

  t::TrayHome home(sandbox.socket());
  auto host = t::start_trayer(home.dir());
  auto tray = home.start({}, "tray");
  ASSERT_NE(docked_icon(), 0U);

  std::optional<unsigned long> window;
  ASSERT_TRUE(eventually_x([&] { return (window = countdown_window()).has_value(); })) << home.log();
  // The program's own class, which the autostart entry's StartupWMClass names.
  EXPECT_EQ(pellmora_chrome::testing::run({"xprop", "-id", std::to_string(*window), "WM_CLASS"}).out,
            "WM_CLASS(STRING) = \"pellmora-tray\", \"Pellmora-tray\"\n");
  const auto state = sandbox.run({"shutdown", "--json"});
  ASSERT_EQ(state.code, 0) << state.err;

  // Where the kit puts the buttons in a window built from the same notice,
  // and how tall that window is without a note under them.
  pellmora_ipc::shutdown::ShutdownNotice n;
  n.episode = 1;
  n.cause = pellmora_ipc::shutdown::ShutdownCause::TimeCap;
  n.device_uid = "mock-onbattery";
  n.deadline_ts = 0;
  n.can_defer = true;
  auto twin =
      pellmora_chrome::countdown::Countdown{n, "Mock OnBattery UPS", std::nullopt, pellmora_chrome::testing::fonts()}
          .open();
  twin.close();
  const int plain = twin.chrome.window->h();
  ASSERT_TRUE(eventually_x([&] { return countdown_height() == plain; })) << countdown_height().value_or(-1);

  agent.signal(SIGSTOP);
  ASSERT_TRUE(click_at(*window, *twin.postpone.widget));
  // The reply's time-out brings the window back with the note under its buttons.
  const bool noted = eventually_x([&] { return countdown_height() > plain; });
  agent.signal(SIGCONT);
  ASSERT_TRUE(noted) << home.log();
  EXPECT_NE(home.log().find("the countdown answer did not reach the agent"), std::string::npos) << home.log();

  ASSERT_TRUE(eventually_x(
      [&] {
        const auto after = sandbox.run({"shutdown", "--json"});
        return after.out.find("\"phase\":2") != std::string::npos || after.out.find("eferred") != std::string::npos;
      },
      PATIENCE))
      << sandbox.run({"shutdown", "--json"}).out << "\nbefore: " << state.out;
  // The postponed countdown, and no note asking for an answer again.
  ASSERT_TRUE(eventually_x([&] { return countdown_height() == plain; }))
      << countdown_height().value_or(-1) << " px, not " << plain << "\n"
      << home.log();
  EXPECT_NE(home.log().find("the agent reports the postponement that got no reply"), std::string::npos) << home.log();

  ASSERT_TRUE((window = countdown_window()).has_value());
  ASSERT_TRUE(click_at(*window, *twin.ignore.widget));
  ASSERT_TRUE(eventually_x(
      [&] { return sandbox.run({"shutdown", "--json"}).out.find("\"phase\":3") != std::string::npos; }, PATIENCE))
      << sandbox.run({"shutdown", "--json"}).out;
  EXPECT_TRUE(eventually_x([&] { return !countdown_window(); })) << home.log();
}

}  // namespace
}  // namespace pellmora_tray
