#include <pellmora_chrome/scrollbar.hpp>

#include <FL/Fl.H>
#include <FL/Fl_Widget.H>

#include <algorithm>
#include <limits>

namespace pellmora_chrome::scrollbar {

namespace {

using i64 = std::int64_t;

std::int32_t narrow(i64 v) { return static_cast<std::int32_t>(v); }

class Bar final : public Fl_Widget {
 public:
  Bar(Rect r, paint::Surface surface, std::shared_ptr<Track> track)
      : Fl_Widget(r.x, r.y, r.w, r.h), surface_(surface), track_(std::move(track)) {}

  void set_handler(std::function<void(std::int32_t)> handler) { handler_ = std::move(handler); }

  void draw() override {
    const auto t = thumb(h(), *track_);
    if (!t) return;  // nothing to scroll: invisible
    const auto& p = paint::palette(surface_);
    paint::rounded_fill(x(), y(), w(), h(), w() / 2, p.panel);
    paint::rounded_fill(x(), y() + t->position, w(), t->length, w() / 2,
                        hover_ || drag_.active ? p.hair_strong : p.panel_hover);
  }

  int handle(int event) override {
    switch (event) {
      case FL_PUSH: press(Fl::event_y() - y()); return 1;
      case FL_RELEASE:
        drag_.active = false;
        redraw();
        return 1;
      case FL_ENTER:
      case FL_LEAVE:
        hover_ = event == FL_ENTER;
        redraw();
        return 1;
      case FL_DRAG:
        if (drag_.active) {
          const auto wanted = Fl::event_y() - (y() + drag_.grab);
          move_to(thumb(h(), *track_) ? offset_for(h(), *track_, wanted) : 0, true);
        }
        return 1;
      case FL_MOUSEWHEEL:
        if (Fl::event_dy() != 0) {
          const i64 step = wheel_step(*track_);
          move_to(
              narrow(std::clamp<i64>(track_->offset + (Fl::event_dy() < 0 ? -step : step), 0, track_->max_offset())),
              true);
        }
        return 1;
      default: return 0;
    }
  }

 private:
  void press(std::int32_t ey) {
    const auto t = thumb(h(), *track_);
    if (!t) return;
    if (ey >= t->position && ey < t->position + t->length) {
      drag_ = DragState{true, ey - t->position};
      redraw();
      return;
    }
    const i64 step = page_step(*track_);
    const i64 wanted = track_->offset + (ey >= t->position + t->length ? step : -step);
    move_to(narrow(std::clamp<i64>(wanted, 0, track_->max_offset())), true);
  }

  // Stores the offset, redraws when it moved, and tells the handler (also when
  // it did not move) unless the handler itself is the one scrolling.
  void move_to(std::int32_t offset, bool tell) {
    if (offset != track_->offset) {
      track_->offset = offset;
      redraw();
    }
    if (!tell || in_handler_ || !handler_) return;
    in_handler_ = true;
    auto handler = handler_;
    handler(offset);
    in_handler_ = false;
  }

  paint::Surface surface_;
  std::shared_ptr<Track> track_;
  std::function<void(std::int32_t)> handler_;
  DragState drag_;
  bool hover_ = false;
  bool in_handler_ = false;
};

}  // namespace

std::int32_t Track::max_offset() const {
  return narrow(std::clamp<i64>(i64{total} - visible, 0, std::numeric_limits<std::int32_t>::max()));
}

std::optional<Thumb> thumb(std::int32_t track_length, const Track& track) {
  const i64 L = track_length;
  const i64 total = track.total;
  const i64 max_off = track.max_offset();
  if (L <= 0 || total <= 0 || max_off <= 0) return std::nullopt;
  const i64 length = std::clamp<i64>(L * track.visible / total, std::min<i64>(L, MIN_THUMB), L);
  const i64 room = L - length;
  const i64 offset = std::clamp<i64>(track.offset, 0, max_off);
  const i64 position = std::clamp<i64>((room * offset + max_off / 2) / max_off, 0, room);
  return Thumb{narrow(position), narrow(length)};
}

std::int32_t offset_for(std::int32_t track_length, const Track& track, std::int32_t position) {
  const auto t = thumb(track_length, track);
  if (!t) return 0;
  const i64 room = i64{track_length} - t->length;
  if (room == 0) return 0;
  const i64 max_off = track.max_offset();
  const i64 pos = std::clamp<i64>(position, 0, room);
  return narrow(std::clamp<i64>((max_off * pos + room / 2) / room, 0, max_off));
}

std::int32_t page_step(const Track& track) {
  const i64 step = i64{track.visible} - 24;
  return step >= 2 ? narrow(step) : 1;
}

std::int32_t wheel_step(const Track& track) { return std::max<std::int32_t>(track.visible / 6, 24); }

void ScrollBar::set_track(Track track) {
  track.offset = std::clamp(track.offset, 0, track.max_offset());
  if (track == *cell) return;
  *cell = track;
  widget->redraw();
}

void ScrollBar::redraw() { widget->redraw(); }

void ScrollBar::on_scroll(std::function<void(std::int32_t)> handler) {
  static_cast<Bar*>(widget)->set_handler(std::move(handler));
}

ScrollBar scrollbar(Rect rect, paint::Surface surface) {
  auto track = std::make_shared<Track>();
  auto* widget = new Bar(rect, surface, track);
  return ScrollBar{std::move(track), widget};
}

}  // namespace pellmora_chrome::scrollbar
