#include "logging.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log_target.hpp"
#include "private_file.hpp"
#include <pellmora/unique_fd.hpp>

namespace pellmora_agent::logging {

namespace fs = std::filesystem;
namespace log = pellmora::log;
using std::chrono::system_clock;

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equals_folded(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A level name, or "off" (an empty threshold); nothing when unknown.
std::optional<std::optional<log::Level>> parse_threshold(std::string_view text) {
  if (equals_folded(text, "off")) return std::optional<log::Level>{};
  constexpr std::pair<std::string_view, log::Level> NAMES[] = {
      {"trace", log::Level::Trace}, {"debug", log::Level::Debug}, {"info", log::Level::Info},
      {"warn", log::Level::Warn},   {"error", log::Level::Error},
  };
  for (const auto& [name, level] : NAMES) {
    if (equals_folded(text, name)) return std::optional<log::Level>{level};
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// A target covers itself and the module paths below it.
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

// The UTC date of `t`, for the day of a log file.
std::tm utc_date(system_clock::time_point t) {
  const std::time_t tt =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return tm;
}

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::Trace: return "\x1b[35m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Error: return "\x1b[31m";
  }
  return "";
}

bool default_is_terminal(int fd) { return ::isatty(fd) == 1; }

void write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void install(Filter filter, std::shared_ptr<DailyFileWriter> file, std::optional<AgentSink::Stderr> err,
             const Options& options) {
  log::set_sink(std::make_shared<AgentSink>(std::move(filter), std::move(file), err, options.clock));
}

bool terminal(const Options& options) {
  return options.is_terminal ? options.is_terminal(options.stderr_fd) : default_is_terminal(options.stderr_fd);
}

int journal_priority(log::Level level) {
  switch (level) {
    case log::Level::Error: return 3;
    case log::Level::Warn: return 4;
    case log::Level::Info: return 6;
    case log::Level::Debug:
    case log::Level::Trace: return 7;
  }
  return 6;
}

// The date of a daily file's name ("pellmora-agent.log.2026-08-08"), or
// nothing for a name of another form.
std::optional<std::chrono::sys_days> file_date(std::string_view name) {
  const std::string prefix = std::string(FILE_PREFIX) + ".";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view date = name.substr(prefix.size());
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (date[i] < '0' || date[i] > '9') return std::nullopt;
  }
  const auto number = [&date](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (date[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year(number(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

bool colours(const Options& options) {
  return terminal(options) && ansi_supported(options.env, options.stderr_fd,
                                             options.is_terminal ? options.is_terminal : default_is_terminal);
}

}  // namespace

// ---- Filter ----------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view directive) {
  Filter f;
  bool any = false;
  while (true) {
    const std::size_t comma = directive.find(',');
    const std::string_view item = trim_ascii(directive.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto threshold = parse_threshold(item);
        if (!threshold) return std::nullopt;
        f.default_ = *threshold;
      } else {
        const std::string_view target = trim_ascii(item.substr(0, eq));
        auto threshold = parse_threshold(trim_ascii(item.substr(eq + 1)));
        if (!valid_target(target) || !threshold) return std::nullopt;
        f.targets_.emplace_back(std::string(target), *threshold);
      }
    }
    if (comma == std::string_view::npos) break;
    directive.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Longest first, so the first match is the most specific; a later item for
  // the same target wins over an earlier one (stable sort keeps their order,
  // so search from the back within equal lengths).
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

bool Filter::enabled(log::Level level, std::string_view target) const {
  const std::pair<std::string, Threshold>* best = nullptr;
  for (const auto& entry : targets_) {
    if (best && entry.first.size() < best->first.size()) break;
    if (covers(entry.first, target)) best = &entry;  // the last of equal length wins
  }
  const Threshold threshold = best ? best->second : default_.value_or(Threshold{});
  return threshold.has_value() && level >= *threshold;
}

Filter choose_filter(std::string_view directive, const config::EnvLookup& env) {
  if (auto from_env = env(FILTER_VARIABLE)) {
    if (auto f = Filter::parse(*from_env)) return *f;
  }
  if (auto f = Filter::parse(directive)) return *f;
  return *Filter::parse("info");
}

// ---- Formatting ----------------------------------------------------------------

std::string file_name_for(system_clock::time_point t) {
  const std::tm tm = utc_date(t);
  return fmt::format("{}.{:04}-{:02}-{:02}", FILE_PREFIX, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string format_line(const log::Event& event, system_clock::time_point t, bool colour) {
  // format_plain gives "LEVEL target: message fields"; the level is padded
  // (and coloured) so that the columns line up.
  const std::string plain = log::format_plain(event);
  const std::string_view level = log::level_name(event.level);
  const std::string_view rest = std::string_view(plain).substr(level.size());
  std::string out;
  out.reserve(plain.size() + 48);
  if (colour) out += "\x1b[2m";
  out += pellmora::utc_text_micros(t);
  if (colour) out += "\x1b[0m";
  out += ' ';
  if (colour) out += level_colour(event.level);
  out.append(5 - level.size(), ' ');
  out += level;
  if (colour) out += "\x1b[0m";
  out += rest;
  return out;
}

std::string format_journal_line(const log::Event& event) {
  std::string out = fmt::format("<{}>", journal_priority(event.level));
  std::string plain = log::format_plain(event);
  for (char& c : plain) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  out += plain;
  return out;
}

bool journal_stream(const config::EnvLookup& env, int fd) {
  const auto named = env("JOURNAL_STREAM");
  if (!named || named->empty()) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  return *named ==
         fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

bool ansi_supported() { return ansi_supported(config::process_env(), 2, default_is_terminal); }

bool ansi_supported(const config::EnvLookup& env, int fd, const std::function<bool(int)>& is_terminal) {
  if (auto no_color = env("NO_COLOR"); no_color && !no_color->empty()) return false;
  if (auto term = env("TERM"); term && *term == "dumb") return false;
  return is_terminal(fd);
}

// ---- Daily file writer ----------------------------------------------------------

DailyFileWriter::DailyFileWriter(fs::path dir, std::size_t capacity, FileLimits limits, pellmora::Clock clock)
    : dir_(std::move(dir)), capacity_(capacity), limits_(limits), clock_(std::move(clock)) {}

pellmora::Result<std::shared_ptr<DailyFileWriter>> DailyFileWriter::open(const fs::path& dir,
                                                                         system_clock::time_point today,
                                                                         std::size_t capacity, bool start,
                                                                         FileLimits limits, pellmora::Clock clock) {
  std::shared_ptr<DailyFileWriter> w(new DailyFileWriter(dir, capacity, limits, std::move(clock)));
  if (auto opened = w->open_file(file_name_for(today)); !opened) return std::unexpected(std::move(opened.error()));
  if (start) w->start();
  return w;
}

DailyFileWriter::~DailyFileWriter() { shutdown(); }

void DailyFileWriter::start() {
  pellmora::MutexLock lock(mu_);
  if (thread_.joinable() || stopped_) return;
  thread_ = std::thread([this] { run(); });
}

bool DailyFileWriter::push(system_clock::time_point at, std::string line, bool reserved) {
  {
    pellmora::MutexLock lock(mu_);
    const std::size_t room = reserved ? capacity_ : capacity_ - capacity_ / 4;
    if (stopping_ || queue_.size() >= room) {
      ++dropped_;
      return false;
    }
    queue_.push_back(Entry{at, std::move(line), reserved});
  }
  wake_.notify_one();
  return true;
}

void DailyFileWriter::flush() {
  pellmora::MutexLock lock(mu_);
  if (!thread_.joinable()) return;
  lock.wait(idle_, [this]() PELLMORA_REQUIRES(mu_) { return (queue_.empty() && !busy_) || stopped_; });
}

void DailyFileWriter::shutdown() {
  std::thread t;
  {
    pellmora::MutexLock lock(mu_);
    stopping_ = true;
    t = std::move(thread_);
  }
  wake_.notify_one();
  if (t.joinable()) t.join();
  pellmora::MutexLock lock(mu_);
  stopped_ = true;
  idle_.notify_all();
}

std::uint64_t DailyFileWriter::dropped() const {
  pellmora::MutexLock lock(mu_);
  return dropped_;
}

void DailyFileWriter::run() {
  pellmora::MutexLock lock(mu_);
  while (true) {
    lock.wait(wake_, [this]() PELLMORA_REQUIRES(mu_) { return !queue_.empty() || stopping_; });
    if (queue_.empty() && stopping_) break;
    // Take everything queued and write it without holding the lock, so the
    // logging threads never wait on the disk.
    std::deque<Entry> batch;
    batch.swap(queue_);
    busy_ = true;
    lock.unlock();
    for (const auto& e : batch) write_entry(e.at, e.line, e.reserved);
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

pellmora::Status DailyFileWriter::open_file(const std::string& file_name) {
  const fs::path path = dir_ / file_name;
  const std::string shown = config::display_path(path);
  // Not blocking, so a FIFO named as the day's file is refused below instead
  // of holding the writer until someone reads it; not following a link, so
  // the name cannot send the lines into another file.
  pellmora::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0640));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) return pellmora::fail(shown + " is a symbolic link: refusing to write the log through it", err);
    // What a FIFO that nobody reads answers a writer that will not wait.
    if (err == ENXIO) return pellmora::fail(shown + " is not a regular file: refusing to write the log into it", err);
    return pellmora::fail_errno("opening " + shown, err);
  }
  // The day's file is this account's own regular file with no other name:
  // one another account made first it could read, truncate or fill itself.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return pellmora::fail_errno("examining " + shown, errno);
  if (!S_ISREG(st.st_mode)) {
    return pellmora::fail(shown + " is not a regular file: refusing to write the log into it", EPERM);
  }
  if (st.st_uid != ::geteuid()) {
    return pellmora::fail(fmt::format("{} belongs to uid {}, not to this account (uid {}): refusing to write the log "
                                      "into it",
                                      shown, st.st_uid, ::geteuid()),
                          EPERM);
  }
  if (st.st_nlink != 1) {
    return pellmora::fail(shown + " has other names (hard links): refusing to write the log into it", EPERM);
  }
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  fd_ = std::move(fd);
  open_name_ = file_name;
  file_bytes_ = static_cast<std::uint64_t>(st.st_size);
  unchecked_bytes_ = 0;
  holding_back_ordinary_ = false;
  holding_back_all_ = false;
  remove_old_files(file_name);
  space_unknown_ = true;
  return {};
}

void DailyFileWriter::remove_old_files(const std::string& file_name) const {
  const auto today = file_date(file_name);
  if (!today || limits_.keep_days < 1) return;
  const auto oldest_kept = *today - std::chrono::days(limits_.keep_days - 1);
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto date = file_date(name);
    // Only this writer's own files, and never one from a clock set ahead.
    if (date && *date < oldest_kept) ::unlink(it->path().c_str());
  }
}

void DailyFileWriter::read_free_space() {
  struct statvfs vfs{};
  if (::fstatvfs(fd_.get(), &vfs) == 0) {
    const auto block = static_cast<std::uint64_t>(vfs.f_frsize);
    users_free_ = static_cast<std::uint64_t>(vfs.f_bavail) * block;
    agent_free_ = ::geteuid() == 0 ? static_cast<std::uint64_t>(vfs.f_bfree) * block : users_free_;
  }
  unchecked_bytes_ = 0;
  space_unknown_ = false;
  space_read_at_ = clock_.steady();
}

std::optional<std::string_view> DailyFileWriter::no_room_for(std::size_t bytes, bool reserved) {
  constexpr std::uint64_t CHECK_EVERY = 64 << 10;
  // What the lines of this kind may still take of the free space.
  const auto room = [&] {
    const std::uint64_t free_bytes = reserved ? agent_free_ : users_free_;
    const std::uint64_t kept = reserved ? 0 : limits_.disk_reserve_bytes;
    const std::uint64_t used = unchecked_bytes_ + kept;
    return free_bytes > used ? free_bytes - used : 0;
  };
  if (space_unknown_ || unchecked_bytes_ >= CHECK_EVERY || clock_.steady() - space_read_at_ >= limits_.space_recheck ||
      room() < bytes) {
    read_free_space();
  }
  if (room() < bytes) {
    if (reserved) return "the disk is full: log lines are dropped until space is free again";
    return "the disk is nearly full: INFO, DEBUG and TRACE lines and lines about refused clients are dropped until "
           "space is free again; the agent's warnings and errors and lines about countdowns, power-offs and commands "
           "are still written while the disk takes them";
  }
  if (file_bytes_ + bytes <= (reserved ? limits_.max_file_bytes : limits_.ordinary_bytes())) return std::nullopt;
  if (reserved) return "today's log file has reached its size bound: later lines of the day are dropped";
  return "today's log file is three quarters full: later INFO, DEBUG and TRACE lines of the day and lines about "
         "refused clients are dropped; the agent's warnings and errors and lines about countdowns, power-offs and "
         "commands are still written";
}

void DailyFileWriter::write_entry(system_clock::time_point at, const std::string& line, bool reserved) {
  const std::string file_name = file_name_for(at);
  if (file_name != open_name_ || !fd_.valid()) {
    // A day whose file cannot be opened loses its lines, and says so once
    // where it can; the next line tries again.
    if (auto opened = open_file(file_name); !opened) {
      fd_.reset();
      {
        pellmora::MutexLock lock(mu_);
        ++dropped_;
      }
      if (failed_name_ != file_name) {
        failed_name_ = file_name;
        if (on_failure_) on_failure_(opened.error().render());
      }
      return;
    }
    failed_name_.clear();
  }
  std::string data = line;
  data += '\n';
  bool& holding_back = reserved ? holding_back_all_ : holding_back_ordinary_;
  if (const auto note = no_room_for(data.size(), reserved)) {
    {
      pellmora::MutexLock lock(mu_);
      ++dropped_;
    }
    if (holding_back) return;
    holding_back = true;
    // Said once for each kind, at the time of the first line held back, so a
    // reader knows the gap is not a quiet agent. It may pass the bound by this
    // one line.
    data = fmt::format("{}  WARN {}: {}\n", pellmora::utc_text_micros(at), LOG_TARGET, *note);
  } else {
    holding_back = false;
  }
  write_fd(fd_.get(), data);
  file_bytes_ += data.size();
  unchecked_bytes_ += data.size();
}

// ---- Sink ----------------------------------------------------------------------

AgentSink::AgentSink(Filter filter, std::shared_ptr<DailyFileWriter> file, std::optional<Stderr> err,
                     pellmora::Clock clock)
    : filter_(std::move(filter)), file_(std::move(file)), err_(err), clock_(std::move(clock)) {}

bool AgentSink::enabled(log::Level level, std::string_view target) const { return filter_.enabled(level, target); }

bool reserved(const log::Event& event) {
  // An unprivileged client can repeat its refusals as often as it likes: had
  // they the reserve, it could fill the day's file before a countdown's end.
  if (event.origin == log::Origin::Peer) return false;
  if (event.level >= log::Level::Warn) return true;
  return std::ranges::any_of(VITAL_TARGETS, [&](std::string_view t) { return covers(t, event.target); });
}

FileLimits limits_from(const config::EnvLookup& env, FileLimits limits) {
  const auto text = env(MAX_BYTES_VARIABLE);
  if (!text) return limits;
  std::uint64_t bytes = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), bytes);
  if (ec == std::errc{} && end == text->data() + text->size() && bytes > 0) limits.max_file_bytes = bytes;
  return limits;
}

void AgentSink::write(const log::Event& event) {
  if (!filter_.enabled(event.level, event.target)) return;
  const system_clock::time_point now = clock_.wall();
  if (file_) file_->push(now, format_line(event, now, false), reserved(event));
  if (err_) {
    std::string line = err_->journal ? format_journal_line(event) : format_line(event, now, err_->colour);
    line += '\n';
    std::lock_guard lock(err_mu_);
    write_fd(err_->fd, line);
  }
}

void AgentSink::flush() {
  if (file_) file_->flush();
}

// ---- Guard ---------------------------------------------------------------------

Guard::~Guard() {
  if (writer_) writer_->shutdown();
}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    if (writer_) writer_->shutdown();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

void Guard::flush() {
  if (writer_) writer_->flush();
}

// ---- Installation ----------------------------------------------------------------

namespace {

// The standard-error output the options call for, if any: the journal's
// stream always, a terminal when `terminal_only` (the file is in use), any
// descriptor otherwise.
std::optional<AgentSink::Stderr> stderr_output(const Options& options, bool terminal_only) {
  if (journal_stream(options.env, options.stderr_fd)) return AgentSink::Stderr{options.stderr_fd, false, true};
  if (terminal_only && !terminal(options)) return std::nullopt;
  return AgentSink::Stderr{options.stderr_fd, colours(options), false};
}

}  // namespace

void init_stderr_layer(std::string_view directive, const Options& options) {
  install(choose_filter(directive, options.env), nullptr, stderr_output(options, false), options);
}

void init_stderr_only(std::string_view directive, const Options& options) { init_stderr_layer(directive, options); }

void init_file_unavailable(std::string_view directive, const fs::path& dir, const std::string& error,
                           const Options& options) {
  init_stderr_layer(directive, options);
  log::warn(LOG_TARGET, "file logging unavailable; logging to stderr only",
            {{"dir", config::display_path(dir)}, {"error", error}});
}

std::optional<Guard> init(std::string_view directive, const fs::path& dir, const Options& options) {
  const std::optional<AgentSink::Stderr> err = stderr_output(options, true);

  std::string failure;
  std::shared_ptr<DailyFileWriter> writer;
  if (auto made = config::files::create_private_dirs(dir); !made) {
    failure = made.error().render();
  } else if (auto opened = DailyFileWriter::open(dir, options.clock.wall(), options.queue_lines, false,
                                                 limits_from(options.env, options.file_limits), options.clock);
             !opened) {
    failure = opened.error().render();
  } else {
    writer = std::move(*opened);
    // A later day's file that cannot be used is said on standard error (the
    // journal, for the service), whether or not the file's lines go there too.
    writer->on_failure([report = stderr_output(options, false), clock = options.clock](const std::string& error) {
      if (!report) return;
      const std::vector<log::Field> fields{{"error", error}};
      const log::Event event{log::Level::Error, LOG_TARGET, "the day's log file cannot be used; its lines are dropped",
                             fields};
      std::string line =
          report->journal ? format_journal_line(event) : format_line(event, clock.wall(), report->colour);
      line += '\n';
      write_fd(report->fd, line);
    });
    writer->start();
  }
  if (!writer) {
    init_file_unavailable(directive, dir, failure, options);
    return std::nullopt;
  }
  install(choose_filter(directive, options.env), writer, err, options);
  return Guard(std::move(writer));
}

}  // namespace pellmora_agent::logging
