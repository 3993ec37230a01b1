#include <pellmora_chrome/testing/x_session.hpp>

#include <FL/Fl.H>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pellmora_chrome::testing {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

bool reap(pid_t pid, int* status, bool block) {
  for (;;) {
    const pid_t r = waitpid(pid, status, block ? 0 : WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // already gone
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return out;
  }
}

// Fontconfig sees exactly the two DejaVu Sans faces, with fixed rendering
// settings, so text measures and looks the same on every machine.
void pin_fonts(const fs::path& folder) {
  const fs::path fonts = folder / "fonts";
  fs::create_directories(fonts);
  for (const char* face : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"}) {
    const fs::path real = fs::path("/usr/share/fonts/truetype/dejavu") / face;
    if (!fs::exists(real)) die("missing " + real.string() + ": install fonts-dejavu-core");
    fs::create_symlink(real, fonts / face);
  }
  std::ofstream conf(folder / "fonts.conf");
  conf << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
       << "  <dir>" << fonts.string() << "</dir>\n"
       << "  <cachedir>" << (folder / "fontconfig-cache").string() << "</cachedir>\n"
       << "  <match target=\"font\">\n"
       << "    <edit name=\"antialias\" mode=\"assign\"><bool>true</bool></edit>\n"
       << "    <edit name=\"hinting\" mode=\"assign\"><bool>true</bool></edit>\n"
       << "    <edit name=\"hintstyle\" mode=\"assign\"><const>hintslight</const></edit>\n"
       << "    <edit name=\"rgba\" mode=\"assign\"><const>none</const></edit>\n"
       << "  </match>\n</fontconfig>\n";
  setenv("FONTCONFIG_FILE", (folder / "fonts.conf").c_str(), 1);
}

// Starts a long-lived helper (X server, window manager) in its own process
// group, tied to this process: if the test is killed (a ctest timeout), the
// kernel ends the helper too, so no server outlives its test.
pid_t start_child(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& moves,
                  const std::string& err_path) {
  auto args = c_argv(argv);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // In the child: only calls that are safe after fork, then exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  setpgid(0, 0);
  for (const auto& [from, to] : moves) {
    if (from == to) {
      fcntl(to, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    } else {
      dup2(from, to);
    }
  }
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    bool out_moved = false;
    for (const auto& m : moves) out_moved = out_moved || m.second == 1;
    if (!out_moved) dup2(null, 1);
  }
  if (!err_path.empty()) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, 2);
  }
  // Nothing else leaks into the helper: an inherited pipe would keep whoever
  // reads the test's output waiting for the helper.
  int highest = 2;
  for (const auto& m : moves) highest = std::max(highest, m.second);
  close_range(static_cast<unsigned>(highest) + 1, ~0U, 0);
  execvp(args[0], args.data());
  _exit(127);
}

// Defined below, where Xlib's headers may come.
std::string wait_for_window_manager(const std::string& display, std::chrono::milliseconds limit);
std::string tail_of(const fs::path& file, std::size_t bytes);

// The session whose server the report on a failed wait describes.
const XSession* current_session = nullptr;

std::string start_server(const fs::path& folder, const std::string& screen, Child& server) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  // Xvfb writes its display number to the descriptor it is given once it
  // accepts connections; that is the only readiness signal it has.
  const pid_t pid =
      start_child({"Xvfb", "-displayfd", "3", "-screen", "0", screen + "x24", "-nolisten", "tcp", "-noreset"},
                  {{fds[1], 3}}, (folder / "xvfb.log").string());
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    die("cannot start Xvfb (install xvfb)");
  }
  server = Child(pid);
  std::string number;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos)
    die("Xvfb gave no display number (is xvfb installed?); see " + (folder / "xvfb.log").string());
  number.erase(number.find('\n'));
  return ":" + number;
}

}  // namespace

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

