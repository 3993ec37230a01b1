// What the kit's pressable widgets (button, toggle) and its text field share:
// the hover, focus and enabled flags kept in the widget's shared state, and
// how a press, a hover and the focus change them. Private to the kit.
#pragma once

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Widget.H>

#include <memory>
#include <string_view>

#include <pellmora_chrome/button.hpp>
#include <pellmora_chrome/paint.hpp>

namespace pellmora_chrome::press {

// A new shared state for a widget, enabled or not.
template <class State>
std::shared_ptr<State> new_state(bool enabled) {
  auto state = std::make_shared<State>();
  state->enabled = enabled;
  return state;
}

// Keeps `state.focused` in step with FLTK's FL_FOCUS / FL_UNFOCUS and redraws
// `drawn`, the widget that shows the focus ring, with the ring's margin.
template <class State>
void track_focus(State& state, int event, Fl_Widget& drawn) {
  state.focused = event == FL_FOCUS;
  paint::redraw_with_ring(drawn);
}

// The events of a pressable widget: it operates (`operate`) when the mouse is
// released over it, or on an activation key while it has the focus. A
// disabled one neither operates nor takes the focus. Returns what the
// widget's handle() returns.
template <class State, class Operate>
int handle(Fl_Widget& widget, State& state, int event, Operate&& operate) {
  switch (event) {
    case FL_PUSH: return 1;  // taken even when disabled, so the release comes here
    case FL_RELEASE:
      if (state.enabled && button::ContainsPoint::contains_point(widget, Fl::event_x_root(), Fl::event_y_root())) {
        widget.take_focus();
        operate();
      }
      return 1;
    case FL_ENTER:
    case FL_LEAVE:
      state.hover = event == FL_ENTER;
      // From the background up: a widget without a box of its own (a
      // toggle's label) drawn over itself again grows bolder at every pass.
      paint::redraw_with_ring(widget);
      return 1;
    case FL_FOCUS:
      if (!state.enabled) return 0;
      track_focus(state, event, widget);
      return 1;
    case FL_UNFOCUS: track_focus(state, event, widget); return 1;
    case FL_KEYDOWN:
      if (!state.enabled || !state.focused) return 0;
      if (!button::is_activation_key(Fl::event_key(), std::string_view(Fl::event_text(), Fl::event_length()))) return 0;
      operate();
      return 1;
    default: return 0;
  }
}

}  // namespace pellmora_chrome::press
