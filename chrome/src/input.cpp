#include <pellmora_chrome/input.hpp>

#include <FL/Fl.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/Fl_Widget.H>

#include <pellmora_theme/theme.hpp>
#include "press.hpp"

namespace pellmora_chrome::input {

namespace {

constexpr int RADIUS = 9;
constexpr int RING_RADIUS = 11;

class FieldFrame final : public Fl_Widget {
 public:
  FieldFrame(Rect r, paint::Surface surface, std::shared_ptr<FieldState> state)
      : Fl_Widget(r.x, r.y, r.w, r.h), surface_(surface), state_(std::move(state)) {}

  void draw() override {
    const auto& p = paint::palette(surface_);
    const FieldState& s = *state_;
    paint::rounded_fill(x(), y(), w(), h(), RADIUS, s.enabled ? p.panel_2 : p.panel);
    paint::rounded_outline(x(), y(), w(), h(), RADIUS, s.enabled && s.focused ? p.hair_strong : p.hair);
    if (s.enabled && s.focused) paint::rounded_outline(x() - 2, y() - 2, w() + 4, h() + 4, RING_RADIUS, p.focus_ring);
  }
  int handle(int) override { return 0; }

 private:
  paint::Surface surface_;
  std::shared_ptr<FieldState> state_;
};

// Follows the focus for the frame and leaves FLTK's editing as it is.
template <class Base>
class WatchedInput : public Base {
 public:
  WatchedInput(Rect r, std::shared_ptr<FieldState> state, Fl_Widget* frame)
      : Base(r.x, r.y, r.w, r.h), state_(std::move(state)), frame_(frame) {}

  // A disabled field stays active for FLTK, which would otherwise paint its
  // own grey inactive look over the kit's: it takes no event instead, so it
  // neither edits, nor takes the focus, nor selects.
  int handle(int event) override {
    if (!state_->enabled) return 0;
    if (event == FL_FOCUS || event == FL_UNFOCUS) press::track_focus(*state_, event, *frame_);
    if (event == FL_KEYBOARD && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter) && state_->on_enter) {
      const auto handler = state_->on_enter;  // it may replace itself
      handler();
      return 1;
    }
    return Base::handle(event);
  }

  void set_handler(std::function<void(const std::string&)> handler) { handler_ = std::move(handler); }
  static void run_handler(Fl_Widget* widget, void*) {
    auto* self = static_cast<WatchedInput*>(widget);
    if (auto handler = self->handler_) handler(std::string(self->value()));
  }

 private:
  std::shared_ptr<FieldState> state_;
  Fl_Widget* frame_;
  std::function<void(const std::string&)> handler_;
};

void shape_input(Fl_Input& in, Fl_Font font, const paint::Palette& p, bool enabled, Fl_Color accent) {
  in.box(FL_FLAT_BOX);
  in.color(enabled ? p.panel_2 : p.panel);
  in.textfont(font);
  in.textsize(TEXT_SIZE);
  in.textcolor(enabled ? paint::TEXT : paint::TEXT_DISABLED);
  in.cursor_color(paint::TEXT);
  in.selection_color(accent);
  if (!enabled) {
    in.readonly(1);
    in.visible_focus(0);
  }
}

}  // namespace

int field_height(Fl_Font font, int size) { return text::line_height(font, size) + 10; }

void Field::set_value(std::string_view text) {
  const char* now = input->value();
  if (std::string_view(now != nullptr ? now : "") == text) return;
  input->value(std::string(text).c_str());
}

std::string Field::value() const {
  const char* now = input->value();
  return now != nullptr ? now : "";
}

void Field::focus() { input->take_focus(); }

void Field::on_change(std::function<void(const std::string&)> handler) {
  input->when(FL_WHEN_CHANGED);
  if (input->input_type() == FL_SECRET_INPUT) {
    using Secret = WatchedInput<Fl_Secret_Input>;
    static_cast<Secret*>(input)->set_handler(std::move(handler));
    input->callback(Secret::run_handler);
  } else {
    using Plain = WatchedInput<Fl_Input>;
    static_cast<Plain*>(input)->set_handler(std::move(handler));
    input->callback(Plain::run_handler);
  }
}

void Field::on_enter(std::function<void()> handler) { state->on_enter = std::move(handler); }

Field field(Rect rect, Fl_Font font, paint::Surface surface, FieldKind kind, bool enabled,
            const std::optional<pellmora_ipc::payload::ServiceStatus>& status) {
  auto state = press::new_state<FieldState>(enabled);
  auto* frame = new FieldFrame(rect, surface, state);
  const Rect inner{rect.x + 3, rect.y + 3, rect.w - 6, rect.h - 6};
  Fl_Input* in = nullptr;
  if (kind == FieldKind::Secret) {
    in = new WatchedInput<Fl_Secret_Input>(inner, state, frame);
  } else {
    in = new WatchedInput<Fl_Input>(inner, state, frame);
  }
  shape_input(*in, font, paint::palette(surface), enabled, paint::toolkit_colour(pellmora_theme::accent(status)));
  return Field{std::move(state), in};
}

}  // namespace pellmora_chrome::input
