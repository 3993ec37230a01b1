// The kit's palette, the brand-colour conversion and the rounded shapes that
// FLTK 1.3 does not have (its rounded boxes come in one fixed radius only).
#pragma once

#include <FL/Enumerations.H>

#include <cstdint>

#include <pellmora_ipc/branding.hpp>

class Fl_Widget;

namespace pellmora_chrome::paint {

// FLTK colours are 0xRRGGBB00.
inline constexpr Fl_Color rgb(std::uint32_t rrggbb) { return static_cast<Fl_Color>(rrggbb << 8); }

inline constexpr Fl_Color WINDOW_BG = rgb(0x0B0E16);
inline constexpr Fl_Color TEXT = rgb(0xE8EDF6);
inline constexpr Fl_Color TEXT_SECONDARY = rgb(0xAAB6C8);
inline constexpr Fl_Color TEXT_DISABLED = rgb(0x6B7787);  // also fine print
inline constexpr Fl_Color ALERT = rgb(0xE9624A);
inline constexpr Fl_Color WARNING = rgb(0xE3A544);

// Brand colours come as 0x00BBGGRR; FLTK wants 0xRRGGBB00: the 32-bit word
// with its bytes reversed, the unused top byte dropped first.
Fl_Color toolkit_colour(pellmora_ipc::branding::Color brand);

enum class Surface : std::uint8_t { Neutral, Tinted };

struct Palette {
  Fl_Color panel;
  Fl_Color panel_2;
  Fl_Color panel_hover;
  Fl_Color hair;
  Fl_Color hair_strong;
  Fl_Color focus_ring;
};

const Palette& palette(Surface surface);

// The radius a rounded box of w x h is drawn with: the request (a negative
// one counts as 0) limited to two fifths of each side; 5 becomes 4 and 7
// becomes 8, the radii whose quarter circles rasterise unevenly.
int corner_radius(int requested, int w, int h);

// Rounded boxes of any radius, in the given colour; the radius goes through
// corner_radius first.
void rounded_fill(int x, int y, int w, int h, int radius, Fl_Color colour);
void rounded_outline(int x, int y, int w, int h, int radius, Fl_Color colour);

// Redraws a widget whose focus ring (2 pixels outside it) may appear or go:
// the window repaints that area from its background up, so a ring that goes
// leaves nothing behind and a field's frame never covers the input on it.
void redraw_with_ring(Fl_Widget& widget);

}  // namespace pellmora_chrome::paint

namespace pellmora_chrome::shape {

// A toggle's well and mark: a rounded square or a circle of side d.
struct Well {
  enum class Kind : std::uint8_t { RoundedSquare, Circle };
  Kind kind = Kind::Circle;
  int radius = 0;  // corners of the rounded square

  static Well circle() { return {Kind::Circle, 0}; }
  static Well rounded_square(int radius) { return {Kind::RoundedSquare, radius}; }

  void fill(int x, int y, int d, Fl_Color colour) const;
  void outline(int x, int y, int d, Fl_Color colour) const;
};

}  // namespace pellmora_chrome::shape
