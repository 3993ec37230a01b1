// The one clock every part of the programs reads, with its two scales kept
// apart:
// - wall(), unix_seconds(): the time of day, for stamps, the cloud's
//   deadlines, the day of a log file; it jumps when the machine's time is set;
// - steady(): only ever moves forward at an even pace, for lifetimes and ages
//   measured within the process (a token's expiry, a cache's age).
// A default Clock reads the system. Tests hand out the clock of a
// `pellmora::testing::FakeClock`, which stands still until the test moves it.
// A Clock is a small value: copies read the same source.
// Wall times become text in one way, below.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace pellmora {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Where a clock that is not the system's reads its time; read from any thread.
  class Source {
   public:
    virtual ~Source() = default;
    virtual WallTime wall() const = 0;
    virtual SteadyTime steady() const = 0;
  };

  // The system's clocks.
  Clock() = default;
  explicit Clock(std::shared_ptr<const Source> source) : source_(std::move(source)) {}

  WallTime wall() const { return source_ ? source_->wall() : std::chrono::system_clock::now(); }
  // The wall time in whole seconds since the Unix epoch, rounded down.
  std::int64_t unix_seconds() const {
    return std::chrono::floor<std::chrono::seconds>(wall().time_since_epoch()).count();
  }
  // The same in whole milliseconds.
  std::int64_t unix_millis() const {
    return std::chrono::floor<std::chrono::milliseconds>(wall().time_since_epoch()).count();
  }
  SteadyTime steady() const { return source_ ? source_->steady() : std::chrono::steady_clock::now(); }

 private:
  std::shared_ptr<const Source> source_;  // none: the system's clocks
};

// "2024-05-01T12:00:00Z": whole seconds since the Unix epoch as UTC text (RFC
// 3339). A time the C library cannot break down into a date (a year beyond
// its range) is written as the plain decimal number of seconds instead.
std::string utc_text(std::int64_t unix_seconds);

// "2024-05-01T12:00:00.123456Z": a wall time to the microsecond, rounded
// down, as UTC text, for log lines. Every wall time a Clock holds has a date;
// were one without, it would be written as its decimal seconds with the same
// six-digit fraction.
std::string utc_text_micros(Clock::WallTime time);

}  // namespace pellmora
