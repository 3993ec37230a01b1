#include <pellmora_chrome/testing/widget_tree.hpp>

#include <FL/Fl_Group.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <pellmora_chrome/text.hpp>

#include <sstream>

namespace pellmora_chrome::testing {

namespace {

void walk(const Fl_Group& group, int depth, std::vector<Node>& out) {
  for (int i = 0; i < group.children(); ++i) {
    Fl_Widget* w = group.child(i);
    out.push_back(
        Node{depth, w->label() != nullptr ? w->label() : "", w->x(), w->y(), w->w(), w->h(), w->visible() != 0, w});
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

std::vector<std::string> texts_outside_frames(const Fl_Window& window) {
  std::vector<std::string> out;
  if (!window.visible()) return out;
  constexpr Fl_Align OUTSIDE = FL_ALIGN_TOP | FL_ALIGN_BOTTOM | FL_ALIGN_LEFT | FL_ALIGN_RIGHT;
  for (const Node& n : widget_tree(window)) {
    const Fl_Widget& w = *n.widget;
    if (n.label.empty() || w.visible_r() == 0 || w.labeltype() != text::plain_label()) continue;
    const Fl_Align align = w.align();
    if ((align & OUTSIDE) != 0 && (align & FL_ALIGN_INSIDE) == 0) continue;  // drawn beside it
    std::string problem;
    if (n.x < 0 || n.x + n.w > window.w()) problem = "beyond the window's width";
    if ((align & FL_ALIGN_CLIP) == 0) {
      int mw = (align & FL_ALIGN_WRAP) != 0 ? n.w : 0;
      int mh = 0;
      w.measure_label(mw, mh);  // as the label type lays it out
      if (mw > n.w || mh > n.h) {
        problem = "needs " + std::to_string(mw) + "x" + std::to_string(mh);
      }
    }
    if (problem.empty()) continue;
    out.push_back("\"" + n.label + "\" in " + std::to_string(n.w) + "x" + std::to_string(n.h) + " at " +
                  std::to_string(n.x) + "," + std::to_string(n.y) + ": " + problem);
  }
  return out;
}

}  // namespace pellmora_chrome::testing
