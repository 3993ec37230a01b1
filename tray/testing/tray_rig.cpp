/*
 * Test helpers for driving the tray icon on the rig's X server. They start trayer or tint2 as
 * child processes, inspect windows through FLTK's Xlib display to tell whether the icon is mapped
 * and reparented by a host, and wait for the icon's place on screen to hold still before pointing
 * and clicking through xdotool. While the main thread sits inside the menu in poll(), worker
 * threads watch that menu over X connections of their own. Every query on a window that may vanish
 * brackets the request with XSync and a silent error handler. Other helpers compare glyph
 * screenshots with stored images, and TrayHome builds a private environment for launching the
 * program.
 */
#include "tray_rig.hpp"

#include <FL/Fl.H>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <pellmora_chrome/testing/x11_environment.hpp>
#include <pellmora_chrome/testing/x_session.hpp>
// Last: Xlib's macros would break the headers above.
#include <FL/x.H>
#include <X11/Xatom.h>

// The process environment as NAME=VALUE strings, copied into each child by environment().
extern char** environ;

namespace pellmora_tray::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellmora::testing::Launch;
using pellmora::testing::Process;
namespace rig = pellmora_chrome::testing;

// Splits each entry at its first '=', so "A=b=c" gives A with the value "b=c". Entries with no '='
// are skipped, and an entry in `extra` replaces an inherited one of the same name.
std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

namespace {
// Hosts inherit this process's whole environment, so they reach the same X display; their output
// goes to `dir` under `tag`.
Process start_host(const fs::path& program, std::vector<std::string> args, const fs::path& dir,
                   const std::string& tag) {
  Launch launch;
  launch.args = std::move(args);
  launch.env = environment();
  launch.output_dir = dir;
  launch.tag = tag;
  return Process::start(program, launch);
}

// The first XSync hands errors from earlier requests to the handler that was already set. The
// second XSync makes this request's error arrive while the silent handler is in place, after which
// the old handler is restored. Returns false when the window is gone.
bool attributes(unsigned long window, XWindowAttributes& out) {
  // The window may go at any moment; its errors are expected here.
  XSync(fl_display, False);
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Status ok = XGetWindowAttributes(fl_display, window, &out);
  XSync(fl_display, False);
  XSetErrorHandler(previous);
  return ok != 0;
}
}  // namespace

// trayer docks at the top right, sized to what its icons request and 24 pixels high.
Process start_trayer(const fs::path& dir) {
  return start_host(
      "/usr/bin/trayer",
      {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24", "--SetDockType", "true"}, dir,
      "trayer");
}

Process start_tint2(const fs::path& dir) { return start_host("/usr/bin/tint2", {}, dir, "tint2"); }

// Replaces everything after "panel_position = " up to the end of that line. A configuration
// without that key is written out unchanged.
Process start_tint2_at(const fs::path& dir, Edge edge) {
  // Debian's own configuration, with the panel moved where asked.
  std::string conf = pellmora::testing::read_file("/etc/xdg/tint2/tint2rc");
  const std::string key = "panel_position = ";
  const auto at = conf.find(key);
  if (at != std::string::npos) {
    const auto end = conf.find('\n', at);
    conf.replace(at, end - at, key + (edge == Edge::Top ? "top" : "bottom") + " center horizontal");
  }
  const fs::path file = dir / (edge == Edge::Top ? "tint2-top.rc" : "tint2-bottom.rc");
  pellmora::testing::write_file(file, conf);
  return start_host("/usr/bin/tint2", {"-c", file.string()}, dir, "tint2");
}

// The first window id xdotool prints for the icon's class, or nothing when no window has that
// class.
std::optional<unsigned long> find_icon() {
  const auto found = rig::run({"xdotool", "search", "--class", "UpsResidentTrayWindow"});
  std::istringstream lines(found.out);
  unsigned long id = 0;
  if (lines >> id) return id;
  return std::nullopt;
}

// False both for an unmapped window and for one that no longer exists.
bool viewable(unsigned long window) {
  XWindowAttributes a{};
  return attributes(window, a) && a.map_state == IsViewable;
}

// A docked icon has been reparented by the host, so its parent is no longer the root window.
bool docked(unsigned long window) {
  if (!viewable(window)) return false;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(fl_display, window, &root, &parent, &children, &count) == 0) return false;
  if (children != nullptr) XFree(children);
  return parent != root;
}

// The window's own 0,0 in root coordinates, which is its position on the screen.
std::optional<std::pair<int, int>> screen_origin(unsigned long window) {
  int x = 0;
  int y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(fl_display, window, DefaultRootWindow(fl_display), 0, 0, &x, &y, &child)) {
    return std::nullopt;
  }
  return std::pair{x, y};
}

