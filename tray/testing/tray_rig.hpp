// What the tray's X11 tests share: tray hosts (trayer, tint2) as real
// processes, the icon window found and inspected through Xlib, the menu
// driven with the keyboard, and runs of the built pellmora-tray in private
// folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>

namespace pellmora_tray::testing {

// This process's environment with `extra` laid over it.
std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra = {});

// trayer (docks without a window manager) or tint2 (needs one), logging to `dir`.
pellmora::testing::Process start_trayer(const std::filesystem::path& dir);
pellmora::testing::Process start_tint2(const std::filesystem::path& dir);
// tint2 with its panel at the top or at the bottom (its default) of the screen.
enum class Edge { Top, Bottom };
pellmora::testing::Process start_tint2_at(const std::filesystem::path& dir, Edge edge);

// A rectangle on the screen.
struct Box {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool inside(const Box& outer) const {
    return x >= outer.x && y >= outer.y && x + w <= outer.x + outer.w && y + h <= outer.y + outer.h;
  }
  bool operator==(const Box&) const = default;
};
// The work area the window manager publishes for the current desktop.
std::optional<Box> work_area();
// Where a menu opened, where it was once the pointer had reached its last
// row (and the row lit up), and the work area then.
struct MenuSeen {
  std::optional<Box> opened;
  std::optional<Box> settled;
  std::optional<Box> area;
};
// From another thread, for a menu this process shows (and blocks in): waits
// for the menu, notes where it is, moves the pointer onto its last row, notes
// where the menu is once that row lights up, and clicks there.
std::thread pick_last_row(MenuSeen& seen);
// The pixels of a menu as it opened (rows top to bottom).
struct MenuPicture {
  Box box;
  std::vector<unsigned long> pixels;
  unsigned long at(int x, int y) const { return pixels[static_cast<std::size_t>(y * box.w + x)]; }
};
// From another thread, for a menu this process shows (and blocks in): waits
// for the menu, takes its picture once it holds still, and dismisses it with
// Escape.
std::thread picture_menu(MenuPicture& out);
// The window of class `wm_class` when it is shown on the screen.
std::optional<unsigned long> shown_window_of_class(const std::string& wm_class);

// The window of the icon of the built pellmora-tray (by its class), if any.
std::optional<unsigned long> find_icon();
// Docked: inside a host's window and viewable.
bool docked(unsigned long window);
// Viewable anywhere (a stray icon left on the root window counts).
bool viewable(unsigned long window);
// The window's top-left corner on the screen.
std::optional<std::pair<int, int>> screen_origin(unsigned long window);
// The point 8 px inside the icon once its host has put it on the screen and
// left it there; nothing if it never settled.
std::optional<std::pair<int, int>> reachable_point(unsigned long icon);
// The screen, the icon's place, its host's windows around it and the
// pointer: what a failed aim at the icon is told with.
std::string place_report(unsigned long icon);
// A popup menu (an override-redirect window of a few rows) is on screen.
bool menu_shown();
// Right-clicks the icon.
bool right_click(unsigned long icon);
// Types the keys that pick the n-th active menu item once a menu is on
// screen, from another thread: for a menu this process shows (and blocks in).
std::thread pick_when_shown(int item);
// Right-clicks the icon, waits for the menu and picks the n-th active item
// (1: "Open settings", 2: "Quit") with the keyboard.
bool choose_from_menu(unsigned long icon, int item);
// Double-clicks the icon.
bool double_click(unsigned long icon);
// Compares a picture of the window with tray/testdata/<name>.png until they
// match; with PELLMORA_UPDATE_SCREENSHOTS set the picture is stored instead.
std::string compare_glyph(unsigned long window, const std::string& name);

// A private home for runs of the built pellmora-tray: runtime folder (its
// single-instance lock), state folder (its log) and the agent's socket.
class TrayHome {
 public:
  explicit TrayHome(const std::filesystem::path& socket);
  static std::filesystem::path program();

  pellmora::testing::Process start(const std::vector<std::string>& args, const std::string& tag,
                                   const std::filesystem::path& program = TrayHome::program()) const;
  std::filesystem::path log_path() const { return dir_.path() / "state" / "pellmora-tray" / "pellmora-tray.log"; }
  std::string log() const;
  const std::filesystem::path& dir() const { return dir_.path(); }

  std::map<std::string, std::string> env;

 private:
  pellmora::testing::TempDir dir_;
};

}  // namespace pellmora_tray::testing
