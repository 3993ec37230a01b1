#include "tray.hpp"

#include <FL/Fl.H>
#include <FL/Fl_Menu_Button.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "glyph.hpp"
#include "log_target.hpp"
#include "notify.hpp"
#include <pellmora/log.hpp>
#include <pellmora_chrome/paint.hpp>
#include <pellmora_chrome/text.hpp>
#include <pellmora_chrome/x11.hpp>
// Last: Xlib's macros (Bool, None, Status) would break the headers above.
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace pellmora_tray::tray {

namespace {

constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
constexpr long XEMBED_MAPPED = 1;
constexpr Time DOUBLE_CLICK_MS = 400;
// As long as the pointer rests on the icon before its tooltip shows.
constexpr double TOOLTIP_DELAY_S = 0.6;
constexpr int TOOLTIP_TEXT_SIZE = 12;
constexpr int MENU_TEXT_SIZE = 14;

// Collects the X errors of a few calls on a window that may vanish at any
// moment (the tray host's), instead of letting them reach FLTK's handler.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d) : display_(d) {
    XSync(display_, False);
    failed_ = false;
    previous_ = XSetErrorHandler(&ErrorTrap::on_error);
  }
  ~ErrorTrap() { XSetErrorHandler(previous_); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  bool failed() {
    XSync(display_, False);
    return failed_;
  }

 private:
  static int on_error(Display*, XErrorEvent*) {
    failed_ = true;
    return 0;
  }
  static inline bool failed_ = false;
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

using Area = pellmora_chrome::Rect;

// Where the pointer is on the root window.
std::pair<int, int> pointer_position(Display* display, Window root) {
  Window root_back = 0;
  Window child = 0;
  int px = 0;
  int py = 0;
  int wx = 0;
  int wy = 0;
  unsigned int buttons = 0;
  XQueryPointer(display, root, &root_back, &child, &px, &py, &wx, &wy, &buttons);
  return {px, py};
}

// The top-left corner of a popup of w x h for a pointer at (px, py): below
// and right of the pointer when it fits there, above it when not, and in any
// case inside the area (a panel at the bottom puts the pointer below it).
std::pair<int, int> popup_origin(const Area& area, int px, int py, int w, int h, int dx, int dy) {
  int x = px + dx;
  int y = py + dy;
  if (y + h > area.y + area.h) y = py - h - (dy > 0 ? dy / 2 : 0);
  x = std::max(area.x, std::min(x, area.x + area.w - w));
  y = std::max(area.y, std::min(y, area.y + area.h - h));
  return {x, y};
}

unsigned long channel(std::uint8_t value, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1U) == 0) ++shift;
  const unsigned long max = mask >> shift;
  return ((static_cast<unsigned long>(value) * max + 127) / 255) << shift;
}
}  // namespace

struct Tray::X {
  Display* display = nullptr;
  int screen = 0;
  Window root = 0;
  Atom selection = 0;
  Atom manager = 0;
  Atom opcode = 0;
  Atom xembed_info = 0;
  Atom tray_visual = 0;
  Atom net_wm_name = 0;
  Atom utf8 = 0;

  Window host = 0;
  Window icon = 0;
  Visual* visual = nullptr;
  unsigned long alpha_bits = 0;  // set in every opaque pixel of a visual with alpha
  bool parent_relative = true;
  GC gc = nullptr;
  int width = GLYPH_SIDE;
  int height = GLYPH_SIDE;

  Health health = Health::Unknown;
  bool open_requested = false;
  bool menu_requested = false;
  // The pointer rests on the icon: its tooltip is due or shown.
  bool hovering = false;
  bool hover_changed = false;
  bool host_appeared = false;
  Time last_press = 0;
  bool has_press = false;

  std::function<void()> redraw;
  std::function<void()> host_gone;
};