void Child::stop() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!reap(pid_, &status, false)) {
    if (std::chrono::steady_clock::now() > until) {
      kill(-pid_, SIGKILL);
      reap(pid_, &status, true);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

Ran run(const std::vector<std::string>& argv) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  auto args = c_argv(argv);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    die("cannot start " + argv.at(0));
  }
  // Both pipes are drained on threads so a chatty tool never blocks.
  std::string out_text;
  std::string err_text;
  std::thread out_reader([&] { out_text = read_all(out[0]); });
  std::thread err_reader([&] { err_text = read_all(err[0]); });
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + PATIENCE;
  bool ended = false;
  while (!(ended = reap(pid, &status, false)) && std::chrono::steady_clock::now() < until) Fl::wait(0.02);
  if (!ended) {
    kill(pid, SIGKILL);
    reap(pid, &status, true);
  }
  out_reader.join();
  err_reader.join();
  close(out[0]);
  close(err[0]);
  Ran r;
  r.exit_code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = std::move(out_text);
  r.err = std::move(err_text);
  return r;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Fl::wait(0.02);
  }
  return true;
}

XSession::XSession(Options options) {
  char tmpl[] = "/tmp/pellmora-x11-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
  folder_ = tmpl;
  pin_fonts(folder_);
  // The window manager reads its settings from here, never from the user's.
  setenv("XDG_CONFIG_HOME", (fs::path(folder_) / "config").c_str(), 1);
  setenv("HOME", folder_.c_str(), 1);
  display_ = start_server(folder_, options.screen, server_);
  setenv("DISPLAY", display_.c_str(), 1);
  if (!options.window_manager) return;
  const pid_t wm = start_child({"openbox", "--sm-disable"}, {}, (fs::path(folder_) / "openbox.log").string());
  if (wm < 0) die("cannot start openbox");
  window_manager_ = Child(wm);
  if (const std::string why = wait_for_window_manager(display_, 60s); !why.empty()) {
    die("openbox does not manage windows on " + display_ + ": " + why + "\nopenbox.log:\n" +
        tail_of(fs::path(folder_) / "openbox.log", 4000));
  }
  current_session = this;
}

XSession::~XSession() {
  if (current_session == this) current_session = nullptr;
  window_manager_.stop();
  server_.stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string xid_text(unsigned long xid) {
  std::ostringstream s;
  s << "0x" << std::hex << xid;
  return s.str();
}

std::optional<ScreenRect> screen_rect(const std::string& xid) {
  const Ran r = run({"xwininfo", "-id", xid});
  if (r.exit_code != 0) return std::nullopt;
  auto value = [&](const std::string& key) -> std::optional<int> {
    const auto at = r.out.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(r.out.c_str() + at + key.size());
  };
  const auto x = value("Absolute upper-left X:");
  const auto y = value("Absolute upper-left Y:");
  const auto w = value("Width:");
  const auto h = value("Height:");
  if (!x || !y || !w || !h) return std::nullopt;
  return ScreenRect{*x, *y, *w, *h};
}

std::optional<ScreenRect> published_work_area() {
  const Ran r = run({"xprop", "-root", "_NET_WORKAREA"});
  const auto at = r.out.find('=');
  if (r.exit_code != 0 || at == std::string::npos) return std::nullopt;
  ScreenRect area;
  if (std::sscanf(r.out.c_str() + at + 1, " %d, %d, %d, %d", &area.x, &area.y, &area.w, &area.h) != 4) {
    return std::nullopt;
  }
  return area;
}

std::string property(const std::string& xid, const std::string& name) { return run({"xprop", "-id", xid, name}).out; }

bool screenshot(const std::string& xid, const std::string& path) {
  return run({"import", "-window", xid, "png:" + path}).exit_code == 0;
}

std::optional<long> differing_pixels(const std::string& a, const std::string& b, int fuzz_percent) {
  const Ran r = run({"compare", "-metric", "AE", "-fuzz", std::to_string(fuzz_percent) + "%", a, b, "null:"});
  // compare: 0 alike, 1 different, 2 an error (unreadable file, other size).
  if (r.exit_code != 0 && r.exit_code != 1) return std::nullopt;
  return std::atol(r.err.c_str());
}

std::string compare_with_stored(const std::string& xid, const std::string& name) {
  const fs::path shot = fs::temp_directory_path() / ("pellmora-" + name + "-" + std::to_string(getpid()) + ".png");
  const fs::path stored = fs::path(PELLMORA_SOURCE_DIR) / "chrome/testdata" / (name + ".png");
  if (std::getenv("PELLMORA_UPDATE_SCREENSHOTS") != nullptr) {
    wait_until([] { return false; }, 1s);  // let every redraw land first
    if (!screenshot(xid, shot.string())) return "no picture of " + xid;
    fs::copy_file(shot, stored, fs::copy_options::overwrite_existing);
    fs::copy_file(shot, fs::path(PELLMORA_SOURCE_DIR) / "doc/screenshots" / (name + ".png"),
                  fs::copy_options::overwrite_existing);
    fs::remove(shot);
    return {};
  }
  // Anti-aliased text may move a few edge pixels; a changed layout or colour
  // moves hundreds.
  constexpr long TOLERATED = 100;
  std::optional<long> differ;
  const bool matched = wait_until(
      [&] {
        Fl::flush();
        if (!screenshot(xid, shot.string())) return false;
        differ = differing_pixels(shot.string(), stored.string(), 3);
        return differ && *differ < TOLERATED;
      },
      PATIENCE);
  if (matched) {
    fs::remove(shot);
    return {};
  }
  return (differ ? std::to_string(*differ) + " pixels differ" : std::string("the sizes differ")) + " between " +
         shot.string() + " and " + stored.string();
}

}  // namespace pellmora_chrome::testing

