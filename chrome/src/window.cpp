/*
 * Builds the frameless branded window that the kit's dialogs sit in. Chrome::open sizes the title
 * bar from the title font's line height through bar_layout and creates a ChromeWindow. While the
 * window is still the current FLTK group, open adds a border, the title bar and, if the window is
 * closable, a close button, so the caller's content follows them until end() is called. One shared
 * closed flag is set by the close button and by the window's close callback, and Chrome reads the
 * same flag. The title bar holds a BarBrand that set_brand updates and draw reads again on each
 * paint.
 */
#include <pellmora_chrome/window.hpp>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>

#include <algorithm>

#include <pellmora_chrome/x11.hpp>
#include <pellmora_theme/theme.hpp>

namespace pellmora_chrome::window {

namespace {

#include "icon_png.inc"

using paint::Surface;

const paint::Palette& neutral() { return paint::palette(Surface::Neutral); }

// The kit's windows decide themselves what a close request means. FLTK's
// default hides a window on Escape too, which would throw away a half-typed
// settings draft; the window manager's close acts like the close button, and a
// window without one (the countdown) stays.
class ChromeWindow final : public Fl_Double_Window {
 public:
  // The window opens at OPEN_X, OPEN_Y. The closed flag is the same object Chrome and the close
  // button hold, so whichever path closes the window, every holder sees it.
  ChromeWindow(int w, int h, std::shared_ptr<bool> closed, bool closable)
      : Fl_Double_Window(OPEN_X, OPEN_Y, w, h), closed_(std::move(closed)), closable_(closable) {
    // FLTK calls this callback for Escape and for the window manager's close, so both reach
    // on_close_request instead of FLTK's default hide.
    callback(on_close_request);
  }

 private:
  static void on_close_request(Fl_Widget* widget, void*) {
    auto* self = static_cast<ChromeWindow*>(widget);
    // Escape arrives as an FL_SHORTCUT event. Returning here leaves the window shown and the flag
    // false.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    // A window without a close button also ignores the window manager's close, so the flag can
    // only be set by a closable window.
    if (!self->closable_) return;
    *self->closed_ = true;
    self->hide();
  }

  std::shared_ptr<bool> closed_;
  bool closable_;
};

// The window's border line, drawn around the whole window.
class Background final : public Fl_Widget {
 public:
  Background(int w, int h) : Fl_Widget(0, 0, w, h) {}
  void draw() override {
    fl_color(neutral().hair_strong);
    fl_rect(x(), y(), w(), h());
  }
};

class TitleBar final : public Fl_Widget {
 public:
  TitleBar(int w, const BarLayout& layout, Fl_Font font, std::shared_ptr<BarBrand> brand)
      : Fl_Widget(0, 0, w, layout.bar_height), layout_(layout), font_(font), brand_(std::move(brand)) {}

  void draw() override {
    // The brand is read on every draw, so after set_brand a redraw alone shows the new title and
    // accent colour.
    const auto [title, accent] = brand_->read();
    fl_color(neutral().panel_2);
    fl_rectf(x(), y(), w(), h());
    fl_color(neutral().hair);
    fl_xyline(x(), y() + h() - 1, x() + w() - 1);
    const int d = layout_.dot;
    // The dot sits 9 px from the left edge and is centred vertically, the same place bar_layout
    // gives as dot_rect.
    paint::rounded_fill(x() + 9, y() + (h() - d) / 2, d, d, d / 2, accent);
    fl_font(font_, TITLE_SIZE);
    fl_color(paint::TEXT_SECONDARY);
    // The text starts at d + 18, which leaves a 9 px gap after the dot, mirroring its 9 px left
    // margin.
    text::draw(title, x() + d + 18, y(), w(), h(), text::ALIGN_LINE);
  }

  int handle(int event) override {
    Fl_Window* top = window();
    if (top == nullptr) return 0;
    switch (event) {
      case FL_PUSH:
        // This stores the press point relative to the window's top-left corner in screen
        // coordinates. For example, a window at x 100 pressed at root x 250 gives grab_x_ 150;
        // dragging to 300 then moves the window to 150.
        grab_x_ = Fl::event_x_root() - top->x();
        grab_y_ = Fl::event_y_root() - top->y();
        // Accepting the push makes FLTK send the following FL_DRAG events to this widget.
        return 1;
      case FL_DRAG: top->position(Fl::event_x_root() - grab_x_, Fl::event_y_root() - grab_y_); return 1;
      default: return 0;
    }
  }