namespace {
// A candidate menu window and its rectangle as reported by XGetWindowAttributes.
struct MenuWindow {
  Window window = 0;
  Box box;
};

// Scans the root's children and takes the first one that is override-redirect, viewable and at
// least 40x40. The size floor skips small override-redirect windows. Each child may vanish between
// the tree query and its attribute query, so its errors are swallowed.
std::optional<MenuWindow> menu_on(Display* display) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<MenuWindow> shown;
  for (unsigned int i = 0; i < count && !shown; ++i) {
    XWindowAttributes a{};
    XSync(display, False);
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const bool got = XGetWindowAttributes(display, children[i], &a) != 0;
    XSync(display, False);
    XSetErrorHandler(previous);
    if (got && a.override_redirect && a.map_state == IsViewable && a.height >= 40 && a.width >= 40) {
      shown = MenuWindow{children[i], Box{a.x, a.y, a.width, a.height}};
    }
  }
  if (children != nullptr) XFree(children);
  return shown;
}

std::optional<Box> menu_box_on(Display* display) {
  const auto menu = menu_on(display);
  if (!menu) return std::nullopt;
  return menu->box;
}

// The pixels of a window's rectangle, empty when the window has gone.
std::vector<unsigned long> pixels_of(Display* display, Window window, const Box& box) {
  XSync(display, False);
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XImage* image =
      XGetImage(display, window, 0, 0, static_cast<unsigned>(box.w), static_cast<unsigned>(box.h), AllPlanes, ZPixmap);
  XSync(display, False);
  XSetErrorHandler(previous);
  std::vector<unsigned long> out;
  if (image == nullptr) return out;
  // Row-major order: the pixel at x,y sits at index y * box.w + x.
  for (int y = 0; y < box.h; ++y) {
    for (int x = 0; x < box.w; ++x) out.push_back(XGetPixel(image, x, y));
  }
  XDestroyImage(image);
  return out;
}

bool menu_shown_on(Display* display) { return menu_box_on(display).has_value(); }

// Reads the first four CARDINALs of the root's _NET_WORKAREA as x, y, width and height. Because
// only_if_exists is True, a server on which no window manager has set the atom gives nothing.
std::optional<Box> work_area_on(Display* display) {
  const Atom atom = XInternAtom(display, "_NET_WORKAREA", True);
  if (atom == 0) return std::nullopt;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<Box> out;
  if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 4, False, XA_CARDINAL, &type, &format, &n,
                         &after, &data) == Success &&
      data != nullptr) {
    // Xlib hands back 32-bit property items as longs, whatever the width of long.
    const auto* v = reinterpret_cast<const long*>(data);
    if (format == 32 && n >= 4)
      out = Box{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
    XFree(data);
  }
  return out;
}
}  // namespace

bool menu_shown() { return menu_shown_on(fl_display); }

namespace {
// The xdotool arguments for `item` presses of Down followed by Return, 100 ms apart. For example,
// 2 gives "key --delay 100 Down Down Return".
std::vector<std::string> menu_keys(int item) {
  std::vector<std::string> keys{"key", "--delay", "100"};
  for (int i = 0; i < item; ++i) keys.emplace_back("Down");
  keys.emplace_back("Return");
  return keys;
}
}  // namespace

namespace {
// The icon's rectangle on the screen while it is viewable (its host's panel
// mapped too), nothing while it is not.
std::optional<Box> placed_box(unsigned long icon) {
  // A box for the icon only while both attributes and a screen origin can be read.
  XWindowAttributes a{};
  if (!attributes(icon, a) || a.map_state != IsViewable) return std::nullopt;
  const auto at = screen_origin(icon);
  if (!at) return std::nullopt;
  return Box{at->first, at->second, a.width, a.height};
}

// The default screen's full size at 0,0.
Box screen_box() {
  return Box{0, 0, DisplayWidth(fl_display, DefaultScreen(fl_display)),
             DisplayHeight(fl_display, DefaultScreen(fl_display))};
}
}  // namespace