namespace {

int on_x_event(void* event, void* data) {
  auto& x = *static_cast<Tray::X*>(data);
  const XEvent& e = *static_cast<const XEvent*>(event);
  if (e.type == ClientMessage && e.xclient.window == x.root && e.xclient.message_type == x.manager &&
      static_cast<Atom>(e.xclient.data.l[1]) == x.selection) {
    x.host_appeared = true;
    return 1;
  }
  if (e.type == DestroyNotify && x.host != 0 && e.xdestroywindow.window == x.host) {
    x.host_gone();
    return 1;
  }
  if (x.icon == 0 || e.xany.window != x.icon) return 0;
  switch (e.type) {
    case Expose:
      if (e.xexpose.count == 0) x.redraw();
      return 1;
    case ConfigureNotify: {
      if (e.xconfigure.width != x.width || e.xconfigure.height != x.height) {
        x.width = e.xconfigure.width;
        x.height = e.xconfigure.height;
        x.redraw();
      }
      return 1;
    }
    case EnterNotify:
    case LeaveNotify:
      x.hovering = e.type == EnterNotify;
      x.hover_changed = true;
      return 1;
    case ButtonPress:
      x.hovering = false;  // a click puts the tooltip away
      x.hover_changed = true;
      if (e.xbutton.button == Button1) {
        if (x.has_press && e.xbutton.time - x.last_press <= DOUBLE_CLICK_MS) {
          x.open_requested = true;
          x.has_press = false;
        } else {
          x.has_press = true;
          x.last_press = e.xbutton.time;
        }
      }
      return 1;
    case ButtonRelease:
      if (e.xbutton.button == Button3) x.menu_requested = true;
      return 1;
    default: return 1;
  }
}

}  // namespace

Tray::Tray(std::string product_name, std::shared_ptr<notify::Notifier> notifier)
    : tooltip_(std::move(product_name)),
      tip_text_(tooltip_),
      notifier_(std::move(notifier)),
      x_(std::make_unique<X>()) {}

std::expected<std::unique_ptr<Tray>, TrayError> Tray::create(std::string product_name,
                                                             std::shared_ptr<notify::Notifier> notifier) {
  fl_open_display();
  if (fl_display == nullptr) return std::unexpected(TrayError{"could not create the notification-area window"});
  std::unique_ptr<Tray> tray(new Tray(std::move(product_name), std::move(notifier)));
  X& x = *tray->x_;
  x.display = fl_display;
  x.screen = DefaultScreen(x.display);
  x.root = RootWindow(x.display, x.screen);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(x.screen);
  x.selection = XInternAtom(x.display, selection.c_str(), False);
  x.manager = XInternAtom(x.display, "MANAGER", False);
  x.opcode = XInternAtom(x.display, "_NET_SYSTEM_TRAY_OPCODE", False);
  x.xembed_info = XInternAtom(x.display, "_XEMBED_INFO", False);
  x.tray_visual = XInternAtom(x.display, "_NET_SYSTEM_TRAY_VISUAL", False);
  x.net_wm_name = XInternAtom(x.display, "_NET_WM_NAME", False);
  x.utf8 = XInternAtom(x.display, "UTF8_STRING", False);
  Tray* self = tray.get();
  x.redraw = [self] { self->draw(); };
  x.host_gone = [self] {
    pellmora::log::info(LOG_TARGET, "the notification area went away; waiting for it to come back");
    self->undock();
  };

  // A new tray host announces itself to the root window's StructureNotify
  // listeners; keep whatever FLTK already listens for there.
  XWindowAttributes root_attrs;
  XGetWindowAttributes(x.display, x.root, &root_attrs);
  XSelectInput(x.display, x.root, root_attrs.your_event_mask | StructureNotifyMask);
  Fl::add_system_handler(on_x_event, &x);

  if (!tray->dock()) pellmora::log::info(LOG_TARGET, "no notification area yet; the icon waits for one");
  return tray;
}

Tray::~Tray() {
  Fl::remove_system_handler(on_x_event);
  hide_tooltip();
  undock();
  XFlush(x_->display);
}

