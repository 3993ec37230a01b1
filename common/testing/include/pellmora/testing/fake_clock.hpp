// The fake of pellmora::Clock: both of its scales stand still until the test
// sets or advances them. The clocks it hands out read it from any thread, so
// a test may move the time while the code under test runs on another one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <pellmora/clock.hpp>

namespace pellmora::testing {

class FakeClock {
 public:
  // The wall time starts at `unix_seconds`, the steady time a day after its
  // clock's epoch.
  explicit FakeClock(std::int64_t unix_seconds = 0) : now_(std::make_shared<Now>()) { set(unix_seconds); }

  Clock clock() const { return Clock(now_); }

  // Sets the wall time; the steady time moves by as much when it moves forward.
  void set(std::int64_t unix_seconds) { set(Clock::WallTime(std::chrono::seconds(unix_seconds))); }
  void set(Clock::WallTime wall) {
    const std::int64_t next = ns(wall.time_since_epoch());
    const std::int64_t was = now_->wall_ns.exchange(next);
    if (next > was) now_->steady_ns += next - was;
  }
  // Moves both scales forward by `d`.
  void advance(std::chrono::nanoseconds d) {
    now_->wall_ns += d.count();
    now_->steady_ns += d.count();
  }
  // Sets the wall time by `d`, back or forward, as NTP or a resumed machine
  // does; the steady time stays where it is.
  void step_wall(std::chrono::nanoseconds d) { now_->wall_ns += d.count(); }

  Clock::WallTime wall() const { return now_->wall(); }
  std::int64_t unix_seconds() const { return clock().unix_seconds(); }
  Clock::SteadyTime steady() const { return now_->steady(); }

 private:
  static std::int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

  struct Now final : Clock::Source {
    std::atomic<std::int64_t> wall_ns{0};
    std::atomic<std::int64_t> steady_ns{ns(std::chrono::hours(24))};
    Clock::WallTime wall() const override {
      return Clock::WallTime(
          std::chrono::duration_cast<Clock::WallTime::duration>(std::chrono::nanoseconds(wall_ns.load())));
    }
    Clock::SteadyTime steady() const override {
      return Clock::SteadyTime(
          std::chrono::duration_cast<Clock::SteadyTime::duration>(std::chrono::nanoseconds(steady_ns.load())));
    }
  };
  std::shared_ptr<Now> now_;
};

}  // namespace pellmora::testing