#include <FL/Fl_Window.H>
// With FL_INTERNALS (defined for this library): Fl_X, the window's state on the server.
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdio>

namespace pellmora_chrome::testing {

namespace {

// Where the rig asks about windows that may go at any moment, their errors
// are expected; FLTK's handler would print each.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::optional<XWindowAttributes> attributes_of(Display* display, Window window) {
  XSync(display, False);
  auto* previous = XSetErrorHandler(ignore_x_error);
  XWindowAttributes a{};
  const bool ok = XGetWindowAttributes(display, window, &a) != 0;
  XSync(display, False);
  XSetErrorHandler(previous);
  if (!ok) return std::nullopt;
  return a;
}

std::vector<unsigned long> window_list(Display* display, Window window, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (type == XA_WINDOW && format == 32) {
      const auto* ids = reinterpret_cast<const unsigned long*>(data);  // Xlib hands 32-bit items as longs
      out.assign(ids, ids + count);
    }
    XFree(data);
  }
  return out;
}

bool reparented(Display* display, Window window) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return false;
  if (children != nullptr) XFree(children);
  return parent != root;
}

// Openbox 3.6 reads X events into a queue of its own at times, and its main
// loop asks only Xlib whether events are pending before it sleeps on the
// connection. An event left in its own queue then waits for the next event
// that reaches openbox: a map request there leaves the window unmapped for
// as long as nobody else stirs. A property change on the root window is such
// an event (openbox watches the root's properties), and it changes nothing
// openbox or a test cares about.
class Nudger {
 public:
  explicit Nudger(Display* display) : display_(display), atom_(XInternAtom(display, "_PELLMORA_RIG_NUDGE", False)) {}
  void nudge() {
    const long value = ++count_;
    XChangeProperty(display_, DefaultRootWindow(display_), atom_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XFlush(display_);
  }

 private:
  Display* display_;
  Atom atom_;
  long count_ = 0;
};

// Checks `done` every 20 ms, nudging the window manager every 200 ms, until
// it holds or the time is up.
bool nudging_until(Display* display, std::chrono::steady_clock::time_point until, const std::function<bool()>& done) {
  Nudger nudger(display);
  auto next_nudge = std::chrono::steady_clock::now();
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now > until) return false;
    if (now >= next_nudge) {
      nudger.nudge();
      next_nudge = now + 200ms;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Openbox sets _NET_SUPPORTING_WM_CHECK as soon as it holds the root window's
// redirection, long before its main loop runs (it still loads its settings,
// theme and menus: seconds on a loaded machine). A window mapped meanwhile
// can have its map request stranded in openbox's own queue (see Nudger) and
// stay unmapped for good. So the session is ready only once openbox has
// managed a window of the rig's own, which proves its main loop runs and
// has emptied that queue; nudges free the probe's own request if it was
// stranded too. The probe is gone again, and off openbox's list, before the
// first test maps anything.
std::string wait_for_window_manager(const std::string& display_name, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return "cannot connect to the X server";
  const Window root = DefaultRootWindow(display);
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom clients = XInternAtom(display, "_NET_CLIENT_LIST", False);
  const Atom active_window = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  std::string why;
  const bool annexed = nudging_until(display, until, [&] { return !window_list(display, root, check).empty(); });
  if (!annexed) why = "it never announced itself on the root window";
  Window probe = 0;
  if (why.empty()) {
    probe = XCreateSimpleWindow(display, root, 0, 0, 16, 16, 0, 0, 0);
    XStoreName(display, probe, "pellmora rig probe");
    // Never given the focus: openbox would keep naming it the active window
    // after it is gone, and its id comes back for the test's own windows.
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(display, probe, &hints);
    XMapWindow(display, probe);
    XFlush(display);
    if (!nudging_until(display, until, [&] { return reparented(display, probe); })) {
      why = "it never managed a probe window";
    }
    XDestroyWindow(display, probe);
    XSync(display, False);
  }
  if (why.empty()) {
    // The probe's id comes back for the next client's windows (the test's
    // own), so openbox must have let go of it wholly.
    const bool released = nudging_until(display, until, [&] {
      const auto listed = window_list(display, root, clients);
      const auto active = window_list(display, root, active_window);
      return std::find(listed.begin(), listed.end(), probe) == listed.end() &&
             std::find(active.begin(), active.end(), probe) == active.end();
    });
    if (!released) why = "it kept the destroyed probe window on its list";
  }
  XCloseDisplay(display);
  return why;
}

std::string tail_of(const fs::path& file, std::size_t bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "(no " + file.string() + ")\n";
  std::ostringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  if (text.empty()) return "(empty)\n";
  return text.size() <= bytes ? text : "…" + text.substr(text.size() - bytes);
}

}  // namespace

std::string XSession::report() const {
  const auto running = [](const Child& child) {
    return child.pid() > 0 && kill(child.pid(), 0) == 0 ? "running" : "gone";
  };
  std::ostringstream out;
  out << "--- X server " << display_ << " (Xvfb " << running(server_) << ", openbox "
      << (window_manager_.pid() > 0 ? running(window_manager_) : "not started") << ")\n";
  out << run({"xwininfo", "-root", "-tree"}).out;
  out << run({"xprop", "-root", "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW", "_NET_SUPPORTING_WM_CHECK"}).out;
  out << "--- openbox.log\n" << tail_of(fs::path(folder_) / "openbox.log", 4000);
  out << "--- xvfb.log\n" << tail_of(fs::path(folder_) / "xvfb.log", 2000);
  return out.str();
}

std::string server_report() {
  return current_session != nullptr ? current_session->report() : "(no X session of the rig is running)\n";
}

// FLTK 1.3 declares some readers of a window non-const.
Fl_Window& reader(const Fl_Window& window) { return const_cast<Fl_Window&>(window); }

Window xid_value(const Fl_Window& window) { return fl_xid(&reader(window)); }

std::string xid_of(const Fl_Window& window) { return xid_text(xid_value(window)); }

bool wait_viewable(const Fl_Window& window) {
  // Asked on FLTK's own connection: a round trip, where a run of xwininfo
  // costs a process start on every look (fifty a second on a loaded machine).
  const auto viewable = [&] {
    if (!reader(window).shown()) return false;
    const auto a = attributes_of(fl_display, xid_value(window));
    return a && a->map_state == IsViewable;
  };
  if (wait_until(viewable)) return true;
  std::string state = "never shown by FLTK";
  if (reader(window).shown()) state = run({"xwininfo", "-id", xid_of(window)}).out;
  std::fprintf(stderr, "The window %s never became viewable within %llds.\n%s\n%s",
               reader(window).shown() ? xid_of(window).c_str() : "(none)",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(PATIENCE).count()),
               state.c_str(), server_report().c_str());
  return false;
}