 private:
  BarLayout layout_;
  Fl_Font font_;
  std::shared_ptr<BarBrand> brand_;
  int grab_x_ = 0;
  int grab_y_ = 0;
};

class CloseButton final : public Fl_Widget {
 public:
  CloseButton(Rect r, int cross_half, std::shared_ptr<bool> closed)
      : Fl_Widget(r.x, r.y, r.w, r.h), cross_half_(cross_half), closed_(std::move(closed)) {}

  // The button lies on the title bar and has no box: without the hover it
  // paints the bar's colour itself, or the red of the hover would stay.
  void draw() override {
    if (hover_) {
      paint::rounded_fill(x(), y(), w(), h(), 4, paint::ALERT);
    } else {
      fl_color(neutral().panel_2);
      fl_rectf(x(), y(), w(), h());
    }
    const int cx = x() + w() / 2;
    const int cy = y() + h() / 2;
    const int e = cross_half_;
    fl_color(hover_ ? paint::TEXT : paint::TEXT_DISABLED);
    fl_line_style(FL_SOLID, 1);
    fl_line(cx - e, cy - e, cx + e, cy + e);
    fl_line(cx - e, cy + e, cx + e, cy - e);
    fl_line_style(0);
  }

  int handle(int event) override {
    switch (event) {
      case FL_PUSH: return 1;  // so that the release comes here
      case FL_RELEASE:
        // Wherever the pointer is now: a press on the cross is the decision.
        *closed_ = true;
        // The top-level window is hidden directly, and the window's callback is not run.
        if (Fl_Window* top = top_window()) top->hide();
        return 1;
      case FL_ENTER:
      case FL_LEAVE:
        // FLTK only sends FL_LEAVE to a widget that accepted FL_ENTER, so both events return 1 to
        // keep the hover state in step.
        hover_ = event == FL_ENTER;
        redraw();
        return 1;
      default: return 0;
    }
  }

 private:
  int cross_half_;
  std::shared_ptr<bool> closed_;
  bool hover_ = false;
};

class Card final : public Fl_Widget {
 public:
  Card(Rect r, Surface surface) : Fl_Widget(r.x, r.y, r.w, r.h), surface_(surface) {}
  void draw() override {
    const auto& p = paint::palette(surface_);
    // The corner radius is 18 px, and the colours come from the palette of the card's own surface
    // rather than the neutral one.
    paint::rounded_fill(x(), y(), w(), h(), 18, p.panel);
    paint::rounded_outline(x(), y(), w(), h(), 18, p.hair);
  }
  int handle(int) override { return 0; }

