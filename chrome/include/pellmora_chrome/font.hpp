// The user-interface font: one family chosen from the system's fonts and put
// into FLTK's slots 0 (regular) and 1 (bold), so that every widget given those
// slots draws with it.
#pragma once

#include <FL/Enumerations.H>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pellmora_chrome::font {

// The (regular, bold) pair every window and the countdown take.
struct Fonts {
  Fl_Font regular = FL_HELVETICA;
  Fl_Font bold = FL_HELVETICA_BOLD;

  bool operator==(const Fonts&) const = default;
};

// Indexes into the font-name list: the regular face and, when there is one,
// the bold face of the chosen family.
struct Choice {
  std::size_t regular = 0;
  std::optional<std::size_t> bold;

  bool operator==(const Choice&) const = default;
};

// The families tried, in order.
inline constexpr const char* FAMILIES[] = {"Segoe UI", "Tahoma", "Cantarell", "DejaVu Sans", "Liberation Sans"};

// Picks the first family whose regular face (" " + family) is in `names`; a
// bold face alone ("B" + family) does not select a family.
std::optional<Choice> pick(const std::vector<std::string>& names);

// Enumerates the system's fonts, installs the chosen family into slots 0 and 1
// and returns the pair to use. Called once, before the first window.
Fonts resolve();

}  // namespace pellmora_chrome::font