std::optional<std::pair<int, int>> screen_centre(const Fl_Window& window, const Fl_Widget& widget) {
  const auto at = screen_rect(xid_of(window));
  if (!at) return std::nullopt;
  return std::pair{at->x + widget.x() + widget.w() / 2, at->y + widget.y() + widget.h() / 2};
}

bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv).exit_code == 0;
}

bool move_pointer(int x, int y) {
  if (!xdotool({"mousemove", std::to_string(x), std::to_string(y)})) return false;
  return wait_until([&] {
    Window root = 0;
    Window child = 0;
    int root_x = -1;
    int root_y = -1;
    int win_x = 0;
    int win_y = 0;
    unsigned int mask = 0;
    return XQueryPointer(fl_display, DefaultRootWindow(fl_display), &root, &child, &root_x, &root_y, &win_x, &win_y,
                         &mask) != 0 &&
           root_x == x && root_y == y;
  });
}

bool click(const Fl_Window& window, const Fl_Widget& widget) {
  const auto c = screen_centre(window, widget);
  if (!c) return false;
  return move_pointer(c->first, c->second) && xdotool({"click", "1"});
}

bool focus(const Fl_Window& window) {
  const std::string xid = xid_of(window);
  if (!xdotool({"windowactivate", "--sync", xid})) return false;
  return wait_until([&] {
    Window focused = 0;
    int revert_to = 0;
    XGetInputFocus(fl_display, &focused, &revert_to);
    return focused == xid_value(window);
  });
}

