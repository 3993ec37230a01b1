// The layout cursors the settings pages are placed with, and the scroll
// arithmetic of the main window: plain integer rules, no toolkit.
#pragma once

#include <cstdint>
#include <utility>

#include <pellmora_chrome/text.hpp>

namespace pellmora_settings::lay {

using pellmora_chrome::Rect;

// A vertical cursor: each row starts where the last one ended.
struct Column {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;

  // A row `height` high, at most the column's width wide.
  Rect row_of(std::int32_t width, std::int32_t height);
  // A label rectangle `left_width` wide and a value rectangle in the rest of
  // the width (never less than 1), side by side.
  std::pair<Rect, Rect> pair(std::int32_t height, std::int32_t left_width);
  void skip_to(std::int32_t y0);
};

// A flowing row of items of one height that breaks onto a new line when the
// next item would pass the available width. The first item of a line stays
// on that line, however wide it is.
struct Row {
  std::int32_t x0 = 0;
  std::int32_t available = 0;
  std::int32_t cursor = 0;
  std::int32_t y = 0;
  std::int32_t line_height = 0;
  std::int32_t gap = 0;
  std::int32_t breaks = 0;
  std::int32_t widest = 0;

  static Row at(std::int32_t x0, std::int32_t y, std::int32_t available, std::int32_t line_height, std::int32_t gap);
  Rect next(std::int32_t width);
};

// The scroll rules of the main window for a scroll area `visible` pixels high.
struct ScrollSteps {
  std::int32_t wheel = 0;  // one wheel notch
  std::int32_t page = 0;   // the page step the keys start from
  bool operator==(const ScrollSteps&) const = default;
};
ScrollSteps scroll_steps(std::int32_t visible);
// How far Page Up or Page Down moves for a page step: a little less than a
// page, so that a line of the last view stays in sight; at least 1.
std::int32_t page_key_move(std::int32_t page_step);
// The offset a pass keeps: 0 for a negative one, else at most what the
// content leaves to scroll (content shorter than the area pins it to 0).
std::int32_t clamp_offset(std::int32_t offset, std::int32_t content, std::int32_t visible);

}  // namespace pellmora_settings::lay
