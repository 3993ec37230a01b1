// Keeping the log readable when a source repeats itself or quotes what came
// from outside: folding repeats of one line, and bounding outside values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "log.hpp"
#include "thread_safety.hpp"

namespace pellmora::log {

// The bound of a value that comes from outside the agent (a client's request,
// a cloud command's text, a name a command gave a device) in a log line.
inline constexpr std::size_t OUTSIDE_VALUE_BYTES = 256;
// `value` cut to OUTSIDE_VALUE_BYTES at a character boundary, the cut marked
// with "..." inside the bound.
std::string outside(std::string_view value);

// Folds repeats of one kind of line from one source (the key): the first is
// written, then at most one line per `every`, carrying how many were left out
// since the line before. Keys past `max_keys` share one fold, so a source
// that makes up keys still cannot flood. Safe from any thread.
class Fold {
 public:
  explicit Fold(pellmora::Clock clock = {}, std::chrono::steady_clock::duration every = std::chrono::minutes(1),
                std::size_t max_keys = 256);

  // Writes the line unless it is folded; a written line gets the field
  // `left_out` when lines of its key were left out before it. True when written.
  bool emit(std::string_view key, Level level, std::string_view target, std::string_view message,
            std::initializer_list<Field> fields = {}, Origin origin = Origin::Own);
  // Nothing: leave this line out. Otherwise the number of lines of `key`
  // left out since the last one written.
  std::optional<std::uint64_t> pass(std::string_view key);
  // Forgets `key` (its source is gone or well again) and returns how many of
  // its lines were left out and not yet told.
  std::uint64_t forget(std::string_view key);

 private:
  struct Seen {
    pellmora::Clock::SteadyTime written;
    std::uint64_t left_out = 0;
  };
  pellmora::Clock clock_;
  const std::chrono::steady_clock::duration every_;
  const std::size_t max_keys_;
  pellmora::Mutex mu_;
  std::map<std::string, Seen, std::less<>> seen_ PELLMORA_GUARDED_BY(mu_);
};

}  // namespace pellmora::log
