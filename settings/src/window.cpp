#include <pellmora_settings/window.hpp>

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Scroll.H>

#include <algorithm>
#include <utility>
#include <variant>

#include <pellmora_chrome/paint.hpp>
#include <pellmora_chrome/text.hpp>
#include <pellmora_chrome/x11.hpp>
#include <pellmora_settings/lay.hpp>
#include <pellmora_settings/page.hpp>

namespace pellmora_settings::window {

namespace {

namespace paint = pellmora_chrome::paint;
namespace text = pellmora_chrome::text;
using pellmora_chrome::Rect;

constexpr int TAB_LABEL_SIZE = 14;
// However small the work area, the tabs and a few lines of the page show.
constexpr std::int32_t MIN_CONTENT_HEIGHT = 200;

// The page's scroll group, without scrollbars of its own: the wheel and the
// page keys move the offset cell, and the next pass applies it. The window's
// page keys arrive here as shortcuts (no focused widget takes them) or as
// keyboard events passed up from a focused widget inside the page.
class PageArea final : public Fl_Scroll {
 public:
  PageArea(Rect r, std::shared_ptr<std::int32_t> offset, std::shared_ptr<std::int32_t> wheel_step,
           std::shared_ptr<std::int32_t> page_step)
      : Fl_Scroll(r.x, r.y, r.w, r.h),
        offset_(std::move(offset)),
        wheel_step_(std::move(wheel_step)),
        page_step_(std::move(page_step)) {
    type(0);
    box(FL_FLAT_BOX);
    color(paint::WINDOW_BG);
  }

  int handle(int event) override {
    if (event == FL_MOUSEWHEEL) {
      const int dy = Fl::event_dy();
      if (*wheel_step_ == 0 || dy == 0) return Fl_Scroll::handle(event);
      *offset_ += dy > 0 ? *wheel_step_ : -*wheel_step_;
      return 1;
    }
    if (event == FL_KEYBOARD || event == FL_SHORTCUT) {
      const int key = Fl::event_key();
      if (key == FL_Page_Down || key == FL_Page_Up) {
        const std::int32_t move = lay::page_key_move(*page_step_);
        *offset_ += key == FL_Page_Down ? move : -move;
        return 1;
      }
    }
    return Fl_Scroll::handle(event);
  }

