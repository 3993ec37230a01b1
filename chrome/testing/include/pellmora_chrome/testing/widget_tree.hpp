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

}  // namespace pellmora_chrome::testing
