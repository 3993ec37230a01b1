// The built pellmora-settings as a user runs it: one window per session, and
// a close that never waits on an agent that does not answer.
#include <FL/Fl.H>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <pellmora/testing/files.hpp>
#include <pellmora/version.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora_chrome/testing/x11_environment.hpp>
#include <pellmora_chrome/text.hpp>
#include <pellmora_chrome/window.hpp>
#include <pellmora_ipc/logging.hpp>
#include <pellmora_ipc/testing/fake_agent.hpp>
#include <pellmora_ipc/testing/log_times.hpp>

extern char** environ;

namespace pellmora_settings {
namespace {

namespace fs = std::filesystem;
namespace rig = pellmora_chrome::testing;
using namespace std::chrono_literals;
using pellmora::testing::Launch;
using pellmora::testing::Process;
using pellmora::testing::TempDir;

constexpr auto START_PATIENCE = 60s;

// A private home for runs of the built program: its runtime folder (the
// single-instance lock), its state folder (the log) and the agent's socket.
class Home {
 public:
  explicit Home(const fs::path& socket) {
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string_view::npos) env_[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    env_["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
    env_["XDG_STATE_HOME"] = (dir_ / "state").string();
    env_["PELLMORA_PIPE"] = socket.string();
  }
  void set(const std::string& name, const std::string& value) { env_[name] = value; }
  void unset(const std::string& name) { env_.erase(name); }
  fs::path log_path() const { return dir_ / "state" / "pellmora-settings" / "pellmora-settings.log"; }
  Process start(const std::string& tag, std::vector<std::string> args = {}) const {
    Launch launch;
    launch.args = std::move(args);
    launch.env = env_;
    launch.output_dir = dir_.path();
    launch.tag = tag;
    return Process::start(fs::path(PELLMORA_BINARY_DIR) / "settings" / "pellmora-settings", launch);
  }
  std::string log() const {
    const fs::path path = dir_ / "state" / "pellmora-settings" / "pellmora-settings.log";
    return fs::exists(path) ? pellmora::testing::read_file(path) : std::string();
  }

 private:
  TempDir dir_{"settings-home"};
  std::map<std::string, std::string> env_;
};

// The program's main window on screen (titled with the default product name).
std::optional<std::string> main_window() {
  const auto found = rig::run({"xdotool", "search", "--onlyvisible", "--name", "^UPS$"});
  std::istringstream lines(found.out);
  unsigned long id = 0;
  if (lines >> id) return rig::xid_text(id);
  return std::nullopt;
}

std::optional<std::string> wait_for_window() {
  std::optional<std::string> xid;
  rig::wait_until([&] { return (xid = main_window()).has_value(); }, START_PATIENCE);
  return xid;
}

// Presses the title bar's close button of the window `xid`.
bool press_close(const std::string& xid) {
  const auto at = rig::screen_rect(xid);
  if (!at) return false;
  const auto bar = pellmora_chrome::window::bar_layout(
      pellmora_chrome::text::line_height(rig::fonts().regular, pellmora_chrome::window::TITLE_SIZE), at->w);
  return rig::move_pointer(at->x + bar.close_rect.x + bar.close_rect.w / 2,
                           at->y + bar.close_rect.y + bar.close_rect.h / 2) &&
         rig::xdotool({"click", "1"});
}

TEST(SettingsProgram, ASecondStartGivesWayToTheOpenWindow) {
  TempDir dir("settings-second");
  Home home(dir / "nobody.sock");
  auto first = home.start("first");
  const auto xid = wait_for_window();
  ASSERT_TRUE(xid) << first.err();
  // Its own class, which the menu entry's StartupWMClass names.
  EXPECT_EQ(rig::run({"xprop", "-id", *xid, "WM_CLASS"}).out,
            "WM_CLASS(STRING) = \"pellmora-settings\", \"Pellmora-settings\"\n");

  auto second = home.start("second");
  EXPECT_EQ(second.wait_for(30s), std::optional<int>(0)) << second.err();
  EXPECT_EQ(second.err(), "The configuration window is already open on this machine.\n");
  EXPECT_NE(home.log().find("another configuration window is already open; exiting"), std::string::npos) << home.log();
  EXPECT_TRUE(first.alive()) << "the first window is unaffected";

  // Escape does not close the window (a half-typed draft would be lost); its
  // close button does.
  ASSERT_TRUE(rig::xdotool({"windowactivate", "--sync", *xid}) || true);
  ASSERT_TRUE(rig::xdotool({"key", "--window", *xid, "Escape"}));
  rig::wait_until([] { return false; }, 1s);
  EXPECT_TRUE(first.alive());
  ASSERT_TRUE(press_close(*xid));
  EXPECT_EQ(first.wait_for(30s), std::optional<int>(0)) << first.err();
  EXPECT_NE(home.log().find("configuration window closed"), std::string::npos);
}

TEST(SettingsProgram, WithoutADisplayItSaysWhyOnStandardError) {
  TempDir dir("settings-nodisplay");
  struct Case {
    std::optional<std::string> display;
    std::string said;
  };
  const Case cases[] = {
      {std::nullopt, "pellmora-settings: cannot open the X display: DISPLAY is not set\n"},
      {":4093", "pellmora-settings: cannot open the X display \":4093\"\n"},
  };
  for (const auto& c : cases) {
    Home home(dir / "nobody.sock");
    if (c.display) {
      home.set("DISPLAY", *c.display);
    } else {
      home.unset("DISPLAY");
    }
    auto run = home.start("nodisplay");
    EXPECT_EQ(run.wait_for(30s), std::optional<int>(1));
    EXPECT_EQ(run.err(), c.said);
    EXPECT_NE(home.log().find("the configuration window could not run"), std::string::npos) << home.log();
  }
}

// As the agent does: the version is printed from a terminal, a script or a
// package check, with no display, no lock and no log.
TEST(SettingsProgram, PrintsItsVersionWithoutADisplay) {
  TempDir dir("settings-version");
  for (const std::string word : {"--version", "-V"}) {
    Home home(dir / "nobody.sock");
    home.unset("DISPLAY");
    auto run = home.start("version", {word});
    EXPECT_EQ(run.wait_for(30s), std::optional<int>(0)) << word << ": " << run.err();
    EXPECT_EQ(run.out(), "pellmora-settings " + std::string(pellmora::BUILD_VERSION) + "\n") << word;
    EXPECT_EQ(run.err(), "") << word;
    EXPECT_FALSE(fs::exists(home.log_path())) << word << ": " << home.log();
  }
}

TEST(SettingsProgram, ClosingWhileTheAgentNeverAnswersEndsAtOnce) {
  // The agent greets, then answers nothing at all.
  pellmora_ipc::testing::FakeAgent agent({pellmora_ipc::testing::steps::greet()});
  Home home(agent.path());
  auto program = home.start("settings");
  const auto xid = wait_for_window();
  ASSERT_TRUE(xid) << program.err();
  ASSERT_TRUE(agent.wait_for_lines(0, 3)) << "the client's first requests reached the agent";

  ASSERT_TRUE(press_close(*xid));
  const auto pressed = std::chrono::steady_clock::now();
  const auto code = program.wait_for(30s);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - pressed;
  ASSERT_TRUE(code.has_value()) << "the program did not end after its close button";
  EXPECT_EQ(*code, 0) << program.err();
  RecordProperty("close_seconds", std::to_string(took.count()));
  std::printf("closing took %.2f s\n", took.count());
  // The program gives its runtime 2 s. A close that waited for the pending
  // requests would take their 20 s timeout: the bound lies between, with
  // room for a busy machine.
  EXPECT_LT(took.count(), 15.0);
  const auto inside = pellmora_ipc::testing::seconds_between(home.log(), "closing the configuration window",
                                                             "configuration window closed");
  ASSERT_TRUE(inside) << home.log();
  EXPECT_LT(*inside, 15.0) << home.log();
}

TEST(SettingsProgram, RotatesItsLogOnlyAsTheWindowThatHoldsIt) {
  TempDir dir("settings-log");
  Home home(dir / "nobody.sock");
  const fs::path log = home.log_path();
  const fs::path old = log.string() + ".old";
  fs::create_directories(log.parent_path());
  pellmora::testing::write_file(log, std::string(pellmora_ipc::logging::ROTATE_AT, 'a'));

  auto first = home.start("first");
  ASSERT_TRUE(pellmora::testing::eventually(
      [&] { return home.log().find("configuration window starting") != std::string::npos; }, START_PATIENCE));
  EXPECT_EQ(fs::file_size(old), pellmora_ipc::logging::ROTATE_AT);

  // The open window's log grows past the limit; a second start must not move it.
  {
    std::ofstream append(log, std::ios::app);
    append << std::string(pellmora_ipc::logging::ROTATE_AT, 'b') << '\n';
  }
  auto second = home.start("second");
  EXPECT_EQ(second.wait_for(30s), std::optional<int>(0)) << second.err();
  EXPECT_EQ(pellmora::testing::read_file(old).front(), 'a') << "the old generation is the first one";
  EXPECT_NE(home.log().find("another configuration window is already open; exiting"), std::string::npos);
  first.stop();
}

TEST(SettingsProgram, EndsAtLogoutWithOneLine) {
  TempDir dir("settings-logout");
  Launch x;
  x.args = {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
  x.output_dir = dir.path();
  x.tag = "xvfb";
  auto server = Process::start("/usr/bin/Xvfb", x);
  std::string number;
  ASSERT_TRUE(pellmora::testing::eventually(
      [&] {
        number = server.out();
        return number.find('\n') != std::string::npos;
      },
      START_PATIENCE));
  number.erase(number.find('\n'));

  Home home(dir / "nobody.sock");
  home.set("DISPLAY", ":" + number);
  auto program = home.start("settings");
  ASSERT_TRUE(pellmora::testing::eventually(
      [&] { return home.log().find("configuration window starting") != std::string::npos; }, START_PATIENCE));
  // The window is up and waiting: its connection is made and its handlers set.
  ASSERT_TRUE(pellmora::testing::eventually(
      [&] {
        return !rig::run({"env", "DISPLAY=:" + number, "xdotool", "search", "--onlyvisible", "--name", "^UPS$"})
                    .out.empty();
      },
      START_PATIENCE))
      << program.err();
  server.stop();
  EXPECT_EQ(program.wait_for(30s), std::optional<int>(0)) << program.err();
  EXPECT_NE(home.log().find("the X connection was lost; ending"), std::string::npos) << home.log();
  EXPECT_EQ(home.log().find("configuration window closed"), std::string::npos);
}

}  // namespace
}  // namespace pellmora_settings
