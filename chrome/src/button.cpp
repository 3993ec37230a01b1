#include <pellmora_chrome/button.hpp>

#include <FL/Fl.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>

#include <string>

#include "press.hpp"

namespace pellmora_chrome::button {

namespace {

constexpr int RADIUS = 9;
constexpr int RING_RADIUS = 11;

class FlatButton final : public Fl_Widget {
 public:
  FlatButton(Rect r, std::string_view label, Fl_Font font, paint::Surface surface, std::shared_ptr<ButtonState> state)
      : Fl_Widget(r.x, r.y, r.w, r.h), surface_(surface), state_(std::move(state)) {
    copy_label(std::string(label).c_str());
    labeltype(text::plain_label());
    labelfont(font);
    labelsize(LABEL_SIZE);
    callback(run_handler);
  }

  // FLTK's callback runs the installed handler; a later one replaces it.
  void set_handler(std::function<void()> handler) { handler_ = std::move(handler); }

  void draw() override {
    const auto& p = paint::palette(surface_);
    const ButtonState& s = *state_;
    const Fl_Color fill = !s.enabled ? p.panel : s.hover ? p.panel_hover : p.panel_2;
    const Fl_Color outline = s.enabled && s.hover ? p.hair_strong : p.hair;
    paint::rounded_fill(x(), y(), w(), h(), RADIUS, fill);
    paint::rounded_outline(x(), y(), w(), h(), RADIUS, outline);
    if (s.enabled && s.focused) paint::rounded_outline(x() - 2, y() - 2, w() + 4, h() + 4, RING_RADIUS, p.focus_ring);
    fl_font(labelfont(), LABEL_SIZE);
    fl_color(s.enabled ? paint::TEXT : paint::TEXT_DISABLED);
    text::draw(label() != nullptr ? label() : "", x(), y(), w(), h(), FL_ALIGN_CENTER);
  }

  int handle(int event) override {
    return press::handle(*this, *state_, event, [this] { do_callback(); });
  }

 private:
  static void run_handler(Fl_Widget* widget, void*) {
    auto* self = static_cast<FlatButton*>(widget);
    // A copy: the handler may install another one while it runs.
    if (auto handler = self->handler_) handler();
  }

  paint::Surface surface_;
  std::shared_ptr<ButtonState> state_;
  std::function<void()> handler_;
};

}  // namespace

bool ContainsPoint::contains_point(const Fl_Widget& widget, int screen_x, int screen_y) {
  const int wx = screen_x + (Fl::event_x() - Fl::event_x_root());
  const int wy = screen_y + (Fl::event_y() - Fl::event_y_root());
  return wx >= widget.x() && wx < widget.x() + widget.w() && wy >= widget.y() && wy < widget.y() + widget.h();
}

bool is_activation_key(int key, std::string_view key_text) { return (key | 0x80) == 0xff8d || key_text == " "; }

void Button::set_callback(std::function<void()> handler) {
  static_cast<FlatButton*>(widget)->set_handler(std::move(handler));
}

void Button::set_enabled(bool enabled) {
  state->enabled = enabled;
  paint::redraw_with_ring(*widget);
}

void Button::focus() { widget->take_focus(); }

Button button(Rect rect, std::string_view label, Fl_Font font, paint::Surface surface, bool enabled) {
  auto state = press::new_state<ButtonState>(enabled);
  auto* widget = new FlatButton(rect, label, font, surface, state);
  return Button{std::move(state), widget};
}

}  // namespace pellmora_chrome::button
