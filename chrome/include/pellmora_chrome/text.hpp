// Measuring and placing text. Every text of the kit is drawn and measured with
// FLTK's "@" symbol notation switched off: labels carry outside text (UPS
// models, brand names) in which an "@" must stay an "@".
#pragma once

#include <FL/Enumerations.H>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class Fl_Box;

namespace pellmora_chrome {

// A rectangle in window coordinates.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;

  bool operator==(const Rect&) const = default;
};

// The font, size and colour of a label frame.
struct TextStyle {
  Fl_Font font = FL_HELVETICA;
  std::int32_t size = 14;
  Fl_Color colour = FL_FOREGROUND_COLOR;
};

}  // namespace pellmora_chrome

namespace pellmora_chrome::text {

inline constexpr Fl_Align ALIGN_LINE = FL_ALIGN_LEFT | FL_ALIGN_INSIDE;                   // 0x14
inline constexpr Fl_Align ALIGN_BLOCK = FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP;  // 0x94
// A frame whose text changes after it was laid out: wrapped to its width and
// cut at its edges, so a longer text never paints beyond the frame (where a
// later, shorter text would not paint over it again).
inline constexpr Fl_Align ALIGN_VALUE = ALIGN_BLOCK | FL_ALIGN_CLIP;  // 0xD4

int line_height(Fl_Font font, int size);
int width(Fl_Font font, int size, std::string_view text);
// Height of the text in a frame `width` pixels wide (which wraps it a few
// pixels inside its edges, as FLTK places a label).
int measure(Fl_Font font, int size, std::string_view text, int width);

// The lines the text is drawn in, in the current font: broken at its line
// breaks and, with a `wrap_width` above 0, wrapped at spaces to that width (a
// word wider than the width is broken between characters). Empty text has no
// line.
std::vector<std::string_view> lines(std::string_view text, int wrap_width);

// Draws text in a box literally: no "@" symbols, no "&" shortcuts. The
// current font and colour apply.
void draw(std::string_view text, int x, int y, int w, int h, Fl_Align align);

// The label type that draws and measures a widget's label without symbols.
Fl_Labeltype plain_label();

// A frame that draws only its (copied) label, in the current FLTK group.
Fl_Box* frame(Rect rect, std::string_view text, const TextStyle& style, Fl_Align align);
Fl_Box* line(Rect rect, std::string_view text, const TextStyle& style);
Fl_Box* block(Rect rect, std::string_view text, const TextStyle& style);
// A frame of ALIGN_VALUE: centred while its text fits, from its top when not.
Fl_Box* value(Rect rect, std::string_view text, const TextStyle& style);

}  // namespace pellmora_chrome::text
