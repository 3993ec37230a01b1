// The frameless branded window every window of the desktop programs is built
// on: its own title bar with the accent dot, the product title, an optional
// close button and drag handling; and the card frame the settings pages use.
#pragma once

#include <FL/Enumerations.H>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "font.hpp"
#include "paint.hpp"
#include "text.hpp"
#include <pellmora_ipc/payload.hpp>

class Fl_Double_Window;
class Fl_Widget;

namespace pellmora_chrome::window {

using MaybeStatus = std::optional<pellmora_ipc::payload::ServiceStatus>;

struct ChromeSpec {
  std::string title;
  MaybeStatus brand;
  std::int32_t width = 0;
  bool closable = false;
};

// The title bar's title and accent, shared by the window and the bar's drawing.
class BarBrand {
 public:
  BarBrand(std::string title, const MaybeStatus& status);
  // True when the title or the accent changed.
  bool set(std::string title, const MaybeStatus& status);
  std::pair<std::string, Fl_Color> read() const { return {title_, accent_}; }

 private:
  std::string title_;
  Fl_Color accent_;
};

// Where the bar's parts go for a regular font of line height lh (at size 12).
struct BarLayout {
  int bar_height = 0;
  int dot = 0;         // diameter of the accent dot
  Rect dot_rect;       // within the bar
  Rect close_rect;     // within the window
  int cross_half = 0;  // half-size of the close cross
};
BarLayout bar_layout(int line_height, int width);

inline constexpr int OPEN_X = 120;
inline constexpr int OPEN_Y = 120;
inline constexpr int TITLE_SIZE = 12;

// Where a window that wants w x h opens in `area` (the work area): OPEN_X,
// OPEN_Y from the area's corner, moved back towards that corner as far as it
// must to end inside the area, and no wider or taller than the area.
Rect opening_rect(Rect area, int w, int h);

class Chrome {
 public:
  // Creates the hidden window with its border, bar and close button and leaves
  // it as FLTK's current group for the caller's widgets.
  static Chrome open(const ChromeSpec& spec, const font::Fonts& fonts, int content_height);

  Chrome(Chrome&&) noexcept;
  Chrome& operator=(Chrome&&) noexcept;
  ~Chrome();

  void end();
  // Shown without a taskbar button (dialogs).
  void show();
  // Shown with a taskbar button (the settings main window).
  void show_in_taskbar();
  // Shown above every other window, without a taskbar button (the countdown).
  void show_on_top();
  void set_height(int total_height);
  void set_brand(std::string title, const MaybeStatus& status);
  bool is_open() const;

  // Set when the user releases the close button or the window manager asks a
  // closable window to close; never reset.
  std::shared_ptr<bool> closed;
  int bar_height = 0;
  std::unique_ptr<Fl_Double_Window> window;

 private:
  Chrome() = default;
  Fl_Widget* background_ = nullptr;
  Fl_Widget* bar_ = nullptr;
  Fl_Widget* close_ = nullptr;  // none on a window without a close button
  std::shared_ptr<BarBrand> brand_;
};

// A card: a rounded box of radius 18 in panel, outlined with hair.
Fl_Widget* card(Rect rect, paint::Surface surface);

}  // namespace pellmora_chrome::window
