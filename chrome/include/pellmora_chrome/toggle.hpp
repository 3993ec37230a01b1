// The labelled check box or radio dot.
#pragma once

#include <FL/Enumerations.H>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "paint.hpp"
#include "text.hpp"

class Fl_Widget;

namespace pellmora_chrome::toggle {

inline constexpr int LABEL_SIZE = 14;

enum class ToggleStyle : std::uint8_t { Check, Radio };

struct ToggleState {
  bool on = false;
  bool hover = false;
  bool focused = false;
  bool enabled = true;
};

// Side of the well for a font of line height lh: max(2 lh / 3, 8).
int well(int line_height);
// Row height for a font of line height lh: max(lh, 8).
int row_height(int line_height);
int height(Fl_Font font, int size);

// Where the parts of a toggle go, relative to its rectangle.
struct Layout {
  int well = 0;    // side l
  int well_y = 0;  // y of the well
  int mark_inset = 0;
  int mark_side = 0;
  int label_x = 0;  // x where the label's box starts
};
Layout layout(Rect rect, int line_height);

class Toggle {
 public:
  // Called with the new `on` value each time the user operates the toggle.
  void on_toggle(std::function<void(bool)> handler);
  void set_on(bool on);
  void set_enabled(bool enabled);
  bool is_on() const { return state->on; }

  std::shared_ptr<ToggleState> state;
  Fl_Widget* widget = nullptr;
};

Toggle toggle(Rect rect, std::string_view label, Fl_Font font, paint::Surface surface, ToggleStyle style, bool on);

}  // namespace pellmora_chrome::toggle
