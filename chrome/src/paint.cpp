#include <pellmora_chrome/paint.hpp>

#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <algorithm>

namespace pellmora_chrome::paint {

Fl_Color toolkit_colour(pellmora_ipc::branding::Color brand) {
  const std::uint32_t r = brand & 0xFFU;
  const std::uint32_t g = (brand >> 8) & 0xFFU;
  const std::uint32_t b = (brand >> 16) & 0xFFU;
  return static_cast<Fl_Color>((r << 24) | (g << 16) | (b << 8));
}

namespace {

// White wins on both backgrounds, but it is derived the way the brand helpers
// pick text colours so the ring follows the palette if the background changes.
Fl_Color ring_on(std::uint32_t rrggbb) {
  const std::uint32_t brand = ((rrggbb & 0xFFU) << 16) | (rrggbb & 0xFF00U) | ((rrggbb >> 16) & 0xFFU);
  return pellmora_ipc::branding::text_on(brand) == pellmora_ipc::branding::BLACK ? rgb(0x000000) : rgb(0xFFFFFF);
}

}  // namespace

const Palette& palette(Surface surface) {
  static const Palette NEUTRAL{rgb(0x161820), rgb(0x1C1F26), rgb(0x262830),
                               rgb(0x21242B), rgb(0x32353B), ring_on(0x0B0E16)};
  static const Palette TINTED{rgb(0x181D2A), rgb(0x1F2430), rgb(0x282D38),
                              rgb(0x242834), rgb(0x353944), ring_on(0x0E1320)};
  return surface == Surface::Tinted ? TINTED : NEUTRAL;
}

int corner_radius(int requested, int w, int h) {
  int r = std::min({std::max(requested, 0), 2 * w / 5, 2 * h / 5});
  if (r == 5) r = 4;
  if (r == 7) r = 8;
  return std::max(r, 0);
}

void rounded_fill(int x, int y, int w, int h, int radius, Fl_Color colour) {
  if (w <= 0 || h <= 0) return;
  fl_color(colour);
  const int r = corner_radius(radius, w, h);
  if (r == 0) {
    fl_rectf(x, y, w, h);
    return;
  }
  const int d = 2 * r;
  fl_rectf(x + r, y, w - d, h);
  fl_rectf(x, y + r, r, h - d);
  fl_rectf(x + w - r, y + r, r, h - d);
  fl_pie(x, y, d, d, 90, 180);
  fl_pie(x + w - d, y, d, d, 0, 90);
  fl_pie(x, y + h - d, d, d, 180, 270);
  fl_pie(x + w - d, y + h - d, d, d, 270, 360);
}

void rounded_outline(int x, int y, int w, int h, int radius, Fl_Color colour) {
  if (w <= 0 || h <= 0) return;
  fl_color(colour);
  const int r = corner_radius(radius, w, h);
  if (r == 0) {
    fl_rect(x, y, w, h);
    return;
  }
  const int d = 2 * r;
  const int right = x + w - 1;
  const int bottom = y + h - 1;
  fl_xyline(x + r, y, right - r);
  fl_xyline(x + r, bottom, right - r);
  fl_yxline(x, y + r, bottom - r);
  fl_yxline(right, y + r, bottom - r);
  fl_arc(x, y, d, d, 90, 180);
  fl_arc(x + w - d, y, d, d, 0, 90);
  fl_arc(x, y + h - d, d, d, 180, 270);
  fl_arc(x + w - d, y + h - d, d, d, 270, 360);
}

void redraw_with_ring(Fl_Widget& widget) {
  constexpr int RING = 2;
  Fl_Window* window = widget.window();
  if (window == nullptr || !window->shown()) {
    widget.redraw();
    return;
  }
  window->damage(FL_DAMAGE_ALL, widget.x() - RING, widget.y() - RING, widget.w() + 2 * RING, widget.h() + 2 * RING);
}

}  // namespace pellmora_chrome::paint

namespace pellmora_chrome::shape {

void Well::fill(int x, int y, int d, Fl_Color colour) const {
  if (kind == Kind::RoundedSquare) {
    paint::rounded_fill(x, y, d, d, radius, colour);
    return;
  }
  fl_color(colour);
  fl_pie(x, y, d, d, 0, 360);
}

void Well::outline(int x, int y, int d, Fl_Color colour) const {
  if (kind == Kind::RoundedSquare) {
    paint::rounded_outline(x, y, d, d, radius, colour);
    return;
  }
  fl_color(colour);
  fl_arc(x, y, d, d, 0, 360);
}

}  // namespace pellmora_chrome::shape
