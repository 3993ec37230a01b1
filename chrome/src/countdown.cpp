#include <pellmora_chrome/countdown.hpp>

#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>

#include <algorithm>
#include <chrono>
#include <limits>

#include <pellmora/clock.hpp>
#include <pellmora_chrome/text.hpp>
#include <pellmora_theme/theme.hpp>

namespace pellmora_chrome::countdown {

namespace {

using pellmora_ipc::shutdown::ShutdownCause;

constexpr int GAP = 9;
constexpr int TIGHT = 4;
constexpr int MARGIN = 18;

// Sizes of the texts, measured at the column width in their fonts.
struct Heights {
  int title = 0;
  int headline = 0;
  int line = 0;
  int first = 0;
  int second = 0;
  int buttons = 0;
  int offline = 0;
};

Heights measure(const Countdown& c) {
  const auto r = c.fonts.regular;
  Heights h;
  h.title = text::measure(r, 15, TITLE, COLUMN_W);
  h.headline = text::measure(r, 14, headline(c.notice.cause, c.device_label), COLUMN_W);
  // The longest line there can be, so the window never grows as the number shrinks.
  h.line = text::measure(c.fonts.bold, 14, countdown_text(std::numeric_limits<std::uint32_t>::max()), COLUMN_W);
  h.first = text::measure(r, 12, FIRST_NOTE, COLUMN_W);
  h.second = text::measure(r, 12, SECOND_NOTE, COLUMN_W);
  h.buttons = text::line_height(r, button::LABEL_SIZE) + 18;
  h.offline = text::measure(r, 12, OFFLINE_NOTE, COLUMN_W);
  return h;
}

Fl_Box* column(int y, int h, std::string_view s, Fl_Font font, int size, Fl_Color colour) {
  return text::frame(Rect{COLUMN_X, y, COLUMN_W, h}, s, TextStyle{font, size, colour}, text::ALIGN_BLOCK);
}

}  // namespace

std::string countdown_text(std::uint32_t seconds) {
  if (seconds == 0) return "Shutting down\u2026";
  if (seconds == 1) return "This computer will shut down in 1 second.";
  return "This computer will shut down in " + std::to_string(seconds) + " seconds.";
}

std::string headline(ShutdownCause cause, std::string_view label) {
  if (cause == ShutdownCause::LowBattery) {
    return "The power is out and the battery in UPS \u201c" + std::string(label) + "\u201d is nearly empty.";
  }
  return "UPS \u201c" + std::string(label) + "\u201d has been on battery for too long.";
}

std::int64_t unix_now() { return std::max<std::int64_t>(pellmora::Clock().unix_seconds(), 0); }

CountdownWindow Countdown::open() const {
  const Heights h = measure(*this);
  const int content = h.title + h.headline + h.line + h.first + h.second + h.buttons + 71;
  window::ChromeSpec spec{pellmora_theme::product_name(brand), brand, WIDTH, false};
  CountdownWindow w(window::Chrome::open(spec, fonts, content));
  w.answer = std::make_shared<std::optional<Answer>>();
  w.deadline_ = notice.deadline_ts;
  w.can_defer_ = notice.can_defer;

  const auto r = fonts.regular;
  const int title_y = w.chrome.bar_height + MARGIN;
  column(title_y, h.title, TITLE, r, 15, paint::TEXT);
  const int headline_y = title_y + h.title + GAP;
  column(headline_y, h.headline, headline(notice.cause, device_label), r, 14, paint::TEXT_SECONDARY);
  const int line_y = headline_y + h.headline + TIGHT;
  w.line = column(line_y, h.line, "", fonts.bold, 14, paint::ALERT);
  const int first_y = line_y + h.line + GAP;
  column(first_y, h.first, FIRST_NOTE, r, 12, paint::TEXT_DISABLED);
  const int second_y = first_y + h.first + TIGHT;
  column(second_y, h.second, SECOND_NOTE, r, 12, paint::TEXT_DISABLED);

  const int buttons_y = second_y + h.second + GAP;
  const int postpone_w = text::width(r, button::LABEL_SIZE, POSTPONE) + 36;
  const int ignore_w = text::width(r, button::LABEL_SIZE, IGNORE) + 36;
  w.postpone = button::button(Rect{COLUMN_X, buttons_y, postpone_w, h.buttons}, POSTPONE, r, paint::Surface::Neutral,
                              notice.can_defer);
  w.ignore = button::button(Rect{COLUMN_X + postpone_w + GAP, buttons_y, ignore_w, h.buttons}, IGNORE, r,
                            paint::Surface::Neutral, true);
  // A later answer replaces one the owner has not taken yet.
  w.postpone.set_callback([cell = w.answer] { *cell = Answer::Postpone; });
  w.ignore.set_callback([cell = w.answer] { *cell = Answer::Ignore; });

  w.offline_note = column(buttons_y + h.buttons + GAP, h.offline, "", r, 12, paint::WARNING);
  // The opening text is not remembered: the owner's first tick always sets it.
  const auto left = pellmora_ipc::shutdown::countdown_seconds(notice.deadline_ts, unix_now());
  w.line->copy_label(countdown_text(left).c_str());

  w.chrome.end();
  w.chrome.show_on_top();
  w.normal_height = w.chrome.window->h();
  w.offline_height = w.normal_height + h.offline + GAP;
  return w;
}

void CountdownWindow::tick(std::int64_t now) {
  const std::uint32_t s = pellmora_ipc::shutdown::countdown_seconds(deadline_, now);
  if (last_shown_ == s) return;
  line->copy_label(countdown_text(s).c_str());
  // The frame has no box: the window repaints what lies behind it first, or
  // the new number would be drawn over the old one.
  line->redraw_label();
  last_shown_ = s;
}

std::string refusal_note(std::string_view sentence) {
  return "The UPS service refused your answer (" + std::string(sentence) +
         "). The countdown is still running and this computer will still be shut down.";
}

std::string unanswered_note(std::string_view sentence) {
  return "Your answer may not have reached the UPS service (" + std::string(sentence) +
         "). If the countdown goes on, answer again.";
}

void CountdownWindow::set_connected(bool connected) {
  if (!connected) {
    apply({false, false, false, std::string(OFFLINE_NOTE)});
  } else if (failure_) {
    const bool answerable = !(failure_->refused && failure_->final);
    apply({true, answerable && can_defer_, answerable,
           failure_->refused ? refusal_note(failure_->sentence) : unanswered_note(failure_->sentence)});
  } else {
    apply({true, can_defer_, true, std::string()});
  }
}

void CountdownWindow::set_answer_failure(std::optional<AnswerFailure> failure) {
  if (failure_ == failure) return;
  failure_ = std::move(failure);
  // Applied at once while connected; the offline state keeps its own note.
  if (applied_ && applied_->connected) set_connected(true);
}

void CountdownWindow::apply(Applied wanted) {
  if (applied_ == wanted) return;
  postpone.set_enabled(wanted.postpone_enabled);
  ignore.set_enabled(wanted.ignore_enabled);
  offline_note->copy_label(wanted.note.c_str());
  int height = normal_height;
  if (!wanted.note.empty()) {
    // The offline note was measured when the window was built; an answer's
    // failure carries its own sentence, measured now.
    const int note_h = wanted.connected ? text::measure(offline_note->labelfont(), 12, wanted.note, COLUMN_W)
                                        : offline_height - normal_height - GAP;
    offline_note->size(offline_note->w(), note_h);
    height = normal_height + note_h + GAP;
  }
  chrome.set_height(height);
  offline_note->redraw_label();
  applied_ = std::move(wanted);
}

void CountdownWindow::raise() { chrome.show_on_top(); }

void CountdownWindow::close() { chrome.window->hide(); }

}  // namespace pellmora_chrome::countdown
