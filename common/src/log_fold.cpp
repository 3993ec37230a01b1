#include <pellmora/log_fold.hpp>

#include <memory>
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

namespace {

// Every fold alive in the process, for flush_due_folds.
struct Folds {
  pellmora::Mutex mu;
  std::vector<Fold*> live PELLMORA_GUARDED_BY(mu);
};

// Never destroyed: a fold may be a member of something a thread still holds
// after main has returned (a detached reader thread ending late), and its
// destructor must find the list then too.
Folds& folds() {
  static Folds* const ALL = new Folds;
  return *ALL;
}

void write_held(const std::shared_ptr<Sink>& sink, const std::vector<std::pair<std::string, std::string>>& fields,
                Level level, std::string_view target, std::string_view message, Origin origin) {
  std::vector<Field> list;
  list.reserve(fields.size());
  for (const auto& [name, value] : fields) list.emplace_back(name, value);
  sink->write(Event{level, target, message, list, origin});
}

}  // namespace

Fold::Fold(pellmora::Clock clock, std::chrono::steady_clock::duration every, std::size_t max_keys)
    : clock_(std::move(clock)), every_(every), max_keys_(max_keys < 1 ? 1 : max_keys) {
  Folds& all = folds();
  pellmora::MutexLock lock(all.mu);
  all.live.push_back(this);
}

Fold::~Fold() {
  Folds& all = folds();
  pellmora::MutexLock lock(all.mu);
  std::erase(all.live, this);
}

std::optional<std::uint64_t> Fold::pass(std::string_view key) {
  const auto now = clock_.steady();
  pellmora::MutexLock lock(mu_);
  return pass_locked(key, now);
}

std::optional<std::uint64_t> Fold::pass_locked(std::string_view key, pellmora::Clock::SteadyTime now) {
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
      seen_.emplace(std::string(key), Seen{now, 0, std::nullopt});
      return 0;
    }
  }
  Seen& seen = it->second;
  if (now - seen.written < every_) {
    ++seen.left_out;
    return std::nullopt;
  }
  const std::uint64_t left_out = seen.left_out;
  seen = Seen{now, 0, std::nullopt};
  return left_out;
}

std::vector<Fold::Held> Fold::take_due(pellmora::Clock::SteadyTime now) {
  std::vector<Held> due;
  if (!next_due_ || now < *next_due_) return due;
  next_due_.reset();
  for (auto& [key, seen] : seen_) {
    if (!seen.held) continue;
    const auto ends = seen.written + every_;
    if (now < ends) {
      if (!next_due_ || ends < *next_due_) next_due_ = ends;
      continue;
    }
    // The line held is one of those left out: it goes with the count of the
    // others, so the lines and their counts add up to every line there was.
    Held line = std::move(*seen.held);
    if (seen.left_out > 1) line.fields.emplace_back("left_out", std::to_string(seen.left_out - 1));
    due.push_back(std::move(line));
    // A new period begins with this line, as with any line written.
    seen = Seen{now, 0, std::nullopt};
  }
  return due;
}

bool Fold::emit(std::string_view key, Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields, Origin origin) {
  auto sink = current_sink();
  if (!sink->enabled(level, target)) return false;
  const auto now = clock_.steady();
  std::optional<std::uint64_t> passed;
  std::vector<Held> due;
  {
    pellmora::MutexLock lock(mu_);
    passed = pass_locked(key, now);
    if (!passed) {
      // The latest line left out is kept to be written when the period ends.
      auto it = seen_.find(key);
      if (it == seen_.end()) it = seen_.find(std::string_view{});  // folded with the keys past the bound
      Seen& seen = it->second;
      Held held{level, std::string(target), std::string(message), {}, origin};
      held.fields.reserve(fields.size());
      for (const Field& f : fields) held.fields.emplace_back(std::string(f.name), f.value);
      seen.held = std::move(held);
      const auto ends = seen.written + every_;
      if (!next_due_ || ends < *next_due_) next_due_ = ends;
    }
    due = take_due(now);
  }
  for (const Held& h : due) write_held(sink, h.fields, h.level, h.target, h.message, h.origin);
  if (!passed) return false;
  std::vector<Field> list(fields);
  if (*passed > 0) list.emplace_back("left_out", static_cast<unsigned long long>(*passed));
  sink->write(Event{level, target, message, list, origin});
  return true;
}

void Fold::flush_due() {
  const auto now = clock_.steady();
  std::vector<Held> due;
  {
    pellmora::MutexLock lock(mu_);
    due = take_due(now);
  }
  if (due.empty()) return;
  const auto sink = current_sink();
  for (const Held& h : due) {
    if (sink->enabled(h.level, h.target)) write_held(sink, h.fields, h.level, h.target, h.message, h.origin);
  }
}

std::uint64_t Fold::forget(std::string_view key) {
  pellmora::MutexLock lock(mu_);
  const auto it = seen_.find(key);
  if (it == seen_.end()) return 0;
  const std::uint64_t left_out = it->second.left_out;
  seen_.erase(it);
  return left_out;
}

void flush_due_folds() {
  Folds& all = folds();
  // Held through the flush, so no fold is destroyed while it writes.
  pellmora::MutexLock lock(all.mu);
  for (Fold* fold : all.live) fold->flush_due();
}

}  // namespace pellmora::log
