// A text dump of a window's widgets (label and rectangle), so tests can find
// and check widgets by what they say rather than by pixel coordinates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class Fl_Widget;
class Fl_Window;

namespace pellmora_chrome::testing {

struct Node {
  int depth = 0;
  std::string label;
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool visible = true;
  Fl_Widget* widget = nullptr;
};

std::vector<Node> widget_tree(const Fl_Window& window);
// One line per widget: indentation, the label in quotes and "x,y wxh".
std::string dump(const Fl_Window& window);
// The first widget whose label is exactly `label`; nullptr when none.
Fl_Widget* find_labelled(const Fl_Window& window, std::string_view label);

// The kit's texts that do not fit their frames: for every shown widget whose
// label the kit draws inside it, the label measured as it is drawn (wrapped
// to the frame's width where the frame wraps) must fit the frame's width and
// height, and the frame must lie within the window's width. A frame that cuts
// its text at its edges fits by construction. One line per text that does not.
std::vector<std::string> texts_outside_frames(const Fl_Window& window);

}  // namespace pellmora_chrome::testing