bool Tray::dock() {
  X& x = *x_;
  undock();
  XGrabServer(x.display);  // the owner must not change between asking and listening
  x.host = XGetSelectionOwner(x.display, x.selection);
  if (x.host != 0) XSelectInput(x.display, x.host, StructureNotifyMask);
  XUngrabServer(x.display);
  if (x.host == 0) return false;

  // A host that asks for another visual (a 32-bit one with alpha) gets it;
  // otherwise the icon shows the host's background through its empty pixels.
  x.visual = DefaultVisual(x.display, x.screen);
  int depth = DefaultDepth(x.display, x.screen);
  x.alpha_bits = 0;
  x.parent_relative = true;
  {
    ErrorTrap trap(x.display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x.display, x.host, x.tray_visual, 0, 1, False, XA_VISUALID, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      if (count == 1 && format == 32) {
        XVisualInfo want{};
        want.visualid = static_cast<VisualID>(*reinterpret_cast<unsigned long*>(data));
        int found = 0;
        XVisualInfo* info = XGetVisualInfo(x.display, VisualIDMask, &want, &found);
        if (info != nullptr && found > 0 && info->depth == 32) {
          x.visual = info->visual;
          depth = info->depth;
          x.parent_relative = false;
          x.alpha_bits = ~(info->red_mask | info->green_mask | info->blue_mask) & 0xFFFFFFFFUL;
        }
        if (info != nullptr) XFree(info);
      }
      XFree(data);
    }
    if (trap.failed()) {
      x.host = 0;
      return false;
    }
  }

  XSetWindowAttributes attrs{};
  unsigned long mask = CWEventMask | CWBorderPixel;
  attrs.event_mask =
      ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask | EnterWindowMask | LeaveWindowMask;
  attrs.border_pixel = 0;
  if (x.parent_relative) {
    attrs.background_pixmap = ParentRelative;
    mask |= CWBackPixmap;
  } else {
    attrs.background_pixel = 0;
    attrs.colormap = XCreateColormap(x.display, x.root, x.visual, AllocNone);
    mask |= CWBackPixel | CWColormap;
  }
  x.width = x.height = GLYPH_SIDE;
  x.icon =
      XCreateWindow(x.display, x.root, 0, 0, GLYPH_SIDE, GLYPH_SIDE, 0, depth, InputOutput, x.visual, mask, &attrs);
  x.gc = XCreateGC(x.display, x.icon, 0, nullptr);

  const long info[2] = {0, XEMBED_MAPPED};
  XChangeProperty(x.display, x.icon, x.xembed_info, x.xembed_info, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(info), 2);
  XClassHint class_hint{};
  std::string res_name = "pellmora-tray";
  std::string res_class(WINDOW_CLASS);
  class_hint.res_name = res_name.data();
  class_hint.res_class = res_class.data();
  XSetClassHint(x.display, x.icon, &class_hint);
  // trayer sizes an icon from its hints and skips one that has none.
  XSizeHints hints{};
  hints.flags = PMinSize | PBaseSize;
  hints.min_width = hints.min_height = GLYPH_SIDE;
  hints.base_width = hints.base_height = GLYPH_SIDE;
  XSetWMNormalHints(x.display, x.icon, &hints);
  name_window();

  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = x.host;
  ev.xclient.message_type = x.opcode;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = SYSTEM_TRAY_REQUEST_DOCK;
  ev.xclient.data.l[2] = static_cast<long>(x.icon);
  ErrorTrap trap(x.display);
  XSendEvent(x.display, x.host, False, NoEventMask, &ev);
  if (trap.failed()) {
    undock();
    return false;
  }
  return true;
}

void Tray::undock() {
  X& x = *x_;
  if (x.icon != 0) {
    // When the host died the icon went back to the root window, mapped: it
    // must not sit there as a stray square.
    if (x.gc != nullptr) XFreeGC(x.display, x.gc);
    x.gc = nullptr;
    ErrorTrap trap(x.display);  // a host that did not keep it in its save-set took it along
    XDestroyWindow(x.display, x.icon);
    (void)trap.failed();
    x.icon = 0;
  }
  x.host = 0;
  x.has_press = false;
  x.hovering = false;
  hide_tooltip();
  XFlush(x.display);
}

void Tray::draw() {
  X& x = *x_;
  if (x.icon == 0) return;
  XClearWindow(x.display, x.icon);
  const Glyph& g = glyph_for(x.health);
  // Whole multiples only, centred: a glyph of hard pixels stays crisp.
  const int scale = std::max(1, std::min(x.width, x.height) / GLYPH_SIDE);
  const int left = (x.width - scale * GLYPH_SIDE) / 2;
  const int top = (x.height - scale * GLYPH_SIDE) / 2;
  for (int row = 0; row < GLYPH_SIDE; ++row) {
    for (int col = 0; col < GLYPH_SIDE; ++col) {
      const auto* p = &g[static_cast<std::size_t>((row * GLYPH_SIDE + col) * 4)];
      if (p[3] == 0) continue;
      const unsigned long pixel = channel(p[0], x.visual->red_mask) | channel(p[1], x.visual->green_mask) |
                                  channel(p[2], x.visual->blue_mask) | x.alpha_bits;
      XSetForeground(x.display, x.gc, pixel);
      XFillRectangle(x.display, x.icon, x.gc, left + col * scale, top + row * scale, static_cast<unsigned>(scale),
                     static_cast<unsigned>(scale));
    }
  }
  XFlush(x.display);
}

