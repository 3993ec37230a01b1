// What every page shares: queuing a request, relabelling a live widget, and
// the label-value row.
#include <pellmora_settings/page.hpp>

#include <FL/Fl_Box.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Widget.H>

#include <cstring>

#include <pellmora_chrome/paint.hpp>
#include <pellmora_chrome/text.hpp>

namespace pellmora_settings::page {

namespace text = pellmora_chrome::text;
namespace paint = pellmora_chrome::paint;

void send(window::Requests& outbox, pellmora_ipc::client::ClientRequest request) {
  outbox.push_back(std::move(request));
}

void set_label(Fl_Widget* widget, std::string_view text) {
  if (widget == nullptr) return;
  const char* now = widget->label();
  const std::string_view current = now == nullptr ? std::string_view() : std::string_view(now, std::strlen(now));
  if (current == text) return;
  widget->copy_label(std::string(text).c_str());
  // A frame has no box of its own: redraw_label has the window repaint the
  // card behind it, where redraw() alone would paint over the old text.
  widget->redraw_label();
}

std::int32_t grow_to_text(Fl_Widget* frame, std::string_view text) {
  if (frame == nullptr || frame->parent() == nullptr) return 0;
  const std::int32_t needed = text::measure(frame->labelfont(), frame->labelsize(), text, frame->w());
  const std::int32_t delta = needed - frame->h();
  if (delta <= 0) return 0;
  const std::int32_t top = frame->y();
  const std::int32_t cut = frame->y() + frame->h();
  Fl_Group& page = *frame->parent();
  // A scroll area's own scrollbars are children too; they stay where they are.
  auto* scroll = dynamic_cast<Fl_Scroll*>(&page);
  for (int i = 0; i < page.children(); ++i) {
    Fl_Widget* w = page.child(i);
    if (w == frame) continue;
    if (scroll != nullptr && (w == &scroll->scrollbar || w == &scroll->hscrollbar)) continue;
    if (w->y() >= cut) {
      w->position(w->x(), w->y() + delta);
    } else if (w->y() <= top && w->y() + w->h() >= cut) {
      w->size(w->w(), w->h() + delta);  // the card around it
    }
  }
  frame->size(frame->w(), frame->h() + delta);
  page.redraw();
  return delta;
}

Fl_Widget* row_pair(const window::Build& build, lay::Column& column, std::string_view label) {
  constexpr std::int32_t LABEL_WIDTH = 220;
  const std::int32_t height = text::line_height(build.fonts.regular, 14) + 6;
  const auto [left, right] = column.pair(height, LABEL_WIDTH);
  text::line(left, label, {build.fonts.regular, 12, paint::TEXT_DISABLED});
  return text::value(right, "", {build.fonts.bold, 14, paint::TEXT});
}

}  // namespace pellmora_settings::page
