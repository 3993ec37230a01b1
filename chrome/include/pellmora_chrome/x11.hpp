// The window-manager hints FLTK 1.3 has no call for: keep-on-top and
// skip-taskbar, through the EWMH _NET_WM_STATE property and message;
// WM_TRANSIENT_FOR, which ties a dialog to the window it belongs to; and the
// work area a window must fit in.
#pragma once

#include <initializer_list>
#include <string_view>

#include "text.hpp"

class Fl_Window;

namespace pellmora_chrome::x11 {

inline constexpr std::string_view ABOVE = "_NET_WM_STATE_ABOVE";
inline constexpr std::string_view SKIP_TASKBAR = "_NET_WM_STATE_SKIP_TASKBAR";

// Adds or removes states of a shown window. Both the property (read by a
// window manager that has not taken the window yet) and the client message
// to the root window (for one that has) are sent. A window that is not shown
// is left alone.
void set_wm_state(Fl_Window& window, bool add, std::initializer_list<std::string_view> states);

// Shows the window with the states added or removed. A window not shown yet
// reaches the window manager with them already in place.
void show_with_state(Fl_Window& window, bool add, std::initializer_list<std::string_view> states);

// Marks a shown window as belonging to a shown parent (WM_TRANSIENT_FOR): the
// window manager keeps it above the parent and moves it with it. Either window
// not shown: nothing happens.
void set_transient_for(Fl_Window& window, Fl_Window& parent);

// The part of the screen windows may use: the work area the window manager
// publishes (_NET_WORKAREA, the screen less the panels' struts) for the
// current desktop, or the whole screen when there is none. Opens the display.
Rect work_area();

}  // namespace pellmora_chrome::x11
