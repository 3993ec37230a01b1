// What the rest of the tray needs of its notification-area icon: a glyph per
// health, the product name, notifications and the user's choices. The real
// one is the XEmbed icon in tray.hpp; tests put a recording fake in its place.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <pellmora_ipc/payload.hpp>

namespace pellmora_tray::tray {

using pellmora_ipc::payload::Health;

// What the user chose; the numbers are the menu items' ids.
enum class TrayCommand : std::uint8_t { Quit = 1, OpenSettings = 2 };

class Icon {
 public:
  virtual ~Icon() = default;
  virtual void set_health(Health health) = 0;
  virtual void set_brand(std::string_view product_name) = 0;
  // The tooltip: the product name, possibly with a note on an old reading.
  virtual void set_tooltip(std::string_view text) = 0;
  virtual void balloon(std::string_view title, std::string_view text, bool critical) = 0;
  // At most one command per call.
  virtual std::vector<TrayCommand> poll() = 0;
};

}  // namespace pellmora_tray::tray
