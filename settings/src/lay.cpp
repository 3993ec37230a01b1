#include <pellmora_settings/lay.hpp>

#include <algorithm>

namespace pellmora_settings::lay {

Rect Column::row_of(std::int32_t width, std::int32_t height) {
  const Rect r{x, y, std::min(w, width), height};
  y += height;
  return r;
}

std::pair<Rect, Rect> Column::pair(std::int32_t height, std::int32_t left_width) {
  const std::int32_t rest = w - left_width >= 2 ? w - left_width : 1;
  const Rect left{x, y, left_width, height};
  const Rect right{x + left_width, y, rest, height};
  y += height;
  return {left, right};
}

void Column::skip_to(std::int32_t y0) { y = std::max(y, y0); }

Row Row::at(std::int32_t x0, std::int32_t y, std::int32_t available, std::int32_t line_height, std::int32_t gap) {
  Row r;
  r.x0 = x0;
  r.available = available;
  r.cursor = x0;
  r.y = y;
  r.line_height = line_height;
  r.gap = gap;
  return r;
}

Rect Row::next(std::int32_t width) {
  if (cursor > x0 && cursor + width > x0 + available) {
    y += line_height + gap;
    ++breaks;
    cursor = x0;
  }
  const Rect r{cursor, y, width, line_height};
  cursor += width + gap;
  widest = std::max(widest, r.x + r.w - x0);
  return r;
}

ScrollSteps scroll_steps(std::int32_t visible) {
  const std::int32_t wheel = visible / 6;
  const std::int32_t page = visible - 24;
  return {wheel >= 25 ? wheel : 24, page >= 26 ? page : 25};
}

std::int32_t page_key_move(std::int32_t page_step) { return page_step - 24 >= 2 ? page_step - 24 : 1; }

std::int32_t clamp_offset(std::int32_t offset, std::int32_t content, std::int32_t visible) {
  if (offset < 0) return 0;
  return std::min(offset, std::max(0, content - visible));
}

}  // namespace pellmora_settings::lay
