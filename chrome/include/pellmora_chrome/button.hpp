// The flat push button. It fires when the mouse is released over it, or on
// space or Enter while it has the focus; a disabled button neither fires nor
// takes the focus.
#pragma once

#include <FL/Enumerations.H>

#include <functional>
#include <memory>
#include <string_view>

#include "paint.hpp"
#include "text.hpp"

class Fl_Widget;

namespace pellmora_chrome::button {

inline constexpr int LABEL_SIZE = 13;

struct ButtonState {
  bool hover = false;
  bool focused = false;
  bool enabled = true;
};

// Whether a point in screen coordinates lies on the widget (left and top edges
// included, right and bottom excluded). The point is brought into window
// coordinates with the current event's window-to-screen offset.
struct ContainsPoint {
  static bool contains_point(const Fl_Widget& widget, int screen_x, int screen_y);
};

// The keys that operate a focused button or toggle: Enter, keypad Enter, or a
// key whose text is exactly one space.
bool is_activation_key(int key, std::string_view key_text);

class Button {
 public:
  void set_callback(std::function<void()> handler);
  void set_enabled(bool enabled);
  void focus();

  std::shared_ptr<ButtonState> state;
  Fl_Widget* widget = nullptr;
};

Button button(Rect rect, std::string_view label, Fl_Font font, paint::Surface surface, bool enabled);

}  // namespace pellmora_chrome::button
