// The log facade every component calls.
//
// An event has a level, a target (the module path, such as
// "pellmora_ipc::client"), a short fixed message and named fields. Components
// never format a sentence into the message: values go into fields, so the
// back end decides how they are shown. The back end is installed once per
// process; until then events go to standard error at INFO and above.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "thread_safety.hpp"

namespace pellmora::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE" … "ERROR"

struct Field {
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  Field(std::string_view n, int v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, long long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned long long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, double v);

  std::string_view name;
  std::string value;
};

// Who can make an event happen. A back end that keeps room for what a reader
// must find (warnings, a countdown's lines) gives none of it to lines that a
// peer outside the agent's trust (an unprivileged local client) can repeat at
// will, whatever their level.
enum class Origin : std::uint8_t { Own, Peer };

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>& fields;
  Origin origin = Origin::Own;
};

// A back end. `enabled` is asked before an event is built, so it must be cheap.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
  virtual void flush() {}
};

// Replaces the process's back end; nullptr restores the default stderr sink.
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {},
          Origin origin = Origin::Own);

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Trace, target)) emit(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Debug, target)) emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Info, target)) emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Warn, target)) emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Error, target)) emit(Level::Error, target, message, fields);
}

// One line of plain text for an event: "LEVEL target: message name=value ...".
// Values holding spaces or quotes are quoted.
std::string format_plain(const Event& event);

// Keeps events in memory; for tests that check what was logged.
class MemorySink final : public Sink {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    Origin origin = Origin::Own;
    std::string field(std::string_view name) const;  // empty when absent
  };
  explicit MemorySink(Level min = Level::Trace) : min_(min) {}
  bool enabled(Level level, std::string_view) const override { return level >= min_; }
  void write(const Event& event) override;
  std::vector<Record> records() const;
  // How many records have this message (and, when given, this level).
  std::size_t count(std::string_view message) const;

 private:
  Level min_;
  mutable pellmora::Mutex mu_;
  std::vector<Record> records_ PELLMORA_GUARDED_BY(mu_);
};

// Installs a sink for the lifetime of the guard and restores the previous one.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
};

}  // namespace pellmora::log
