#include <pellmora/log_fold.hpp>

#include <vector>

namespace pellmora::log {

std::string outside(std::string_view value) {
  if (value.size() <= OUTSIDE_VALUE_BYTES) return std::string(value);
  constexpr std::string_view MARK = "...";
  std::size_t keep = OUTSIDE_VALUE_BYTES - MARK.size();
  // Never split a UTF-8 sequence: step back over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) --keep;
  std::string out(value.substr(0, keep));
  out += MARK;
  return out;
}

Fold::Fold(pellmora::Clock clock, std::chrono::steady_clock::duration every, std::size_t max_keys)
    : clock_(std::move(clock)), every_(every), max_keys_(max_keys < 1 ? 1 : max_keys) {}

std::optional<std::uint64_t> Fold::pass(std::string_view key) {
  const auto now = clock_.steady();
  pellmora::MutexLock lock(mu_);
  auto it = seen_.find(key);
  if (it == seen_.end()) {
    if (seen_.size() >= max_keys_) {
      // A key whose last line is older than the period has nothing left to
      // fold against, unless lines were left out since.
      std::erase_if(seen_, [&](const auto& e) { return e.second.left_out == 0 && now - e.second.written >= every_; });
    }
    if (seen_.size() >= max_keys_) key = {};  // the one fold of every key past the bound
    it = seen_.find(key);
    if (it == seen_.end()) {
      seen_.emplace(std::string(key), Seen{now, 0});
      return 0;
    }
  }
  Seen& seen = it->second;
  if (now - seen.written < every_) {
    ++seen.left_out;
    return std::nullopt;
  }
  const std::uint64_t left_out = seen.left_out;
  seen = Seen{now, 0};
  return left_out;
}

bool Fold::emit(std::string_view key, Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields, Origin origin) {
  auto sink = current_sink();
  if (!sink->enabled(level, target)) return false;
  const auto passed = pass(key);
  if (!passed) return false;
  std::vector<Field> list(fields);
  if (*passed > 0) list.emplace_back("left_out", static_cast<unsigned long long>(*passed));
  sink->write(Event{level, target, message, list, origin});
  return true;
}

std::uint64_t Fold::forget(std::string_view key) {
  pellmora::MutexLock lock(mu_);
  const auto it = seen_.find(key);
  if (it == seen_.end()) return 0;
  const std::uint64_t left_out = it->second.left_out;
  seen_.erase(it);
  return left_out;
}

}  // namespace pellmora::log