// Diagnostic text for failed assertions: the screen size, the icon's place, each ancestor window
// and the pointer.
std::string place_report(unsigned long icon) {
  std::ostringstream out;
  const Box screen = screen_box();
  out << "screen " << screen.w << "x" << screen.h << "; icon " << rig::xid_text(icon);
  if (const auto box = placed_box(icon)) {
    out << " at " << box->x << "," << box->y << " size " << box->w << "x" << box->h;
  } else {
    out << " not viewable";
  }
  // The host's windows from the icon up, each with its place in its parent.
  Window window = icon;
  // Climbs at most eight levels and stops below the root or when a window has no parent.
  for (int depth = 0; depth < 8; ++depth) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(fl_display, window, &root, &parent, &children, &count) == 0) break;
    if (children != nullptr) XFree(children);
    XWindowAttributes a{};
    if (attributes(window, a)) {
      out << "\n  " << rig::xid_text(window) << " " << a.width << "x" << a.height << "+" << a.x << "+" << a.y
          << (a.map_state == IsViewable   ? " viewable"
              : a.map_state == IsUnmapped ? " unmapped"
                                          : " unviewable");
    }
    if (parent == root || parent == 0) break;
    window = parent;
  }
  Window root = 0;
  Window child = 0;
  int px = 0;
  int py = 0;
  int wx = 0;
  int wy = 0;
  unsigned int mask = 0;
  if (XQueryPointer(fl_display, DefaultRootWindow(fl_display), &root, &child, &px, &py, &wx, &wy, &mask) != 0) {
    out << "\n  pointer at " << px << "," << py;
  }
  return out.str();
}

// Where the pointer can reach the icon: a host may first place it off the
// screen and move it a moment later. trayer's panel starts at -100,-100, and
// aligned to the right it grows for a new icon before it moves left, so for a
// moment the icon lies past the right edge, where the server keeps the
// pointer from going. The place must also hold still: the panel resizes as
// icons come.
std::optional<std::pair<int, int>> reachable_point(unsigned long icon) {
  // The icon counts only when it is larger than 8x8 and lies wholly on screen, so the point 8,8
  // inside it is always on the icon. It counts as settled once two reads in a row agree; after
  // each change the loop pauses 300 ms before looking again.
  const Box screen = screen_box();
  const auto on_screen = [&](const std::optional<Box>& box) {
    return box && box->w > 8 && box->h > 8 && box->inside(screen);
  };
  std::optional<Box> at;
  std::optional<Box> before;
  const bool settled = rig::wait_until([&] {
    before = at;
    at = placed_box(icon);
    if (!on_screen(at)) return false;
    if (before != at) {
      rig::wait_until([] { return false; }, 300ms);
      return false;
    }
    return true;
  });
  if (!settled) return std::nullopt;
  // For example, an icon settled at 1200,0 is reached at 1208,8.
  return std::pair{at->x + 8, at->y + 8};
}

bool right_click(unsigned long icon) {
  const auto at = reachable_point(icon);
  return at && rig::move_pointer(at->first, at->second) && rig::xdotool({"click", "3"});
}

// If the menu never shows before PATIENCE runs out, the keys are sent anyway. The display is
// closed before xdotool runs.
std::thread pick_when_shown(int item) {
  std::string command = "xdotool";
  for (const auto& k : menu_keys(item)) command += " " + k;
  // A connection of its own: FLTK's belongs to the main thread, which sits
  // in the menu meanwhile.
  return std::thread([command] {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    const auto until = std::chrono::steady_clock::now() + rig::PATIENCE;
    while (!menu_shown_on(display) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    XCloseDisplay(display);
    (void)std::system(command.c_str());
  });
}

std::optional<Box> work_area() { return work_area_on(fl_display); }

// `seen` must outlive the thread, so the caller joins it before reading. The work area and the
// menu's first rectangle are recorded before the pointer moves, and the settled rectangle
// afterwards, so a scrolled menu shows up as a difference between the two.
std::thread pick_last_row(MenuSeen& seen) {
  return std::thread([&seen] {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    const auto until = std::chrono::steady_clock::now() + rig::PATIENCE;
    std::optional<MenuWindow> menu;
    while (!(menu = menu_on(display)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    seen.area = work_area_on(display);
    if (menu) {
      seen.opened = menu->box;
      // The middle of the last of its three rows, as a user goes for "Quit".
      const Box& m = menu->box;
      const auto before = pixels_of(display, menu->window, m);
      const int x = m.x + m.w / 2;
      // For a menu 90 pixels high this gives m.y + 75, the middle of the third 30-pixel row.
      const int y = m.y + m.h - m.h / 6;
      (void)std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)).c_str());
      // The row lights up once the menu has taken the pointer in; a menu
      // that scrolls as the pointer nears its edge has moved by then.
      while (std::chrono::steady_clock::now() < until) {
        const auto now = pixels_of(display, menu->window, m);
        // An empty picture means the menu window has gone, so waiting longer is pointless.
        if (now.empty() || now != before) break;
        std::this_thread::sleep_for(20ms);
      }
      XWindowAttributes a{};
      XSync(display, False);
      auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
      // `settled` stays unset if the window vanished before this query.
      if (XGetWindowAttributes(display, menu->window, &a) != 0) seen.settled = Box{a.x, a.y, a.width, a.height};
      XSync(display, False);
      XSetErrorHandler(previous);
      (void)std::system("xdotool click 1");
    }
    XCloseDisplay(display);
  });
}