void Tray::name_window() {
  X& x = *x_;
  if (x.icon == 0) return;
  const std::string tip = notify::cut_utf16(tip_text_, TOOLTIP_UNITS);
  XChangeProperty(x.display, x.icon, x.net_wm_name, x.utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(tip.data()), static_cast<int>(tip.size()));
  XStoreName(x.display, x.icon, tip.c_str());
}

void Tray::set_health(Health health) {
  if (health == x_->health) return;
  x_->health = health;
  draw();
}

void Tray::set_brand(std::string_view product_name) {
  if (product_name == tooltip_) return;
  tooltip_ = std::string(product_name);
  set_tooltip(product_name);
}

void Tray::set_tooltip(std::string_view text) {
  if (text == tip_text_) return;
  tip_text_ = std::string(text);
  name_window();
  if (tip_) {  // a shown tooltip changes with the name
    hide_tooltip();
    show_tooltip();
  }
  XFlush(x_->display);
}

// Tray hosts show no tooltip for an XEmbed icon (trayer and tint2 show
// nothing): the icon shows its own, a small override-redirect window with the
// product name near the pointer, inside the work area.
void Tray::show_tooltip() {
  X& x = *x_;
  if (tip_ || x.icon == 0 || !x.hovering) return;
  const auto [px, py] = pointer_position(x.display, x.root);
  const std::string tip = notify::cut_utf16(tip_text_, TOOLTIP_UNITS);
  const int w = pellmora_chrome::text::width(FL_HELVETICA, TOOLTIP_TEXT_SIZE, tip) + 16;
  const int h = pellmora_chrome::text::line_height(FL_HELVETICA, TOOLTIP_TEXT_SIZE) + 10;
  const auto [tx, ty] = popup_origin(pellmora_chrome::x11::work_area(), px, py, w, h, 12, 18);

  namespace paint = pellmora_chrome::paint;
  const auto& p = paint::palette(paint::Surface::Neutral);
  auto window = std::make_unique<Fl_Window>(tx, ty, w, h);
  window->border(0);
  window->set_override();
  window->set_tooltip_window();
  window->box(FL_BORDER_BOX);
  window->color(p.panel_2, p.hair_strong);
  auto* line = pellmora_chrome::text::line({8, 0, w - 16, h}, tip, {FL_HELVETICA, TOOLTIP_TEXT_SIZE, paint::TEXT});
  (void)line;
  window->end();
  window->show();
  // FLTK names only the windows a window manager sees: the tooltip's class
  // and name are set here, for the tools that look for it.
  const Window xid = fl_xid(window.get());
  std::string res_name = "pellmora-tray";
  std::string res_class(TOOLTIP_CLASS);
  XClassHint class_hint{};
  class_hint.res_name = res_name.data();
  class_hint.res_class = res_class.data();
  XSetClassHint(x.display, xid, &class_hint);
  XChangeProperty(x.display, xid, x.net_wm_name, x.utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(tip.data()), static_cast<int>(tip.size()));
  XStoreName(x.display, xid, tip.c_str());
  XFlush(x.display);
  tip_ = std::move(window);
}

void Tray::hide_tooltip() {
  Fl::remove_timeout(&Tray::tooltip_due, this);
  if (!tip_) return;
  tip_->hide();
  tip_.reset();
}

void Tray::tooltip_due(void* self) { static_cast<Tray*>(self)->show_tooltip(); }

void Tray::follow_hover() {
  X& x = *x_;
  if (!std::exchange(x.hover_changed, false)) return;
  if (!x.hovering) {
    hide_tooltip();
    return;
  }
  if (!tip_) {
    Fl::remove_timeout(&Tray::tooltip_due, this);
    Fl::add_timeout(TOOLTIP_DELAY_S, &Tray::tooltip_due, this);
  }
}

void Tray::balloon(std::string_view title, std::string_view text, bool critical) {
  if (!notifier_) {
    pellmora::log::warn(LOG_TARGET, "the notification area refused a balloon");
    return;
  }
  notifier_->post(notify::cut_utf16(title, TITLE_UNITS), notify::cut_utf16(text, TEXT_UNITS), critical);
}

