#include <pellmora_chrome/toggle.hpp>

#include <FL/Fl.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <string>

#include "press.hpp"

namespace pellmora_chrome::toggle {

namespace {

class ToggleWidget final : public Fl_Widget {
 public:
  ToggleWidget(Rect r, std::string_view label, Fl_Font font, paint::Surface surface, ToggleStyle style,
               std::shared_ptr<ToggleState> state)
      : Fl_Widget(r.x, r.y, r.w, r.h), surface_(surface), style_(style), state_(std::move(state)) {
    copy_label(std::string(label).c_str());
    labeltype(text::plain_label());
    labelfont(font);
    labelsize(LABEL_SIZE);
    align(text::ALIGN_LINE | FL_ALIGN_CLIP);  // as draw() places it: cut at the row's end
    callback(run_handler);
  }

  void set_handler(std::function<void(bool)> handler) { handler_ = std::move(handler); }

  void draw() override {
    const auto& p = paint::palette(surface_);
    const ToggleState& s = *state_;
    const Layout l = layout(Rect{x(), y(), w(), h()}, text::line_height(labelfont(), LABEL_SIZE));
    const Fl_Color fill = !s.enabled ? p.panel : s.hover ? p.panel_hover : p.panel_2;
    const Fl_Color outline = s.enabled && s.hover ? p.hair_strong : p.hair;
    const shape::Well well_shape =
        style_ == ToggleStyle::Radio ? shape::Well::circle() : shape::Well::rounded_square(4);
    well_shape.fill(x(), l.well_y, l.well, fill);
    well_shape.outline(x(), l.well_y, l.well, outline);
    if (s.on) {
      const int a = l.mark_side;
      const shape::Well mark =
          style_ == ToggleStyle::Radio ? shape::Well::circle() : shape::Well::rounded_square(std::min(a / 2, 4));
      mark.fill(x() + l.mark_inset, l.well_y + l.mark_inset, a, s.enabled ? paint::TEXT : paint::TEXT_DISABLED);
    }
    if (s.enabled && s.focused) well_shape.outline(x() - 2, l.well_y - 2, l.well + 4, p.focus_ring);
    fl_font(labelfont(), LABEL_SIZE);
    fl_color(s.enabled ? paint::TEXT_SECONDARY : paint::TEXT_DISABLED);
    text::draw(label() != nullptr ? label() : "", x() + l.label_x, y(), w() - l.label_x, h(),
               text::ALIGN_LINE | FL_ALIGN_CLIP);
  }

  int handle(int event) override {
    return press::handle(*this, *state_, event, [this] { operate(); });
  }

 private:
  // A check box flips; a radio dot turns on and stays on, and fires again.
  void operate() {
    state_->on = style_ == ToggleStyle::Check ? !state_->on : true;
    paint::redraw_with_ring(*this);
    do_callback();
  }

  static void run_handler(Fl_Widget* widget, void*) {
    auto* self = static_cast<ToggleWidget*>(widget);
    if (auto handler = self->handler_) handler(self->state_->on);
  }

  paint::Surface surface_;
  ToggleStyle style_;
  std::shared_ptr<ToggleState> state_;
  std::function<void(bool)> handler_;
};

}  // namespace

int well(int line_height) { return std::max((2 * line_height) / 3, 8); }

int row_height(int line_height) { return std::max(line_height, 8); }

int height(Fl_Font font, int size) { return row_height(text::line_height(font, size)); }

Layout layout(Rect rect, int line_height) {
  Layout l;
  l.well = well(line_height);
  l.well_y = rect.y + (rect.h - l.well) / 2;
  l.mark_inset = l.well / 4;
  l.mark_side = l.well - 2 * l.mark_inset;
  l.label_x = l.well + l.well / 2;
  return l;
}

void Toggle::on_toggle(std::function<void(bool)> handler) {
  static_cast<ToggleWidget*>(widget)->set_handler(std::move(handler));
}

void Toggle::set_on(bool on) {
  if (state->on == on) return;
  state->on = on;
  paint::redraw_with_ring(*widget);
}

void Toggle::set_enabled(bool enabled) {
  if (state->enabled == enabled) return;
  state->enabled = enabled;
  paint::redraw_with_ring(*widget);
}

Toggle toggle(Rect rect, std::string_view label, Fl_Font font, paint::Surface surface, ToggleStyle style, bool on) {
  auto state = press::new_state<ToggleState>(true);
  state->on = on;
  auto* widget = new ToggleWidget(rect, label, font, surface, style, state);
  return Toggle{std::move(state), widget};
}

}  // namespace pellmora_chrome::toggle
