// The custom vertical scrollbar that drives the settings window's scroll area.
// Its arithmetic is done in 64 bits: a long page times an offset overflows 32.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "paint.hpp"
#include "text.hpp"

class Fl_Widget;

namespace pellmora_chrome::scrollbar {

inline constexpr std::int32_t MIN_THUMB = 28;

struct Track {
  std::int32_t total = 0;
  std::int32_t visible = 0;
  std::int32_t offset = 0;

  std::int32_t max_offset() const;
  bool operator==(const Track&) const = default;
};

struct Thumb {
  std::int32_t position = 0;
  std::int32_t length = 0;

  bool operator==(const Thumb&) const = default;
};

// The thumb on a track `track_length` pixels long; nothing when there is
// nothing to scroll.
std::optional<Thumb> thumb(std::int32_t track_length, const Track& track);
// The offset that puts the thumb at `position`.
std::int32_t offset_for(std::int32_t track_length, const Track& track, std::int32_t position);
// How far a press beside the thumb and one wheel step move.
std::int32_t page_step(const Track& track);
std::int32_t wheel_step(const Track& track);

struct DragState {
  bool active = false;
  std::int32_t grab = 0;
};

class ScrollBar {
 public:
  void set_track(Track track);
  Track track() const { return *cell; }
  void redraw();
  void on_scroll(std::function<void(std::int32_t)> handler);

  std::shared_ptr<Track> cell;
  Fl_Widget* widget = nullptr;
};

ScrollBar scrollbar(Rect rect, paint::Surface surface);

}  // namespace pellmora_chrome::scrollbar
