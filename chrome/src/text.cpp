#include <pellmora_chrome/text.hpp>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cmath>

namespace pellmora_chrome::text {

namespace {

// FLTK takes C strings; a view need not end in a NUL.
std::string owned(std::string_view text) { return std::string(text); }

double raw_width(std::string_view s) { return s.empty() ? 0.0 : fl_width(s.data(), static_cast<int>(s.size())); }

// The longest start of `word` that fits `width` in the current font, whole
// UTF-8 characters only, and at least one character.
std::size_t fitting_start(std::string_view word, int width) {
  std::size_t fit = 0;
  std::size_t at = 0;
  while (at < word.size()) {
    std::size_t next = at + 1;
    while (next < word.size() && (static_cast<unsigned char>(word[next]) & 0xC0U) == 0x80U) ++next;
    if (fit > 0 && static_cast<int>(raw_width(word.substr(0, next))) > width) break;
    fit = next;
    at = next;
  }
  return fit;
}

// One paragraph (no line break in it) broken into lines of at most `width`
// pixels the way FLTK wraps a label: at spaces, the spaces at a break
// dropped, the paragraph's own leading spaces kept. Unlike FLTK, a word wider
// than a line of its own is broken between characters rather than left to
// run past the edge.
void wrap_paragraph(std::string_view text, int width, std::vector<std::string_view>& out) {
  std::size_t from = 0;
  while (true) {
    double w = 0;
    std::size_t word_end = from;
    std::size_t word_start = from;
    std::size_t next = std::string_view::npos;
    std::size_t end = text.size();
    for (std::size_t p = from;; ++p) {
      const bool last = p >= text.size();
      if (!last && text[p] != ' ') continue;
      if (word_start < p) {
        const double grown = w + raw_width(text.substr(word_end, p - word_end));
        if (static_cast<int>(grown) > width) {
          if (word_end > from) {  // break before this word
            next = word_start;
            end = word_end;
            break;
          }
          // The line's first word alone is too wide: it goes in pieces.
          const std::size_t fit = fitting_start(text.substr(from, p - from), width);
          if (from + fit < p) {
            next = from + fit;
            end = next;
            break;
          }
        }
        word_end = p;
        w = grown;
      }
      if (last) break;
      word_start = p + 1;
    }
    out.push_back(text.substr(from, end - from));
    if (next == std::string_view::npos) return;
    from = next;
  }
}

}  // namespace

std::vector<std::string_view> lines(std::string_view text, int wrap_width) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  if (text.back() == '\n') text.remove_suffix(1);  // as FLTK: a closing break adds no line
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view paragraph = text.substr(start, end - start);
    if (wrap_width > 0) {
      wrap_paragraph(paragraph, wrap_width, out);
    } else {
      out.push_back(paragraph);
    }
    if (end >= text.size()) break;
    start = end + 1;
  }
  return out;
}

namespace {

// Draws the text line by line with FLTK's plain string call, which knows
// neither "@" symbols nor "&" shortcuts; placed as fl_draw places a label.
void draw_text(std::string_view text, int x, int y, int w, int h, Fl_Align align) {
  const bool clip = (align & FL_ALIGN_CLIP) != 0;
  const auto rows = lines(text, (align & FL_ALIGN_WRAP) != 0 ? std::max(w, 1) : 0);
  if (rows.empty()) return;
  const int height = fl_height();
  const int total = static_cast<int>(rows.size()) * height;
  // A wrapped, clipped text taller than its frame shows its beginning:
  // centred, the cut would fall on both ends.
  if ((align & FL_ALIGN_WRAP) != 0 && clip && total > h) align = (align & ~FL_ALIGN_BOTTOM) | FL_ALIGN_TOP;
  int top = 0;
  if ((align & FL_ALIGN_TOP) != 0) {
    top = y;
  } else if ((align & FL_ALIGN_BOTTOM) != 0) {
    top = y + h - total;
  } else {
    top = y + (h - total) / 2;
  }
  if (clip) fl_push_clip(x, y, w, h);
  const int descent = fl_descent();
  int baseline = top + height - descent;
  for (const std::string_view row : rows) {
    const int rw = static_cast<int>(raw_width(row) + 0.5);
    int left = x;
    if ((align & FL_ALIGN_LEFT) != 0) {
      left = x;
    } else if ((align & FL_ALIGN_RIGHT) != 0) {
      left = x + w - rw;
    } else {
      left = x + (w - rw) / 2;
    }
    if (!row.empty()) fl_draw(row.data(), static_cast<int>(row.size()), left, baseline);
    baseline += height;
  }
  if (clip) fl_pop_clip();
}

// FLTK draws a left- or right-aligned label 3 pixels in from each side of
// a frame wider than 11: a frame's text wraps to that narrower width, and is
// measured so.
int drawn_width(int frame_width) { return frame_width > 11 ? frame_width - 6 : frame_width; }

void measure_text(std::string_view text, int& w, int& h) {
  const auto rows = lines(text, w);
  int widest = 0;
  for (const std::string_view row : rows) widest = std::max(widest, static_cast<int>(std::ceil(raw_width(row))));
  w = widest;
  h = static_cast<int>(rows.size()) * fl_height();
}

void draw_plain_label(const Fl_Label* label, int x, int y, int w, int h, Fl_Align align) {
  fl_font(label->font, label->size);
  fl_color(static_cast<Fl_Color>(label->color));
  draw_text(label->value != nullptr ? label->value : "", x, y, w, h, align);
}

void measure_plain_label(const Fl_Label* label, int& w, int& h) {
  fl_font(label->font, label->size);
  w = drawn_width(w);
  measure_text(label->value != nullptr ? label->value : "", w, h);
}

}  // namespace

int line_height(Fl_Font font, int size) {
  fl_font(font, size);
  return fl_height();
}

int width(Fl_Font font, int size, std::string_view text) {
  fl_font(font, size);
  int w = 0;
  int h = 0;
  measure_text(text, w, h);
  return w;
}

int measure(Fl_Font font, int size, std::string_view text, int width) {
  fl_font(font, size);
  int w = std::max(drawn_width(width), 1);
  int h = 0;
  measure_text(text, w, h);
  return h;
}

void draw(std::string_view text, int x, int y, int w, int h, Fl_Align align) { draw_text(text, x, y, w, h, align); }

Fl_Labeltype plain_label() {
  static const Fl_Labeltype TYPE = [] {
    const auto t = static_cast<Fl_Labeltype>(FL_FREE_LABELTYPE);
    Fl::set_labeltype(t, draw_plain_label, measure_plain_label);
    return t;
  }();
  return TYPE;
}

Fl_Box* frame(Rect rect, std::string_view text, const TextStyle& style, Fl_Align align) {
  auto* box = new Fl_Box(FL_NO_BOX, rect.x, rect.y, rect.w, rect.h, nullptr);
  box->copy_label(owned(text).c_str());
  box->labeltype(plain_label());
  box->labelfont(style.font);
  box->labelsize(style.size);
  box->labelcolor(style.colour);
  box->align(align);
  return box;
}

Fl_Box* line(Rect rect, std::string_view text, const TextStyle& style) { return frame(rect, text, style, ALIGN_LINE); }

Fl_Box* block(Rect rect, std::string_view text, const TextStyle& style) {
  return frame(rect, text, style, ALIGN_BLOCK);
}

Fl_Box* value(Rect rect, std::string_view text, const TextStyle& style) {
  return frame(rect, text, style, ALIGN_VALUE);
}

}  // namespace pellmora_chrome::text
