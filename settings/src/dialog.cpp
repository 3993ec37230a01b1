#include <pellmora_settings/dialog.hpp>

#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <string_view>
#include <utility>

#include <pellmora_chrome/text.hpp>
#include <pellmora_chrome/x11.hpp>
#include <pellmora_ipc/connect.hpp>
#include <pellmora_settings/words.hpp>
#include <pellmora_theme/theme.hpp>

namespace pellmora_settings::dialog {

namespace {

namespace chrome = pellmora_chrome;
namespace connect = pellmora_ipc::connect;
using chrome::Rect;
using chrome::TextStyle;
using chrome::paint::Surface;

constexpr int GAP = 6;
constexpr int CAPTION_GAP = 3;
constexpr int BUTTON_GAP = 9;
constexpr int COLUMN_RIGHT = COLUMN_X + COLUMN_W;
// The prompt's room is measured with a host this long, so that a long host
// still fits.
constexpr std::string_view SAMPLE_HOST = "monitoring.cloud.example-company.com";
static_assert(SAMPLE_HOST.size() == 36);

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

int button_width(const chrome::font::Fonts& fonts, std::string_view label) {
  return chrome::text::width(fonts.regular, chrome::button::LABEL_SIZE, label) + 36;
}

// "Cancel" at the column's start and the other button 9 to its right, or on
// a line of its own when it would pass the column's right edge.
std::pair<Rect, Rect> button_row(const chrome::font::Fonts& fonts, int y, std::string_view second) {
  const int lh13 = chrome::text::line_height(fonts.regular, chrome::button::LABEL_SIZE);
  const Rect cancel{COLUMN_X, y, button_width(fonts, CANCEL), lh13 + 18};
  Rect other{cancel.x + cancel.w + BUTTON_GAP, y, button_width(fonts, second), lh13 + 18};
  if (other.x + other.w > COLUMN_RIGHT) other = Rect{COLUMN_X, y + lh13 + 27, other.w, other.h};
  return {cancel, other};
}

Rect column(int y, int h) { return Rect{COLUMN_X, y, COLUMN_W, h}; }

// From content coordinates to window coordinates.
Rect below_bar(Rect r, int bar_height) {
  r.y += bar_height;
  return r;
}

// Escape and the window manager's close end a dialog as its close button
// does: the window is hidden and the dialog counts as closed, so nothing is
// sent. (The kit's windows ignore Escape, which suits the main window only.)
void close_on_request(Fl_Widget* window, void* closed) {
  *static_cast<bool*>(closed) = true;
  window->hide();
}

void show_dialog(chrome::window::Chrome& c, Fl_Window* parent) {
  c.end();
  c.window->callback(close_on_request, c.closed.get());
  c.show();
  if (parent != nullptr) chrome::x11::set_transient_for(*c.window, *parent);
}

void relabel(Fl_Box& box, const std::string& text) {
  const char* now = box.label();
  if (std::string_view(now != nullptr ? now : "") != text) box.copy_label(text.c_str());
}

void set_enabled(chrome::button::Button& button, bool enabled) {
  if (button.state->enabled != enabled) button.set_enabled(enabled);
}

// Overwrites what the field holds before emptying it: its text buffer (as long
// as the longest text it held) and FLTK's copy of the text last deleted from
// an input. Copies FLTK made while a buffer grew are out of reach.
void wipe_field(chrome::input::Field& field, std::size_t longest) {
  Fl_Input& in = *field.input;
  const Fl_When when = in.when();
  in.when(FL_WHEN_NEVER);  // the wipe is no edit of the user's
  if (longest > 0) {
    const std::string filler(longest, 'x');
    in.value(filler.c_str(), static_cast<int>(filler.size()));
    in.replace(0, in.size(), "", 0);
  }
  in.value("");
  in.when(when);
}

}  // namespace

void wipe(std::string& text) {
  // Up to the capacity: a shorter text assigned later leaves the longer one's
  // tail behind its end.
  text.resize(text.capacity());
  explicit_bzero(text.data(), text.size());
  text.clear();
}

EnrolFlow::Decision EnrolFlow::advance(const Input& in, const state::Console& console) {
  Decision d{Stay{}};
  const auto& result = console.enrol_result;
  if (waiting && result && result->seq > sent_seq) {
    waiting = false;
    if (in.close_used) {
      d.step = Close{words::cloud_outcome(result->success, result->text)};
      return d;
    }
    if (result->success && !result->text) {
      d.step = Close{};
      return d;
    }
    if (result->success) {
      // Enrolled with a note: the code is spent, and the fields are emptied.
      wipe(in.address);
      wipe(in.code);
      d.fields_emptied = true;
      status = *result->text;
    } else {
      status = result->text ? *result->text : COULD_NOT_CONNECT;
    }
  }

  std::string blob = connect::encode_from_fields(in.address, in.code);
  auto decoded = connect::decode(blob);
  if (blank(in.address) && blank(in.code)) {
    prompt.clear();
  } else if (!decoded) {
    prompt = INVALID_CODE;
  } else {
    prompt = words::destination_prompt(*decoded);
  }
  if (decoded) wipe(decoded->code);

  if (waiting) status = CONNECTING;

  const bool live = std::holds_alternative<state::Connected>(console.link);
  connect_enabled = !waiting && live && decoded.has_value();
  cancel_enabled = !waiting || !live;

  if (in.connect_pressed && connect_enabled) {
    waiting = true;
    sent_seq = result ? result->seq : 0;
    status.clear();
    d.step = Connect{std::move(blob)};
    d.connect_consumed = true;
    return d;
  }
  wipe(blob);
  if (cancel_enabled && (in.cancel_pressed || in.close_used)) d.step = Close{};
  return d;
}

EnrolLayout enrol_layout(const chrome::font::Fonts& fonts) {
  const Fl_Font r = fonts.regular;
  const int lh12 = chrome::text::line_height(r, 12);
  const int lh13 = chrome::text::line_height(r, 13);
  const int hf = chrome::input::field_height(r, chrome::input::TEXT_SIZE);
  const int c = chrome::text::measure(r, 14, ENROL_HEADLINE, COLUMN_W);
  const int t = chrome::text::measure(r, 12, OPERATOR_NOTE, COLUMN_W);
  const int u = chrome::text::measure(
      r, 12, words::destination_prompt(connect::ConnectionInfo{{}, {}, std::string(SAMPLE_HOST)}), COLUMN_W);

  EnrolLayout l;
  l.content_height = lh13 + c + t + u + 4 * lh12 + 2 * hf + 99;
  int y = 18;
  l.headline = column(y, c);
  y += c + GAP;
  l.address_caption = column(y, lh12);
  y += lh12 + CAPTION_GAP;
  l.address = column(y, hf);
  y += hf + GAP;
  l.code_caption = column(y, lh12);
  y += lh12 + CAPTION_GAP;
  l.code = column(y, hf);
  y += hf + GAP;
  l.note = column(y, t);
  y += t + GAP;
  l.prompt = column(y, u);
  y += u + GAP;
  l.status = column(y, 2 * lh12);
  y += 2 * lh12 + BUTTON_GAP;
  std::tie(l.cancel, l.connect) = button_row(fonts, y, CONNECT);
  return l;
}

ConfirmLayout confirm_layout(const chrome::font::Fonts& fonts) {
  const Fl_Font r = fonts.regular;
  const int lh13 = chrome::text::line_height(r, 13);
  const int c = chrome::text::measure(r, 14, BATTERY_TEST_WARNING, COLUMN_W);
  ConfirmLayout l;
  l.content_height = lh13 + c + 63;
  l.warning = column(18, c);
  std::tie(l.cancel, l.run) = button_row(fonts, 18 + c + BUTTON_GAP, RUN_TEST);
  return l;
}

// The enrolment dialog.

Enrol::Parts::~Parts() { wipe_typed(); }

void Enrol::Parts::wipe_typed() {
  if (!chrome.window) return;
  if (address.input != nullptr) wipe_field(address, *address_longest);
  if (code.input != nullptr) wipe_field(code, *code_longest);
  wipe(*address_text);
  wipe(*code_text);
}

Enrol Enrol::open(const chrome::font::Fonts& fonts, const MaybeStatus& status, Fl_Window* parent) {
  const EnrolLayout l = enrol_layout(fonts);
  auto c = chrome::window::Chrome::open(
      chrome::window::ChromeSpec{pellmora_theme::product_name(status), status, WIDTH, true}, fonts, l.content_height);
  const int bar = c.bar_height;
  const auto at = [bar](Rect r) { return below_bar(r, bar); };
  const Fl_Font font = fonts.regular;

  Enrol e;
  e.parts_ = std::make_unique<Parts>(std::move(c));
  Parts& p = *e.parts_;
  p.address_text = std::make_shared<std::string>();
  p.code_text = std::make_shared<std::string>();
  // Room for the longest connection string, so that typing never moves the
  // text to a new allocation and leaves a copy behind.
  p.address_text->reserve(connect::MAX_LENGTH);
  p.code_text->reserve(connect::MAX_LENGTH);
  p.address_longest = std::make_shared<std::size_t>(0);
  p.code_longest = std::make_shared<std::size_t>(0);
  p.cancel_pressed = std::make_shared<bool>(false);
  p.connect_pressed = std::make_shared<bool>(false);

  chrome::text::block(at(l.headline), ENROL_HEADLINE, TextStyle{font, 14, chrome::paint::TEXT_SECONDARY});
  chrome::text::line(at(l.address_caption), ADDRESS_CAPTION, TextStyle{font, 12, chrome::paint::TEXT_DISABLED});
  p.address = chrome::input::field(at(l.address), font, Surface::Neutral, chrome::input::FieldKind::Text, true, status);
  chrome::text::line(at(l.code_caption), CODE_CAPTION, TextStyle{font, 12, chrome::paint::TEXT_DISABLED});
  // The code stays readable: it is short-lived and copied from the portal.
  p.code = chrome::input::field(at(l.code), font, Surface::Neutral, chrome::input::FieldKind::Text, true, status);
  chrome::text::block(at(l.note), OPERATOR_NOTE, TextStyle{font, 12, chrome::paint::TEXT_DISABLED});
  p.prompt = chrome::text::block(at(l.prompt), "", TextStyle{font, 12, chrome::paint::TEXT_SECONDARY});
  p.status = chrome::text::block(at(l.status), "", TextStyle{font, 12, chrome::paint::WARNING});
  p.cancel = chrome::button::button(at(l.cancel), CANCEL, font, Surface::Neutral, true);
  p.connect = chrome::button::button(at(l.connect), CONNECT, font, Surface::Neutral, false);

  const auto follow = [](std::shared_ptr<std::string> cell, std::shared_ptr<std::size_t> longest) {
    return [cell = std::move(cell), longest = std::move(longest)](const std::string& text) {
      *cell = text;
      *longest = std::max(*longest, text.size());
    };
  };
  p.address.on_change(follow(p.address_text, p.address_longest));
  p.code.on_change(follow(p.code_text, p.code_longest));
  p.cancel.set_callback([flag = p.cancel_pressed] { *flag = true; });
  p.connect.set_callback([flag = p.connect_pressed] { *flag = true; });
  // Enter after typing the code presses "Connect" (which acts only while it
  // is enabled), and the focus stays in the field.
  p.code.on_enter([flag = p.connect_pressed] { *flag = true; });

  show_dialog(p.chrome, parent);
  return e;
}

EnrolStep Enrol::step(const state::Console& console) {
  Parts& p = *parts_;
  if (!p.focus_given) {
    p.address.focus();
    p.focus_given = true;
  }
  const bool connect_pressed = std::exchange(*p.connect_pressed, false);
  const bool close_used = *p.chrome.closed || !p.chrome.is_open();
  EnrolFlow::Decision d = p.flow.advance(
      EnrolFlow::Input{*p.address_text, *p.code_text, connect_pressed, *p.cancel_pressed, close_used}, console);
  if (!d.connect_consumed) *p.cancel_pressed = false;
  if (std::holds_alternative<Close>(d.step)) return d.step;

  if (d.fields_emptied) {
    wipe_field(p.address, *p.address_longest);
    wipe_field(p.code, *p.code_longest);
  }
  relabel(*p.prompt, p.flow.prompt);
  relabel(*p.status, p.flow.status);
  set_enabled(p.connect, p.flow.connect_enabled);
  set_enabled(p.cancel, p.flow.cancel_enabled);
  return d.step;
}

void Enrol::show_again(Fl_Window* parent) {
  if (!parts_ || parts_->chrome.is_open()) return;
  *parts_->chrome.closed = false;  // open again: the earlier close no longer stands
  parts_->chrome.show();
  if (parent != nullptr) chrome::x11::set_transient_for(*parts_->chrome.window, *parent);
}

void Enrol::close() {
  if (!parts_) return;
  parts_->chrome.window->hide();
  parts_->wipe_typed();
}

Fl_Window& Enrol::window() const { return *parts_->chrome.window; }

Enrol::Enrol(Enrol&&) noexcept = default;
Enrol& Enrol::operator=(Enrol&&) noexcept = default;
Enrol::~Enrol() = default;

// The battery-test confirmation.

Confirm Confirm::open(const chrome::font::Fonts& fonts, const MaybeStatus& status, std::string device_uid,
                      std::uint8_t code, Fl_Window* parent) {
  const ConfirmLayout l = confirm_layout(fonts);
  auto c = chrome::window::Chrome::open(
      chrome::window::ChromeSpec{pellmora_theme::product_name(status), status, WIDTH, true}, fonts, l.content_height);
  const int bar = c.bar_height;
  const auto at = [bar](Rect r) { return below_bar(r, bar); };
  const Fl_Font font = fonts.regular;

  Confirm d;
  d.device_uid_ = std::move(device_uid);
  d.code_ = code;
  d.parts_ = std::make_unique<Parts>(
      Parts{std::move(c), {}, {}, std::make_shared<bool>(false), std::make_shared<bool>(false), false});
  Parts& p = *d.parts_;
  chrome::text::block(at(l.warning), BATTERY_TEST_WARNING, TextStyle{font, 14, chrome::paint::TEXT_SECONDARY});
  p.cancel = chrome::button::button(at(l.cancel), CANCEL, font, Surface::Neutral, true);
  p.run = chrome::button::button(at(l.run), RUN_TEST, font, Surface::Neutral, true);
  p.cancel.set_callback([flag = p.cancel_pressed] { *flag = true; });
  p.run.set_callback([flag = p.run_pressed] { *flag = true; });

  show_dialog(p.chrome, parent);
  return d;
}

ConfirmStep Confirm::step() {
  Parts& p = *parts_;
  if (!p.focus_given) {
    // Enter or the space bar right after the dialog opens cancels.
    p.cancel.focus();
    p.focus_given = true;
  }
  if (std::exchange(*p.run_pressed, false)) {
    return pellmora_ipc::client::ClientRequest::SendCommand{device_uid_, code_};
  }
  const bool cancel = std::exchange(*p.cancel_pressed, false);
  if (cancel || *p.chrome.closed || !p.chrome.is_open()) return Close{};
  return Stay{};
}

void Confirm::close() {
  if (parts_) parts_->chrome.window->hide();
}

Fl_Window& Confirm::window() const { return *parts_->chrome.window; }

Confirm::Confirm(Confirm&&) noexcept = default;
Confirm& Confirm::operator=(Confirm&&) noexcept = default;
Confirm::~Confirm() = default;

}  // namespace pellmora_settings::dialog
