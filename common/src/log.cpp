/*
 * Routes log events to one process-wide sink guarded by sink_mutex. enabled and emit take a copy
 * of the shared_ptr under the lock and call the sink outside it, so a sink replaced mid-call lives
 * until that call ends. The default sink writes lines from format_plain to stderr, quoting and
 * escaping field values that hold spaces, quotes, equals signs or control bytes. MemorySink keeps
 * copies of events for inspection, and ScopedSink puts in a sink for its lifetime and then
 * restores the previous one.
 */
#include <pellmora/log.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace pellmora::log {

namespace {

class StderrSink final : public Sink {
 public:
  // Levels below Info are not written, and the target plays no part.
  bool enabled(Level level, std::string_view) const override { return level >= Level::Info; }
  void write(const Event& event) override {
    // The line is built before the lock, so only the write is serialized, and each line goes out
    // in one fwrite.
    std::string line = format_plain(event);
    line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::mutex mu_;
};

pellmora::Mutex& sink_mutex() {
  static pellmora::Mutex mu;
  return mu;
}

// Created on first use holding a stderr sink; callers must hold sink_mutex.
std::shared_ptr<Sink>& sink_slot() PELLMORA_REQUIRES(sink_mutex()) {
  static std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  return sink;
}

// An empty value is quoted so it never shows as a bare `name=`. Bytes above 0x7f need no quotes.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view v) {
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // 0x01 becomes \x01.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

Field::Field(std::string_view n, double v) : name(n), value(fmt::format("{}", v)) {}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

void set_sink(std::shared_ptr<Sink> sink) {
  // A null sink puts back the default stderr sink, so the slot never holds null and callers of
  // current_sink need no check.
  if (!sink) sink = std::make_shared<StderrSink>();
  pellmora::MutexLock lock(sink_mutex());
  sink_slot() = std::move(sink);
}

std::shared_ptr<Sink> current_sink() {
  pellmora::MutexLock lock(sink_mutex());
  return sink_slot();
}

bool enabled(Level level, std::string_view target) { return current_sink()->enabled(level, target); }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
          Origin origin) {
  auto sink = current_sink();
  // The fields are copied into a vector for the Event.
  std::vector<Field> list(fields);
  sink->write(Event{level, target, message, list, origin});
}

std::string format_plain(const Event& event) {
  std::string out;
  out.reserve(64 + event.message.size());
  out += level_name(event.level);
  out += ' ';
  out += event.target;
  out += ": ";
  out += event.message;
  for (const auto& f : event.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    if (needs_quotes(f.value)) {
      append_quoted(out, f.value);
    } else {
      out += f.value;
    }
  }
  return out;
}

// Gives the first field with that name, or an empty string when none has it, so an absent field
// and an empty one look the same.
std::string MemorySink::Record::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return {};
}

void MemorySink::write(const Event& event) {
  // The event's target and message are copied into strings so the record outlives the call.
  Record r{event.level, std::string(event.target), std::string(event.message), {}, event.origin};
  for (const auto& f : event.fields) r.fields.emplace_back(std::string(f.name), f.value);
  pellmora::MutexLock lock(mu_);
  records_.push_back(std::move(r));
}

std::vector<MemorySink::Record> MemorySink::records() const {
  pellmora::MutexLock lock(mu_);
  return records_;
}

std::size_t MemorySink::count(std::string_view message) const {
  pellmora::MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& r : records_) n += (r.message == message);
  return n;
}

// The previous sink is captured before the swap and restored by the destructor, so nested scopes
// must end in reverse order.
ScopedSink::ScopedSink(std::shared_ptr<Sink> sink) : previous_(current_sink()) { set_sink(std::move(sink)); }
ScopedSink::~ScopedSink() { set_sink(std::move(previous_)); }

}  // namespace pellmora::log