Picture picture(const Fl_Window& window, int x, int y, int w, int h) {
  // A mapped window holds no pixels of its own until FLTK has handled its
  // first exposure: before that FLTK draws nothing into it, and the server
  // shows whatever lies there. So the picture waits until the window has been
  // exposed, every event that reached this program has been handled, and
  // what they left to draw has been drawn.
  const auto drawn = [&] {
    Fl::check();
    Fl::flush();
    XSync(fl_display, False);
    const Fl_X* shown = Fl_X::i(&reader(window));
    return shown != nullptr && shown->wait_for_expose == 0 && reader(window).damage() == 0 && XPending(fl_display) == 0;
  };
  wait_until(drawn);
  Picture out;
  XImage* image = XGetImage(fl_display, xid_value(window), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return out;
  out.w = w;
  out.h = h;
  out.pixels.reserve(static_cast<std::size_t>(w * h));
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) out.pixels.push_back(XGetPixel(image, col, row));
  }
  XDestroyImage(image);
  return out;
}

long differing(const Picture& a, const Picture& b) {
  if (a.w != b.w || a.h != b.h) return static_cast<long>(std::max(a.pixels.size(), b.pixels.size()));
  long n = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) n += a.pixels[i] != b.pixels[i] ? 1 : 0;
  return n;
}

std::string keep(const Picture& picture, const std::string& name) {
  const fs::path path = fs::temp_directory_path() / ("pellmora-" + name + "-" + std::to_string(getpid()) + ".ppm");
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << picture.w << " " << picture.h << "\n255\n";
  // The server's pixels hold each primary under its visual's mask.
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    if (mask == 0) return '\0';
    while ((mask & 1U) == 0) {
      mask >>= 1U;
      pixel >>= 1U;
    }
    return static_cast<char>((pixel & mask) * 255U / mask);
  };
  for (const unsigned long pixel : picture.pixels) {
    out << channel(pixel, fl_visual->red_mask) << channel(pixel, fl_visual->green_mask)
        << channel(pixel, fl_visual->blue_mask);
  }
  out.close();
  return out ? path.string() : "(no picture written to " + path.string() + ")";
}

unsigned long pixel_of(unsigned int fltk_colour) {
  XColor c{};
  c.red = static_cast<unsigned short>(((fltk_colour >> 24) & 0xFFU) * 257U);
  c.green = static_cast<unsigned short>(((fltk_colour >> 16) & 0xFFU) * 257U);
  c.blue = static_cast<unsigned short>(((fltk_colour >> 8) & 0xFFU) * 257U);
  XAllocColor(fl_display, DefaultColormap(fl_display, DefaultScreen(fl_display)), &c);
  return c.pixel;
}

void document(const Fl_Window& window, const std::string& name) {
  if (std::getenv("PELLMORA_UPDATE_SCREENSHOTS") == nullptr) return;
  wait_until([] { return false; }, 1s);  // let every redraw land first
  Fl::flush();
  screenshot(xid_of(window), (fs::path(PELLMORA_SOURCE_DIR) / "doc/screenshots" / (name + ".png")).string());
}

BottomPanel::BottomPanel(int height) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) throw std::runtime_error("the panel cannot connect to the X server");
  display_ = display;
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int bottom = DisplayHeight(display, screen) - height;
  const Window panel = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, bottom, static_cast<unsigned>(width),
                                           static_cast<unsigned>(height), 0, 0, 0x202020);
  const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  const Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(display, panel, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
  // left, right, top, bottom; then the start and end of each along its edge.
  const long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1};
  XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
  XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 4);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = 0;
  hints.y = bottom;
  hints.width = width;
  hints.height = height;
  XSetWMNormalHints(display, panel, &hints);
  XMapWindow(display, panel);
  XFlush(display);
}

BottomPanel::~BottomPanel() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace pellmora_chrome::testing
