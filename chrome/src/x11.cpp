#include <pellmora_chrome/x11.hpp>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/Xatom.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pellmora_chrome::x11 {

namespace {

Atom atom(std::string_view name) { return XInternAtom(fl_display, std::string(name).c_str(), False); }

std::vector<Atom> read_states(Window xid, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> out;
  if (XGetWindowProperty(fl_display, xid, property, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (type == XA_ATOM && format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);  // Xlib hands 32-bit items as longs
      out.assign(atoms, atoms + count);
    }
    XFree(data);
  }
  return out;
}

void send_state_message(Window xid, Atom property, bool add, Atom first, Atom second) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid;
  ev.xclient.message_type = property;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = add ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
  ev.xclient.data.l[1] = static_cast<long>(first);
  ev.xclient.data.l[2] = static_cast<long>(second);
  ev.xclient.data.l[3] = 1;  // source: a normal application
  XSendEvent(fl_display, RootWindow(fl_display, fl_screen), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &ev);
}

std::vector<long> root_longs(Window root, const char* name, long count) {
  std::vector<long> out;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(fl_display, name, True);
  if (property != None &&
      XGetWindowProperty(fl_display, root, property, 0, count, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
          Success &&
      data != nullptr) {
    if (format == 32) {
      const auto* v = reinterpret_cast<const long*>(data);  // Xlib hands 32-bit items as longs
      out.assign(v, v + n);
    }
    XFree(data);
  }
  return out;
}

}  // namespace

Rect work_area() {
  fl_open_display();
  const Window root = RootWindow(fl_display, fl_screen);
  const Rect whole{0, 0, DisplayWidth(fl_display, fl_screen), DisplayHeight(fl_display, fl_screen)};
  const auto current = root_longs(root, "_NET_CURRENT_DESKTOP", 1);
  const long desktop = current.empty() ? 0 : current[0];
  const auto areas = root_longs(root, "_NET_WORKAREA", 4 * (desktop + 1));
  if (desktop < 0 || areas.size() < static_cast<std::size_t>(4 * (desktop + 1))) return whole;
  const auto* a = &areas[static_cast<std::size_t>(4 * desktop)];
  if (a[2] <= 0 || a[3] <= 0) return whole;
  return Rect{static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1]), static_cast<std::int32_t>(a[2]),
              static_cast<std::int32_t>(a[3])};
}

void set_wm_state(Fl_Window& window, bool add, std::initializer_list<std::string_view> states) {
  if (!window.shown() || fl_display == nullptr) return;
  const Window xid = fl_xid(&window);
  if (xid == 0) return;
  const Atom property = atom("_NET_WM_STATE");
  std::vector<Atom> wanted;
  for (auto name : states) wanted.push_back(atom(name));

  std::vector<Atom> now = read_states(xid, property);
  for (Atom a : wanted) {
    const bool has = std::find(now.begin(), now.end(), a) != now.end();
    if (add && !has) now.push_back(a);
    if (!add && has) now.erase(std::remove(now.begin(), now.end(), a), now.end());
  }
  XChangeProperty(fl_display, xid, property, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(now.data()), static_cast<int>(now.size()));
  // The message carries at most two states.
  for (std::size_t i = 0; i < wanted.size(); i += 2) {
    send_state_message(xid, property, add, wanted[i], i + 1 < wanted.size() ? wanted[i + 1] : None);
  }
  XFlush(fl_display);
}

void show_with_state(Fl_Window& window, bool add, std::initializer_list<std::string_view> states) {
  fl_open_display();
  const bool fresh = !window.shown();
  // FLTK maps a new frameless window at once, marked skip-taskbar. Until the
  // states are right the server is held, so that the window manager takes
  // the window in with its final states: a taskbar (tint2) decides on a
  // window once, when the window manager lists it, and never looks again.
  if (fresh) XGrabServer(fl_display);
  window.show();
  set_wm_state(window, add, states);
  if (fresh) {
    XUngrabServer(fl_display);
    XFlush(fl_display);
  }
}

void set_transient_for(Fl_Window& window, Fl_Window& parent) {
  if (!window.shown() || !parent.shown() || fl_display == nullptr) return;
  const Window xid = fl_xid(&window);
  const Window parent_xid = fl_xid(&parent);
  if (xid == 0 || parent_xid == 0) return;
  XSetTransientForHint(fl_display, xid, parent_xid);
  XFlush(fl_display);
}

}  // namespace pellmora_chrome::x11
