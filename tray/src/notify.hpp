// The notification texts of power events, and how an alert reaches the desktop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "icon.hpp"

namespace pellmora_tray::state {

// One notification to show.
struct Alert {
  std::string title;
  std::string text;
  bool critical = false;
  bool operator==(const Alert&) const = default;
};

}  // namespace pellmora_tray::state

namespace pellmora_tray::notify {

using state::Alert;

// The alert for a power event of the UPS called `label`; nothing for event
// types the tray does not announce.
std::optional<Alert> message_for(std::uint8_t event_type, std::string_view label);

class Desktop {
 public:
  // Shows the alert through the icon; without one it can only be logged.
  void raise(tray::Icon* icon, const Alert& alert) const;
};

// Valid UTF-8 text cut to at most `units` UTF-16 code units, never inside a
// character (the limits of the notification texts are counted that way).
// Invalid sequences are replaced by U+FFFD first.
std::string cut_utf16(std::string_view text, std::size_t units);
// An outside text (product name, UPS label) as an FLTK menu label: '&' would
// mark a shortcut and '@' start a symbol.
std::string menu_label(std::string_view text);

// The icon's tooltip: the product name, and the age of a reading older than
// three sampling intervals ("UPS \u2014 last reading 1 min ago").
// Without a connection to the agent it says that instead ("UPS \u2014 the UPS
// service is not answering").
std::string tooltip_text(std::string_view product_name, std::optional<std::int64_t> stale_age, bool connected = true);

// What every desktop notification carries: the application's name and its
// icon's name in the icon theme.
inline constexpr std::string_view APP_NAME = "Pellmora";
inline constexpr std::string_view APP_ICON = "pellmora";
// Text for a notification body on a server that takes markup.
std::string markup_escaped(std::string_view text);

}  // namespace pellmora_tray::notify
