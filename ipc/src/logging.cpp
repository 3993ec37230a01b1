/*
 * Sets up the process-wide log sink. init looks for a state folder under XDG_STATE_HOME, or else
 * HOME/.local/state, and each is used only if it is absolute. It opens name.log there for
 * appending and installs a file sink that writes Info and above. Any failure along the way
 * installs a sink that drops everything instead. When rotation is allowed, a log already at
 * ROTATE_AT bytes is first renamed to name.log.old, replacing any earlier old file.
 */
#include <pellmora_ipc/logging.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <pellmora/unique_fd.hpp>

namespace pellmora_ipc::logging {

namespace fs = std::filesystem;
namespace log = pellmora::log;

namespace {

// One O_APPEND descriptor; each event is one write() under the lock, so the
// lines of several threads (and of a second instance) never interleave.
class FileSink final : public log::Sink {
 public:
  FileSink(pellmora::UniqueFd fd, pellmora::Clock clock) : fd_(std::move(fd)), clock_(std::move(clock)) {}

  bool enabled(log::Level level, std::string_view) const override { return level >= log::Level::Info; }
  void write(const log::Event& event) override {
    // The stamp comes from the injected clock's wall time, so tests can fix it, and the whole line
    // is built before the lock is taken.
    std::string line = pellmora::utc_text_micros(clock_.wall());
    line += ' ';
    line += log::format_plain(event);
    line += '\n';
    std::lock_guard lock(mu_);
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
      // An interrupted write is retried, and a short write drops the bytes already written and
      // loops for the rest.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the line, never the program
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  pellmora::UniqueFd fd_;
  pellmora::Clock clock_;
  std::mutex mu_;
};

class SilentSink final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return false; }
  void write(const log::Event&) override {}
};

std::optional<std::string> from_environment(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Only a non-empty absolute path counts, so an empty or relative value falls through to the next
// source.
bool usable_base(const std::optional<std::string>& v) { return v && !v->empty() && v->front() == '/'; }

}  // namespace

std::optional<fs::path> folder_for(std::string_view name, const Getenv& getenv) {
  if (const auto state = getenv("XDG_STATE_HOME"); usable_base(state)) return fs::path(*state) / name;
  if (const auto home = getenv("HOME"); usable_base(home)) return fs::path(*home) / ".local" / "state" / name;
  return std::nullopt;
}

std::shared_ptr<log::Sink> open_file_sink(const fs::path& folder, std::string_view name, Rotation rotation,
                                          pellmora::Clock clock) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The is_directory check also rejects a path that exists but is not a folder.
  if (ec || !fs::is_directory(folder, ec)) return nullptr;
  const fs::path file = folder / (std::string(name) + ".log");
  if (rotation == Rotation::Allowed) {
    // A missing file sets ec, which skips rotation.
    const auto size = fs::file_size(file, ec);
    if (!ec && size >= ROTATE_AT) {
      fs::rename(file, folder / (std::string(name) + ".log.old"), ec);  // a failed move: keep appending
    }
  }
  // O_NOFOLLOW refuses a symlink as the log file, and mode 0600 keeps a newly created file
  // readable only by its owner.
  pellmora::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return nullptr;
  return std::make_shared<FileSink>(std::move(fd), std::move(clock));
}

void init(std::string_view name, Rotation rotation) {
  std::shared_ptr<log::Sink> sink;
  if (const auto folder = folder_for(name, from_environment)) sink = open_file_sink(*folder, name, rotation);
  if (!sink) sink = std::make_shared<SilentSink>();
  log::set_sink(std::move(sink));
}

}  // namespace pellmora_ipc::logging