 private:
  std::shared_ptr<std::int32_t> offset_;
  std::shared_ptr<std::int32_t> wheel_step_;
  std::shared_ptr<std::int32_t> page_step_;
};

}  // namespace

void move_by(Fl_Scroll& scroll, std::int32_t delta) {
  if (delta == 0) return;
  scroll.scroll_to(scroll.xposition(), scroll.yposition() + delta);
}

Shell::Shell(pellmora_chrome::window::Chrome chrome) : chrome_(std::move(chrome)) {}
Shell::Shell(Shell&&) noexcept = default;
Shell& Shell::operator=(Shell&&) noexcept = default;
Shell::~Shell() = default;

Shell Shell::open(const state::Console& console, const pellmora_chrome::font::Fonts& fonts) {
  const std::string title = console.product_name();
  // On a small screen the window takes only what the panels leave (its page
  // scrolls), and opens where all of it can be seen.
  const std::int32_t bar =
      pellmora_chrome::window::bar_layout(text::line_height(fonts.regular, pellmora_chrome::window::TITLE_SIZE), WIDTH)
          .bar_height;
  const Rect at = pellmora_chrome::window::opening_rect(pellmora_chrome::x11::work_area(), WIDTH, CONTENT_HEIGHT + bar);
  const std::int32_t content_height = std::max(at.h - bar, MIN_CONTENT_HEIGHT);
  auto chrome = pellmora_chrome::window::Chrome::open({title, console.status, WIDTH, true}, fonts, content_height);
  chrome.window->position(at.x, at.y);
  Shell s(std::move(chrome));
  s.fonts_ = fonts;
  s.title_ = title;
  s.tab_ = std::make_shared<Tab>(Tab::Status);
  s.form_ = std::make_shared<form::Form>();
  s.outbox_ = std::make_shared<Requests>();
  s.rebuild_ = std::make_shared<bool>(true);
  s.open_enrolment_ = std::make_shared<bool>(false);
  s.pending_ = std::make_shared<std::optional<Confirmation>>();
  s.offset_ = std::make_shared<std::int32_t>(0);
  s.wheel_step_ = std::make_shared<std::int32_t>(0);
  s.page_step_ = std::make_shared<std::int32_t>(0);

  const std::int32_t top = s.chrome_.bar_height;
  const std::int32_t strip = pellmora_chrome::tabs::height(fonts.regular, TAB_LABEL_SIZE);
  // The status is still absent here, so the strip keeps the default accent;
  // later brands reach the title bar only.
  s.tabs_ = pellmora_chrome::tabs::tabs({0, top, WIDTH, strip}, {"Status", "Configuration"}, fonts.regular, SURFACE, 0,
                                        console.status);
  s.tabs_.on_change([tab = s.tab_, rebuild = s.rebuild_](std::size_t index) {
    *tab = index == 1 ? Tab::Configuration : Tab::Status;
    *rebuild = true;
  });

  s.scroll_ = new PageArea({0, top + strip, WIDTH, content_height - strip}, s.offset_, s.wheel_step_, s.page_step_);
  s.scroll_->end();

  s.bar_ = pellmora_chrome::scrollbar::scrollbar({742, top + strip + 6, 12, content_height - 12 - strip}, SURFACE);
  s.bar_.on_scroll([offset = s.offset_](std::int32_t to) { *offset = to; });

  s.chrome_.end();
  s.chrome_.show_in_taskbar();
  return s;
}

Requests Shell::sync(const state::Console& console, std::uint64_t now) {
  const bool config_tab = *tab_ == Tab::Configuration;
  // The user moved the page (wheel, keys, scrollbar) since the last pass, or
  // left the tab: a save's outcome is no longer held in view.
  if (*offset_ != applied_ || !config_tab) follow_save_ = false;
  follow_form(console, config_tab);
  std::string title = console.product_name();
  if (title != title_) {
    title_ = title;
    chrome_.set_brand(std::move(title), console.status);
  }
  std::string key = config_tab ? page::config_key(console, *form_) : page::status_key(console, now);
  const bool asked = std::exchange(*rebuild_, false);
  const bool rebuilt = asked || key != key_;
  if (rebuilt) rebuild(console, now, std::move(key));
  page::refresh(live_, console, config_tab, now, enrolment_outcome_);
  if (config_tab) page::refresh_editor(live_.editor, console, *form_);
  content_height_ += std::exchange(live_.editor.grown, 0);
  // A save's outcome is said below Save, which the user may have clicked at
  // the bottom edge of the page: it comes into view when it arrives, and
  // again after each rebuild that follows it (the configuration read again
  // after every save rebuilds the page at its top), until the user moves
  // the page, leaves the tab or saves again.
  const std::uint64_t outcome = console.save_result ? console.save_result->seq : 0;
  if (form_->saving) follow_save_ = false;
  const bool news = outcome != save_revealed_ || form_->save_note != note_revealed_;
  if (config_tab && news && !form_->saving && live_.editor.save_status != nullptr) {
    save_revealed_ = outcome;
    note_revealed_ = form_->save_note;
    follow_save_ = true;
    scroll_pass();
    bring_into_view(*live_.editor.save_status);
  } else if (rebuilt && follow_save_ && live_.editor.save_status != nullptr) {
    scroll_pass();
    bring_into_view(*live_.editor.save_status);
  }
  scroll_pass();
  return std::exchange(*outbox_, {});
}

void Shell::follow_form(const state::Console& console, bool config_tab) {
  const bool connected = std::holds_alternative<state::Connected>(console.link);
  form_->note_connection(connected);
  // The configuration is read only for the editor, which the tab shows only
  // for an enrolled agent: nothing is asked (and nothing refused) for a page
  // that would not show the answer.
  const bool editor_shown = config_tab && console.status && console.status->enrolled;
  if (form_->reconcile(console, connected, editor_shown)) page::send(*outbox_, form::read_request());
  // Adopted after the reconciliation: a draft a successful save dropped is
  // made anew at once from the view still held, and the re-read replaces it.
  if (console.view && form_->adopt(*console.view)) *rebuild_ = true;
}

void Shell::rebuild(const state::Console& console, std::uint64_t now, std::string key) {
  key_ = std::move(key);
  live_.clear();
  // Back to the top first: FLTK 1.3 keeps the scroll position across clear()
  // and would place the new page's widgets relative to the old one.
  scroll_->scroll_to(0, 0);
  // Fl_Scroll::clear keeps the group's own scrollbars; Fl_Group::clear would
  // delete them and leave the group pointing at freed widgets.
  scroll_->clear();
  scroll_->begin();
  const Build build{console, outbox_, rebuild_, open_enrolment_, pending_, live_, fonts_, form_};
  const std::int32_t top = scroll_->y();
  const std::int32_t bottom = *tab_ == Tab::Configuration ? page::config(build, PAGE_X, top + 18, PAGE_WIDTH)
                                                          : page::status(build, PAGE_X, top + 18, PAGE_WIDTH, now);
  content_height_ = bottom - top;
  scroll_->end();
  // end() makes the main window the current group; a dialog opened after
  // this pass would be built inside it as an embedded subwindow.
  Fl_Group::current(nullptr);
  *offset_ = 0;
  applied_ = 0;
  scroll_->redraw();
  bar_.redraw();
  ++builds_;
}

void Shell::scroll_pass() {
  const std::int32_t visible = scroll_->h();
  // A widget of the page that has just taken the keyboard focus (Tab) is
  // scrolled into view, with a little room around its focus ring: a field
  // typed into must be seen.
  const Fl_Widget* focus = Fl::focus();
  if (std::exchange(focus_seen_, focus) != focus && focus != nullptr && focus != scroll_ &&
      scroll_->contains(focus) != 0) {
    bring_into_view(*focus);
  }
  *offset_ = lay::clamp_offset(*offset_, content_height_, visible);
  const auto steps = lay::scroll_steps(visible);
  *wheel_step_ = steps.wheel;
  *page_step_ = steps.page;
  bar_.set_track({content_height_, visible, *offset_});
  // FLTK 1.3 recomputes the group's position from its children's extent on
  // every draw (the page starts 18 below the top, so it reads -18 there):
  // the offset applied so far is the one to compare with.
  if (*offset_ != applied_) {
    move_by(*scroll_, *offset_ - applied_);
    applied_ = *offset_;
    // The scrollbar stands over the area's right edge: repaint it after.
    scroll_->redraw();
    bar_.redraw();
  }
}

void Shell::bring_into_view(const Fl_Widget& widget) {
  // A little room around it, for a focus ring.
  constexpr std::int32_t ROOM = 12;
  const std::int32_t top = scroll_->y();
  const std::int32_t visible = scroll_->h();
  if (widget.y() - ROOM < top) {
    *offset_ = applied_ - (top - (widget.y() - ROOM));
  } else if (widget.y() + widget.h() + ROOM > top + visible) {
    *offset_ = applied_ + (widget.y() + widget.h() + ROOM - (top + visible));
  }
}

std::optional<Confirmation> Shell::take_confirmation() { return std::exchange(*pending_, std::nullopt); }

bool Shell::take_open_enrolment() { return std::exchange(*open_enrolment_, false); }

bool Shell::closed() const { return *chrome_.closed || !chrome_.is_open(); }

void Shell::show_enrolment_outcome(std::optional<std::string> text) {
  const bool shown = text.has_value();
  enrolment_outcome_ = std::move(text);
  if (shown) select_tab(Tab::Configuration);
}

void Shell::select_tab(Tab tab) {
  tabs_.set_selected(static_cast<std::size_t>(tab));
  *tab_ = tab;
  *rebuild_ = true;
}

}  // namespace pellmora_settings::window
