// Whether a text shows literally where the kit drew it: each line the kit lays
// the text out in has ink in its own band of rows, about as wide as that
// line's text measured as plain characters, and nothing is drawn past the
// frame's right edge. A lost line, an "@" read as a symbol, a doubled "@@" or
// "&&" shown once, or a word running out of its frame all fail it.
#pragma once

#include <FL/Fl_Window.H>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pellmora_chrome/text.hpp>
#include "x_session.hpp"

namespace pellmora_chrome::testing {

// The leftmost and rightmost column of rows [top, top + height) holding a
// pixel other than `background`.
inline std::optional<std::pair<int, int>> ink_columns(const Picture& p, int top, int height, unsigned long background) {
  std::optional<std::pair<int, int>> out;
  for (int y = std::max(top, 0); y < std::min(top + height, p.h); ++y) {
    for (int x = 0; x < p.w; ++x) {
      if (p.at(x, y) == background) continue;
      if (!out) out = std::pair{x, x};
      out->first = std::min(out->first, x);
      out->second = std::max(out->second, x);
    }
  }
  return out;
}

// The text of a frame at `frame` (window coordinates), its first line's top
// at `first_top`, drawn left-aligned in `font` at `size` over `background`
// (an FLTK colour), wrapped to the frame's width when `wrap` and cut at its
// edge when a line is wider. Empty when
// every line shows whole; otherwise what does not.
inline std::string unread_lines(const Fl_Window& window, Rect frame, int first_top, std::string_view text, Fl_Font font,
                                int size, bool wrap, unsigned int background) {
  const int lh = text::line_height(font, size);  // and the current font for lines()
  // FLTK places a frame's label 3 pixels inside its left and right edges.
  const int inset = frame.w > 11 ? 3 : 0;
  frame.x += inset;
  frame.w -= 2 * inset;
  const auto rows = text::lines(text, wrap ? frame.w : 0);
  const int right = std::min(window.w(), frame.x + frame.w + 12);  // and a little beside it
  const Picture p = picture(window, frame.x, first_top, right - frame.x, lh * static_cast<int>(rows.size()));
  const unsigned long bg = pixel_of(background);
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view row = rows[i];
    // A line wider than its frame is cut at the frame's edge.
    const int expected = std::min(frame.w, text::width(font, size, row));
    const auto ink = ink_columns(p, static_cast<int>(i) * lh, lh, bg);
    const std::string name = "line " + std::to_string(i + 1) + " \"" + std::string(row) + "\"";
    if (expected == 0) continue;
    if (!ink) {
      out += name + ": no ink; ";
      continue;
    }
    const int wide = ink->second - ink->first + 1;
    if (std::abs(wide - expected) > 3) {
      out += name + ": ink " + std::to_string(wide) + " wide for " + std::to_string(expected) + "; ";
    }
    if (ink->second >= frame.w + inset) out += name + ": ink past the frame's edge; ";
  }
  return out;
}

}  // namespace pellmora_chrome::testing
