// The notification-area icon on X11: an XEmbed system-tray client
// (_NET_SYSTEM_TRAY_S<screen>) made through Xlib on FLTK's display. It shows
// the health glyph, names the product as its window title (trays show that as
// the tooltip where they can), opens the menu on a right click and asks for
// the settings on a double click. A tray host that is not there yet, or that
// went away, is waited for: a new host announces itself with a MANAGER
// message and the icon docks again.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "icon.hpp"
#include "notifier.hpp"

class Fl_Window;

namespace pellmora_tray::tray {

struct TrayError {
  std::string message;
};

inline constexpr std::string_view WINDOW_CLASS = "UpsResidentTrayWindow";
inline constexpr std::string_view OPEN_SETTINGS = "Open settings";
inline constexpr std::string_view QUIT = "Quit";
// The class of the icon's own tooltip window.
inline constexpr std::string_view TOOLTIP_CLASS = "pellmora-tray-tooltip";
inline constexpr std::size_t TOOLTIP_UNITS = 127;
inline constexpr std::size_t TITLE_UNITS = 63;
inline constexpr std::size_t TEXT_UNITS = 255;

class Tray final : public Icon {
 public:
  // Opens FLTK's display when it is not open yet. `notifier` shows the
  // balloons.
  static std::expected<std::unique_ptr<Tray>, TrayError> create(std::string product_name,
                                                                std::shared_ptr<notify::Notifier> notifier);
  ~Tray() override;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_health(Health health) override;
  void set_brand(std::string_view product_name) override;
  void set_tooltip(std::string_view text) override;
  void balloon(std::string_view title, std::string_view text, bool critical) override;
  std::vector<TrayCommand> poll() override;

  Health health() const;
  // The icon's X window while it is docked (or waiting for the host to take
  // it); 0 while there is no host.
  unsigned long window() const;

  struct X;

 private:
  Tray(std::string product_name, std::shared_ptr<notify::Notifier> notifier);
  bool dock();
  void undock();
  void draw();
  void name_window();
  std::optional<TrayCommand> show_menu();
  void follow_hover();
  void show_tooltip();
  void hide_tooltip();
  static void tooltip_due(void* self);

  std::string tooltip_;   // the product name, which heads the menu too
  std::string tip_text_;  // what the tooltip says
  std::unique_ptr<Fl_Window> tip_;
  std::shared_ptr<notify::Notifier> notifier_;
  std::unique_ptr<X> x_;
};

}  // namespace pellmora_tray::tray
