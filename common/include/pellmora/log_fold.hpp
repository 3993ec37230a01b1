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
#include <utility>
#include <vector>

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
// since the line before. When the period of a key ends with lines left out,
// the last of them is written with the count (`left_out`) even if its source
// has gone quiet: by the fold's next line of any key, or by flush_due_folds,
// which the agent calls on a short clock. Keys past `max_keys` share one
// fold, so a source that makes up keys still cannot flood. Safe from any
// thread.
class Fold {
 public:
  explicit Fold(pellmora::Clock clock = {}, std::chrono::steady_clock::duration every = std::chrono::minutes(1),
                std::size_t max_keys = 256);
  ~Fold();
  Fold(const Fold&) = delete;
  Fold& operator=(const Fold&) = delete;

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
  // Writes the count of every key whose period has ended with lines left out.
  void flush_due();

 private:
  // The last line left out, kept to be written with the count.
  struct Held {
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    Origin origin = Origin::Own;
  };
  struct Seen {
    pellmora::Clock::SteadyTime written;
    std::uint64_t left_out = 0;
    std::optional<Held> held;
  };
  std::optional<std::uint64_t> pass_locked(std::string_view key, pellmora::Clock::SteadyTime now)
      PELLMORA_REQUIRES(mu_);
  // Takes the lines due at `now` out of the fold, to be written without the lock.
  std::vector<Held> take_due(pellmora::Clock::SteadyTime now) PELLMORA_REQUIRES(mu_);

  pellmora::Clock clock_;
  const std::chrono::steady_clock::duration every_;
  const std::size_t max_keys_;
  pellmora::Mutex mu_;
  std::map<std::string, Seen, std::less<>> seen_ PELLMORA_GUARDED_BY(mu_);
  // The earliest end of a period with lines left out; none: nothing held.
  std::optional<pellmora::Clock::SteadyTime> next_due_ PELLMORA_GUARDED_BY(mu_);
};

// Writes the held counts of every fold of the process whose period has ended
// (Fold::flush_due). The agent calls it every FOLD_FLUSH_EVERY on its loop, so a
// count is written at most that long after its minute ends.
void flush_due_folds();
inline constexpr std::chrono::seconds FOLD_FLUSH_EVERY{5};

}  // namespace pellmora::log
