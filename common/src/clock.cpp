#include <pellmora/clock.hpp>

#include <ctime>

#include <fmt/format.h>

namespace pellmora {

namespace {

// False when the year does not fit the C library's broken-down time.
bool break_down(std::int64_t unix_seconds, std::tm& tm) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  return ::gmtime_r(&t, &tm) != nullptr;
}

}  // namespace

std::string utc_text(std::int64_t unix_seconds) {
  std::tm tm{};
  char text[64] = "";
  if (!break_down(unix_seconds, tm) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
    return std::to_string(unix_seconds);
  }
  return text;
}

std::string utc_text_micros(Clock::WallTime time) {
  const auto since = time.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
  std::tm tm{};
  if (!break_down(secs.count(), tm)) return fmt::format("{}.{:06}", secs.count(), micros);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900L, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace pellmora