 private:
  Surface surface_;
};

void set_icon(Fl_Double_Window& window) {
  // The PNG is decoded from the embedded bytes. The name is only a label, and no file is read.
  Fl_PNG_Image icon("pellmora-icon.png", icon_png, static_cast<int>(sizeof icon_png));
  if (icon.fail() != 0 || icon.w() <= 0) return;  // the window simply has no icon
  window.icon(&icon);                             // FLTK keeps its own copy
}

}  // namespace

BarBrand::BarBrand(std::string title, const MaybeStatus& status)
    : title_(std::move(title)), accent_(paint::toolkit_colour(pellmora_theme::accent(status))) {}

// Returns true only if the title or the resolved accent changed, so callers can skip the redraw
// when neither did.
bool BarBrand::set(std::string title, const MaybeStatus& status) {
  const Fl_Color accent = paint::toolkit_colour(pellmora_theme::accent(status));
  if (title == title_ && accent == accent_) return false;
  title_ = std::move(title);
  accent_ = accent;
  return true;
}

BarLayout bar_layout(int line_height, int width) {
  BarLayout out;
  const int lh = line_height;
  // Worked case with lh 16 and width 300: bar_height 34, dot 10, dot_rect y 12, close_rect {275,
  // 9, 16, 16}, cross_half 4. The close button keeps a 9 px margin above and below it.
  out.bar_height = lh + 18;
  // A line height below 6 is treated as 6, so the dot is never smaller than 4 px.
  out.dot = (2 * std::max(lh, 6)) / 3;
  out.dot_rect = Rect{9, (out.bar_height - out.dot) / 2, out.dot, out.dot};
  out.close_rect = Rect{width - lh - 9, 9, lh, lh};
  // A quarter line height below 4 gives 3. With lh 12, 12/4 = 3, so cross_half is 3, the same as
  // for any lh below 16.
  out.cross_half = lh / 4 < 4 ? 3 : lh / 4;
  return out;
}

Chrome::Chrome(Chrome&&) noexcept = default;
Chrome& Chrome::operator=(Chrome&&) noexcept = default;
Chrome::~Chrome() = default;

Chrome Chrome::open(const ChromeSpec& spec, const font::Fonts& fonts, int content_height) {
  const BarLayout layout = bar_layout(text::line_height(fonts.regular, TITLE_SIZE), spec.width);
  // The caller's content height does not include the bar, so the window is made taller by
  // bar_height.
  const int total = content_height + layout.bar_height;

  Chrome c;
  c.closed = std::make_shared<bool>(false);
  c.bar_height = layout.bar_height;
  c.window = std::make_unique<ChromeWindow>(spec.width, total, c.closed, spec.closable);
  // border(0) asks for no window-manager decorations; the title bar drawn here takes their place.
  c.window->border(0);
  c.window->box(FL_FLAT_BOX);
  c.window->color(paint::WINDOW_BG);
  c.window->copy_label(spec.title.c_str());
  set_icon(*c.window);

  // Creation order is also drawing order: the border first, then the bar over it, then the close
  // button on the bar. Widget trees list them in that order.
  c.background_ = new Background(spec.width, total);
  c.brand_ = std::make_shared<BarBrand>(spec.title, spec.brand);
  c.bar_ = new TitleBar(spec.width, layout, fonts.regular, c.brand_);
  if (spec.closable) c.close_ = new CloseButton(layout.close_rect, layout.cross_half, c.closed);
  return c;
}

// After end(), widgets created later are no longer added to this window.
void Chrome::end() { window->end(); }

void Chrome::show() { x11::show_with_state(*window, true, {x11::SKIP_TASKBAR}); }

void Chrome::show_in_taskbar() { x11::show_with_state(*window, false, {x11::SKIP_TASKBAR}); }

void Chrome::show_on_top() { x11::show_with_state(*window, true, {x11::ABOVE, x11::SKIP_TASKBAR}); }

// Only the window and the border follow the new height. The bar and the close button keep their
// size and place.
void Chrome::set_height(int total_height) {
  window->size(window->w(), total_height);
  background_->size(window->w(), total_height);
  window->redraw();
}

void Chrome::set_brand(std::string title, const MaybeStatus& status) {
  // The bar and the close button are redrawn only on a change. The window label is always copied,
  // even if nothing changed.
  if (brand_->set(title, status)) {
    // The bar paints over the whole width: the close button on it follows.
    bar_->redraw();
    if (close_ != nullptr) close_->redraw();
  }
  window->copy_label(title.c_str());
}

// False for a moved-from Chrome, whose window is null, and after the window is hidden.
bool Chrome::is_open() const { return window && window->shown() != 0; }

Rect opening_rect(Rect area, int w, int h) {
  // The size is first clamped to the area. The offset is then OPEN_X or OPEN_Y at most, and less
  // when the room left is smaller. For example, an area 350 wide holding a window 300 wide gives
  // an offset of at most 50.
  w = std::min(w, area.w);
  h = std::min(h, area.h);
  return {area.x + std::clamp(area.w - w, 0, OPEN_X), area.y + std::clamp(area.h - h, 0, OPEN_Y), w, h};
}

// The returned widget is added to the current FLTK group, if there is one, and that group deletes
// it.
Fl_Widget* card(Rect rect, paint::Surface surface) { return new Card(rect, surface); }

}  // namespace pellmora_chrome::window
