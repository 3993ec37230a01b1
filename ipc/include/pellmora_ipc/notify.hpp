// Keeps a flickering UPS from raising the same desktop notification again and
// again: at most one notification per UPS and kind of event within a minute.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace pellmora_ipc::notify {

inline constexpr std::int64_t WINDOW_S = 60;

class Coalescer {
 public:
  // Whether a notification for (key, kind) at `now` (Unix seconds) shall be
  // shown; a yes is remembered and starts a new window, a no changes nothing.
  // Only an earlier notification between 0 and 59 seconds before `now` holds
  // one back: a clock that stepped back never silences a UPS for hours.
  bool should_notify(std::string_view key, std::uint8_t kind, std::int64_t now);

 private:
  std::map<std::pair<std::string, std::uint8_t>, std::int64_t, std::less<>> last_;
};

// now - then, clamped to the int64 range instead of wrapping.
std::int64_t saturating_difference(std::int64_t now, std::int64_t then);

}  // namespace pellmora_ipc::notify
