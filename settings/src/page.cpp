// What every page shares: queuing a request, relabelling a live widget, and
// the label-value row.
#include "pellmora_settings/page.hpp"

#include <FL/Fl_Box.H>
#include <FL/Fl_Widget.H>

#include <cstring>

#include "pellmora_chrome/paint.hpp"
#include "pellmora_chrome/text.hpp"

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

Fl_Widget* row_pair(const window::Build& build, lay::Column& column, std::string_view label) {
  constexpr std::int32_t LABEL_WIDTH = 220;
  const std::int32_t height = text::line_height(build.fonts.regular, 14) + 6;
  const auto [left, right] = column.pair(height, LABEL_WIDTH);
  text::line(left, label, {build.fonts.regular, 12, paint::TEXT_DISABLED});
  return text::line(right, "", {build.fonts.bold, 14, paint::TEXT});
}

}  // namespace pellmora_settings::page