// `out` must outlive the thread. If patience runs out first, the last picture taken is kept even
// if it was never fully drawn. Escape then closes the menu so that poll() returns.
std::thread picture_menu(MenuPicture& out) {
  return std::thread([&out] {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    const auto until = std::chrono::steady_clock::now() + rig::PATIENCE;
    std::optional<MenuWindow> menu;
    while (!(menu = menu_on(display)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    if (menu) {
      // Drawn once two pictures in a row agree and show more than one colour.
      std::vector<unsigned long> last;
      while (std::chrono::steady_clock::now() < until) {
        auto now = pixels_of(display, menu->window, menu->box);
        // A picture of a single colour is a window that has not been drawn yet.
        const bool drawn = !now.empty() && std::any_of(now.begin(), now.end(), [&](auto p) { return p != now[0]; });
        if (drawn && now == last) break;
        last = std::move(now);
        std::this_thread::sleep_for(100ms);
      }
      out.box = menu->box;
      out.pixels = std::move(last);
    }
    XCloseDisplay(display);
    (void)std::system("xdotool key Escape");
  });
}

// Like find_icon, but only visible windows of the given class count.
std::optional<unsigned long> shown_window_of_class(const std::string& wm_class) {
  const auto found = rig::run({"xdotool", "search", "--onlyvisible", "--class", wm_class});
  std::istringstream lines(found.out);
  unsigned long id = 0;
  if (lines >> id) return id;
  return std::nullopt;
}

// Right-clicks up to three times, giving each attempt 10 s for a menu to appear. Returns whether
// xdotool sent the keys.
bool choose_from_menu(unsigned long icon, int item) {
  // A click the host took while still settling is asked again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!right_click(icon)) return false;
    if (rig::wait_until(menu_shown, 10s)) return rig::xdotool(menu_keys(item));
  }
  return false;
}

// Two left clicks 80 ms apart at the settled point on the icon.
bool double_click(unsigned long icon) {
  const auto at = reachable_point(icon);
  return at && rig::move_pointer(at->first, at->second) &&
         rig::xdotool({"click", "--repeat", "2", "--delay", "80", "1"});
}

// Returns an empty string on a match. When PELLMORA_UPDATE_SCREENSHOTS is set, it waits a second
// and overwrites the stored image instead. Otherwise it retakes the screenshot for up to 15 s
// until no pixels differ. The process id in the file name keeps concurrent runs apart, and on a
// mismatch the shot is kept for inspection.
std::string compare_glyph(unsigned long window, const std::string& name) {
  const fs::path stored = fs::path(PELLMORA_SOURCE_DIR) / "tray" / "testdata" / (name + ".png");
  const fs::path shot =
      fs::temp_directory_path() / ("pellmora-tray-" + name + "-" + std::to_string(::getpid()) + ".png");
  if (std::getenv("PELLMORA_UPDATE_SCREENSHOTS") != nullptr) {
    rig::wait_until([] { return false; }, 1s);
    if (!rig::screenshot(rig::xid_text(window), stored.string())) return "could not store " + stored.string();
    return {};
  }
  std::optional<long> differ;
  const bool same = rig::wait_until(
      [&] {
        if (!rig::screenshot(rig::xid_text(window), shot.string())) return false;
        differ = rig::differing_pixels(shot.string(), stored.string(), 3);
        return differ && *differ == 0;
      },
      15s);
  if (same) {
    fs::remove(shot);
    return {};
  }
  // `differ` is empty when the two images could not be compared pixel by pixel, which is reported
  // as a size mismatch.
  return name + ": " + (differ ? std::to_string(*differ) + " pixels differ" : "sizes differ") + "; see " +
         shot.string();
}

// The runtime directory is created owner-only, as XDG_RUNTIME_DIR requires. The state directory is
// only named here, not created, and PELLMORA_PIPE points the program at `socket`.
TrayHome::TrayHome(const fs::path& socket) : dir_("pellmora-tray-home") {
  fs::create_directories(dir_.path() / "run");
  fs::permissions(dir_.path() / "run", fs::perms::owner_all);
  env = environment({{"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
                     {"XDG_STATE_HOME", (dir_.path() / "state").string()},
                     {"PELLMORA_PIPE", socket.string()}});
}

fs::path TrayHome::program() { return pellmora::testing::built_path("tray/pellmora-tray"); }

// Launches with the private environment and collects output in the home directory under `tag`.
Process TrayHome::start(const std::vector<std::string>& args, const std::string& tag, const fs::path& program) const {
  Launch launch;
  launch.args = args;
  launch.env = env;
  launch.output_dir = dir_.path();
  launch.tag = tag;
  return Process::start(program, launch);
}

std::string TrayHome::log() const { return pellmora::testing::read_file(log_path()); }

}  // namespace pellmora_tray::testing
