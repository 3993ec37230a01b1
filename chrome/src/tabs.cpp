#include <pellmora_chrome/tabs.hpp>

#include <FL/Fl.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>

#include <pellmora_theme/theme.hpp>

namespace pellmora_chrome::tabs {

namespace {

constexpr int TAB_PADDING = 36;
constexpr int FOCUS_RADIUS = 6;

class Strip final : public Fl_Widget {
 public:
  Strip(Rect r, std::vector<std::string> labels, Fl_Font font, paint::Surface surface, Fl_Color accent,
        std::shared_ptr<std::size_t> selected)
      : Fl_Widget(r.x, r.y, r.w, r.h),
        labels_(std::move(labels)),
        font_(font),
        surface_(surface),
        accent_(accent),
        selected_(std::move(selected)) {
    std::vector<int> widths;
    for (const auto& l : labels_) widths.push_back(text::width(font_, LABEL_SIZE, l));
    spans_ = spans(widths);
    callback(run_handler);
  }

  void set_handler(std::function<void(std::size_t)> handler) { handler_ = std::move(handler); }

  void draw() override {
    const auto& p = paint::palette(surface_);
    fl_color(p.panel_2);
    fl_rectf(x(), y(), w(), h());
    fl_color(p.hair);
    fl_xyline(x(), y() + h() - 1, x() + w() - 1);
    fl_font(font_, LABEL_SIZE);
    const std::size_t n = std::min(labels_.size(), spans_.size());
    for (std::size_t i = 0; i < n; ++i) {
      const TabSpan& s = spans_[i];
      const bool chosen = i == *selected_;
      fl_color(chosen ? paint::TEXT : paint::TEXT_DISABLED);
      text::draw(labels_[i], x() + s.x, y(), s.w, h() - 2, FL_ALIGN_CENTER);
      if (chosen) {
        fl_color(accent_);
        fl_rectf(x() + s.x, y() + h() - 2, s.w, 2);
        // With the keyboard focus, Left and Right act on this tab: the ring
        // shows where they go, as on the kit's buttons.
        if (Fl::focus() == this) {
          paint::rounded_outline(x() + s.x + 3, y() + 3, s.w - 6, h() - 8, FOCUS_RADIUS, p.focus_ring);
        }
      }
    }
  }

  int handle(int event) override {
    switch (event) {
      case FL_PUSH: return 1;
      case FL_FOCUS:
      case FL_UNFOCUS: redraw(); return 1;
      case FL_RELEASE: {
        const int ey = Fl::event_y();
        const int ex = Fl::event_x() - x();
        if (ey >= y() && ey < y() + h()) {
          for (std::size_t i = 0; i < spans_.size(); ++i) {
            if (ex >= spans_[i].x && ex < spans_[i].x + spans_[i].w && i != *selected_) {
              select(i);
              break;
            }
          }
        }
        take_focus();
        return 1;
      }
      case FL_KEYDOWN: {
        const int key = Fl::event_key();
        if (key == KEY_LEFT && *selected_ > 0) {
          select(*selected_ - 1);
          return 1;
        }
        if (key == KEY_RIGHT && *selected_ + 1 < spans_.size()) {
          select(*selected_ + 1);
          return 1;
        }
        return 0;
      }
      default: return 0;
    }
  }

 private:
  void select(std::size_t i) {
    *selected_ = i;
    redraw();
    do_callback();
  }

  static void run_handler(Fl_Widget* widget, void*) {
    auto* self = static_cast<Strip*>(widget);
    if (auto handler = self->handler_) handler(*self->selected_);
  }

  std::vector<std::string> labels_;
  std::vector<TabSpan> spans_;
  Fl_Font font_;
  paint::Surface surface_;
  Fl_Color accent_;
  std::shared_ptr<std::size_t> selected_;
  std::function<void(std::size_t)> handler_;
};

}  // namespace

int height(Fl_Font font, int size) { return text::line_height(font, size) + 18; }

std::vector<TabSpan> spans(const std::vector<int>& label_widths) {
  std::vector<TabSpan> out;
  int x = 0;
  for (int w : label_widths) {
    out.push_back(TabSpan{x, w + TAB_PADDING});
    x += w + TAB_PADDING;
  }
  return out;
}

void Tabs::set_selected(std::size_t index) {
  if (*selected == index) return;
  *selected = index;
  widget->redraw();
}

void Tabs::on_change(std::function<void(std::size_t)> handler) {
  static_cast<Strip*>(widget)->set_handler(std::move(handler));
}

Tabs tabs(Rect rect, const std::vector<std::string>& labels, Fl_Font font, paint::Surface surface, std::size_t selected,
          const std::optional<pellmora_ipc::payload::ServiceStatus>& status) {
  auto cell = std::make_shared<std::size_t>(selected);
  auto* widget = new Strip(rect, labels, font, surface, paint::toolkit_colour(pellmora_theme::accent(status)), cell);
  return Tabs{std::move(cell), widget};
}

}  // namespace pellmora_chrome::tabs
