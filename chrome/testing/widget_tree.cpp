#include "pellmora_chrome/testing/widget_tree.hpp"

#include <FL/Fl_Group.H>
#include <FL/Fl_Window.H>

#include <sstream>

namespace pellmora_chrome::testing {

namespace {

void walk(const Fl_Group& group, int depth, std::vector<Node>& out) {
  for (int i = 0; i < group.children(); ++i) {
    Fl_Widget* w = group.child(i);
    out.push_back(Node{depth, w->label() != nullptr ? w->label() : "", w->x(), w->y(), w->w(), w->h(),
                       w->visible() != 0, w});
    if (const Fl_Group* g = w->as_group()) walk(*g, depth + 1, out);
  }
}

}  // namespace

std::vector<Node> widget_tree(const Fl_Window& window) {
  std::vector<Node> out;
  walk(window, 0, out);
  return out;
}

std::string dump(const Fl_Window& window) {
  std::ostringstream s;
  for (const Node& n : widget_tree(window)) {
    s << std::string(static_cast<std::size_t>(n.depth) * 2, ' ') << '"' << n.label << "\" " << n.x << ',' << n.y << ' '
      << n.w << 'x' << n.h << (n.visible ? "" : " hidden") << '\n';
  }
  return s.str();
}

Fl_Widget* find_labelled(const Fl_Window& window, std::string_view label) {
  for (const Node& n : widget_tree(window)) {
    if (n.label == label) return n.widget;
  }
  return nullptr;
}

}  // namespace pellmora_chrome::testing
