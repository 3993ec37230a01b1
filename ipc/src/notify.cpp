#include <pellmora_ipc/notify.hpp>

#include <limits>

namespace pellmora_ipc::notify {

std::int64_t saturating_difference(std::int64_t now, std::int64_t then) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(now, then, &out)) return out;
  return now < then ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

bool Coalescer::should_notify(std::string_view key, std::uint8_t kind, std::int64_t now) {
  auto pair = std::make_pair(std::string(key), kind);
  const auto found = last_.find(pair);
  if (found != last_.end()) {
    const std::int64_t since = saturating_difference(now, found->second);
    if (since >= 0 && since < WINDOW_S) return false;
    found->second = now;
    return true;
  }
  last_.emplace(std::move(pair), now);
  return true;
}

}  // namespace pellmora_ipc::notify
