#include <pellmora_chrome/text.hpp>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/fl_draw.H>

namespace pellmora_chrome::text {

namespace {

// FLTK takes C strings; a view need not end in a NUL.
std::string owned(std::string_view text) { return std::string(text); }

void draw_plain_label(const Fl_Label* label, int x, int y, int w, int h, Fl_Align align) {
  fl_font(label->font, label->size);
  fl_color(static_cast<Fl_Color>(label->color));
  // A wrapped, clipped text taller than its frame shows its beginning:
  // centred, the cut would fall on both ends.
  if ((align & FL_ALIGN_WRAP) != 0 && (align & FL_ALIGN_CLIP) != 0 && label->value != nullptr) {
    int mw = w;
    int mh = 0;
    fl_measure(label->value, mw, mh, 0);
    if (mh > h) align = (align & ~FL_ALIGN_BOTTOM) | FL_ALIGN_TOP;
  }
  fl_draw(label->value, x, y, w, h, align, label->image, 0);
}

void measure_plain_label(const Fl_Label* label, int& w, int& h) {
  fl_font(label->font, label->size);
  fl_measure(label->value, w, h, 0);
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
  const std::string s = owned(text);
  fl_measure(s.c_str(), w, h, 0);
  return w;
}

int measure(Fl_Font font, int size, std::string_view text, int width) {
  fl_font(font, size);
  int w = width;
  int h = 0;
  const std::string s = owned(text);
  fl_measure(s.c_str(), w, h, 0);
  return h;
}

void draw(std::string_view text, int x, int y, int w, int h, Fl_Align align) {
  const std::string s = owned(text);
  fl_draw(s.c_str(), x, y, w, h, align, nullptr, 0);
}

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