Health Tray::health() const { return x_->health; }

unsigned long Tray::window() const { return x_->icon; }

std::vector<TrayCommand> Tray::poll() {
  X& x = *x_;
  follow_hover();
  const bool appeared = std::exchange(x.host_appeared, false);
  const bool open = std::exchange(x.open_requested, false);
  const bool menu = std::exchange(x.menu_requested, false);
  if (appeared) {
    pellmora::log::info(LOG_TARGET, "the shell restarted; putting the icon back");
    if (!dock()) pellmora::log::warn(LOG_TARGET, "could not put the icon back after the shell restarted");
  }
  if (open) return {TrayCommand::OpenSettings};
  if (menu) {
    hide_tooltip();
    if (const auto chosen = show_menu()) return {*chosen};
  }
  return {};
}

// FLTK's menus need a shown window of their own to pop up from: a 1x1
// override-redirect window where the menu's corner goes serves as the anchor.
// FLTK would open the menu down from the pointer and, under a panel at the
// bottom of the screen, let it run off the screen and scroll it when the
// pointer nears its edge: the menu is placed inside the work area instead,
// from its size as FLTK lays it out.
std::optional<TrayCommand> Tray::show_menu() {
  X& x = *x_;
  const auto [px, py] = pointer_position(x.display, x.root);

  const std::string title = notify::menu_label(tooltip_);
  const std::string open_label(OPEN_SETTINGS);
  const std::string quit_label(QUIT);
  Fl_Menu_Item items[] = {
      {title.c_str(), 0, nullptr, nullptr, FL_MENU_INACTIVE | FL_MENU_DIVIDER, FL_NORMAL_LABEL, FL_HELVETICA,
       MENU_TEXT_SIZE, FL_BLACK},
      {open_label.c_str(), 0, nullptr, reinterpret_cast<void*>(static_cast<long>(TrayCommand::OpenSettings)), 0,
       FL_NORMAL_LABEL, FL_HELVETICA, MENU_TEXT_SIZE, FL_BLACK},
      {quit_label.c_str(), 0, nullptr, reinterpret_cast<void*>(static_cast<long>(TrayCommand::Quit)), 0,
       FL_NORMAL_LABEL, FL_HELVETICA, MENU_TEXT_SIZE, FL_BLACK},
      {nullptr, 0, nullptr, nullptr, 0, 0, 0, 0, 0},
  };

  Fl_Window anchor(px, py, 1, 1);
  anchor.border(0);
  anchor.set_override();
  Fl_Menu_Button button(0, 0, 1, 1);
  anchor.end();

  // FLTK 1.3's popup: each row as tall as its tallest item plus 4, the rows
  // less 4, the box's borders and 3; as wide as its widest item plus the
  // borders and 7.
  constexpr int LEADING = 4;
  int row = 1;
  int widest = 0;
  int count = 0;
  for (const Fl_Menu_Item* m = items; m->text != nullptr; m = m->next()) {
    int hh = 0;
    widest = std::max(widest, m->measure(&hh, &button));
    row = std::max(row, hh + LEADING);
    ++count;
  }
  const int border = Fl::box_dx(button.box());
  const int menu_w = widest + 2 * border + 7;
  const int menu_h = row * count - LEADING + 2 * border + 3;
  // FLTK scrolls the menu as soon as it reckons the highlighted row's bottom
  // (border + 2 + rows × row height below the top, a pixel or two below the
  // menu's own edge) reaches the work area's edge, touching it included: that
  // reach must end a pixel inside.
  const int reach = std::max(menu_h, border + 2 + row * count + 1);
  const auto [mx, my] = popup_origin(pellmora_chrome::x11::work_area(), px, py, menu_w, reach, 0, 0);
  anchor.position(mx, my);

  anchor.show();
  anchor.wait_for_expose();
  const Fl_Menu_Item* chosen = items[0].pulldown(0, 0, 0, 0, nullptr, &button);
  anchor.hide();
  if (chosen == nullptr || chosen->user_data() == nullptr) return std::nullopt;
  return static_cast<TrayCommand>(reinterpret_cast<long>(chosen->user_data()));
}

}  // namespace pellmora_tray::tray
