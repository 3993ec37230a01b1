// The X11 test rig: a private Xvfb (and openbox where a test needs a window
// manager), fontconfig pinned to DejaVu Sans, helpers that run the X tools
// while FLTK keeps handling events, and cleanup of every process started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellmora_chrome::testing {

using namespace std::chrono_literals;

// Generous: the tests share a loaded machine; a condition met early ends the wait.
inline constexpr std::chrono::milliseconds PATIENCE = 30s;

struct Ran {
  int exit_code = -1;  // -1 when the program did not end normally
  std::string out;
  std::string err;
};

// A started process in its own process group; the destructor ends the group.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  // SIGTERM to the group, SIGKILL after five seconds, then reaps the child.
  void stop();

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end, handling FLTK events meanwhile so that a tool
// that waits for the window (xdotool --sync, wmctrl) never waits on us.
Ran run(const std::vector<std::string>& argv);

// Handles FLTK events until `done` holds or `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = PATIENCE);

class XSession {
 public:
  struct Options {
    bool window_manager = true;
    // The screen's size, as Xvfb takes it ("WIDTHxHEIGHT").
    std::string screen = "1280x800";
  };
  // Starts Xvfb (and openbox) and points DISPLAY and FONTCONFIG_FILE at them.
  explicit XSession(Options options);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }
  const std::string& folder() const { return folder_; }
  // What the server shows now, for a failed wait: the window tree, the window
  // manager's list of clients, whether Xvfb and openbox still run, their logs.
  std::string report() const;

 private:
  std::string folder_;
  std::string display_;
  Child server_;
  Child window_manager_;
};

// A panel along the bottom of the screen, `height` pixels tall, on a
// connection of its own: a dock window that reserves its strip through
// _NET_WM_STRUT(_PARTIAL), as a desktop panel does, so the window manager
// takes the strip off the work area. Gone with the object.
class BottomPanel {
 public:
  explicit BottomPanel(int height);
  ~BottomPanel();
  BottomPanel(const BottomPanel&) = delete;
  BottomPanel& operator=(const BottomPanel&) = delete;

 private:
  void* display_ = nullptr;  // Display*, kept out of this header with Xlib's macros
};

// The X window id of a shown FLTK window, as the X tools print it ("0x…").
std::string xid_text(unsigned long xid);

// The window's frame on screen as the X server sees it (xwininfo).
struct ScreenRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};
std::optional<ScreenRect> screen_rect(const std::string& xid);

// The work area the window manager publishes (_NET_WORKAREA of the first
// desktop, as xprop reads it); nothing while there is none.
std::optional<ScreenRect> published_work_area();

// `xprop -id` of one property, e.g. "_NET_WM_STATE".
std::string property(const std::string& xid, const std::string& name);

// Saves the window as a PNG.
bool screenshot(const std::string& xid, const std::string& path);

// Pixels that differ by more than `fuzz_percent` between two PNGs of the same
// size; nothing when the sizes differ or a file cannot be read.
std::optional<long> differing_pixels(const std::string& a, const std::string& b, int fuzz_percent);

// Compares the window with chrome/testdata/<name>.png, taking pictures until
// one matches or the patience runs out (a window manager may still be moving
// the focus). Empty when it matches; otherwise what differed, with the last
// picture kept for a look. With PELLMORA_UPDATE_SCREENSHOTS set, the picture
// is stored instead (and copied to doc/screenshots).
std::string compare_with_stored(const std::string& xid, const std::string& name);

}  // namespace pellmora_chrome::testing

class Fl_Widget;
class Fl_Window;

namespace pellmora_chrome::testing {

std::string xid_of(const Fl_Window& window);
// Waits until the X server shows the window mapped and viewable; when it
// never does, says on stderr what the server shows instead.
bool wait_viewable(const Fl_Window& window);
// The running session's report (XSession::report), or a line saying there is none.
std::string server_report();
// The centre of a widget in screen coordinates, from the window's position as
// the X server reports it.
std::optional<std::pair<int, int>> screen_centre(const Fl_Window& window, const Fl_Widget& widget);
// xdotool with the given arguments; true when it succeeded.
bool xdotool(const std::vector<std::string>& args);
// Moves the pointer to a screen point and waits until the server has it there.
// (xdotool's own --sync waits for a movement, so it stalls when the pointer is
// already at the point.)
bool move_pointer(int x, int y);
// Moves the pointer onto the widget and clicks button 1.
bool click(const Fl_Window& window, const Fl_Widget& widget);
// Gives the window the keyboard focus through the window manager.
bool focus(const Fl_Window& window);

// The pixels of a region of a shown window (window coordinates) as the X
// server shows them, once the window has been exposed, every event that
// reached the test has been handled, and FLTK has drawn everything due.
struct Picture {
  int w = 0;
  int h = 0;
  std::vector<unsigned long> pixels;  // rows top to bottom, in the server's pixel format
  unsigned long at(int x, int y) const { return pixels[static_cast<std::size_t>(y * w + x)]; }
};
Picture picture(const Fl_Window& window, int x, int y, int w, int h);
// How many pixels differ; every pixel when the sizes differ.
long differing(const Picture& a, const Picture& b);
// Writes the picture as a PPM file in the temporary folder, for a look after a
// failure, and returns its path (or why it could not).
std::string keep(const Picture& picture, const std::string& name);
// The server's pixel of an FLTK colour (0xRRGGBB00), as a picture holds it.
unsigned long pixel_of(unsigned int fltk_colour);
// Saves a window as doc/screenshots/<name>.png when PELLMORA_UPDATE_SCREENSHOTS
// is set (the pictures of states no stored picture is compared with).
void document(const Fl_Window& window, const std::string& name);

}  // namespace pellmora_chrome::testing
