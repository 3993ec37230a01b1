// Where the agent's log events go: a daily file named by the UTC date, written
// by one background thread behind a bounded queue, and standard error when it
// is a terminal. Installed once per process as the log facade's back end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config.hpp"
#include <pellmora/clock.hpp>
#include <pellmora/error.hpp>
#include <pellmora/log.hpp>
#include <pellmora/thread_safety.hpp>
#include <pellmora/unique_fd.hpp>

namespace pellmora_agent::logging {

// The environment variable whose filter, when it parses, wins over everything.
inline constexpr std::string_view FILTER_VARIABLE = "PELLMORA_LOG";
inline constexpr std::string_view FILE_PREFIX = "pellmora-agent.log";
inline constexpr std::size_t QUEUE_LINES = 128000;

// How much of the disk the daily files may take. The files of the last
// KEEP_DAYS days stay (today's included) and older ones are removed; one day's
// file stops growing at MAX_FILE_BYTES; and ordinary lines (below) stop while
// ordinary users have less than DISK_RESERVE_BYTES free, so a disk filled by
// something else is not filled further by the log. What a reader must find
// is still written while the agent can write: another account that fills the
// disk must not blank the day's file, and root keeps the file system's own
// reserve. The free space is read again after every 64 KiB written, after
// SPACE_RECHECK, and at every line while it is short.
//
// Of the day's bound, ordinary lines (INFO and below, and every line a peer
// outside the agent's trust can cause, whatever its level) take three
// quarters; the rest stays for what a reader must find whatever came before:
// the agent's own warnings and errors and the lines of the VITAL_TARGETS, so
// that a flood of ordinary lines never hides a countdown, its answers, a
// power-off or a command. The queue keeps room for them the same way.
inline constexpr int KEEP_DAYS = 14;
inline constexpr std::uint64_t MAX_FILE_BYTES = 32ULL << 20;
inline constexpr std::uint64_t DISK_RESERVE_BYTES = 64ULL << 20;
inline constexpr std::chrono::seconds SPACE_RECHECK{5};
// The modules whose every line is vital: the automatic shutdown, the cloud's
// commands and the answers to a countdown.
inline constexpr std::string_view VITAL_TARGETS[] = {"pellmora_agent::shutdown", "pellmora_agent::command",
                                                     "pellmora_agent::ipc_server::countdown"};
// Sets the day's bound in bytes, for a machine with little room for logs.
inline constexpr std::string_view MAX_BYTES_VARIABLE = "PELLMORA_LOG_MAX_BYTES";

struct FileLimits {
  int keep_days = KEEP_DAYS;
  std::uint64_t max_file_bytes = MAX_FILE_BYTES;
  std::uint64_t disk_reserve_bytes = DISK_RESERVE_BYTES;
  std::chrono::steady_clock::duration space_recheck = SPACE_RECHECK;
  // Where ordinary lines stop: three quarters of the bound.
  std::uint64_t ordinary_bytes() const { return max_file_bytes / 4 * 3; }
};

// Whether the file keeps room for this event (see FileLimits).
bool reserved(const pellmora::log::Event& event);

// The limits with the day's bound from MAX_BYTES_VARIABLE when it holds a
// positive number of bytes.
FileLimits limits_from(const config::EnvLookup& env, FileLimits limits = {});

// A filter directive: comma-separated items, each a level ("info") that sets
// the level of every target, or "target=level" for a module path and the
// paths below it ("pellmora_agent::snmp=trace"). Levels: trace, debug, info,
// warn, error, off (any case). The most specific target wins; targets that no
// item covers are off unless a bare level is given. An empty directive, an
// unknown level or a malformed item does not parse.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directive);
  bool enabled(pellmora::log::Level level, std::string_view target) const;

 private:
  // nothing: off
  using Threshold = std::optional<pellmora::log::Level>;
  std::optional<Threshold> default_;
  std::vector<std::pair<std::string, Threshold>> targets_;  // longest first
};

// The filter variable when it is set and parses, else the directive when it
// parses, else "info".
Filter choose_filter(std::string_view directive, const config::EnvLookup& env);

// "pellmora-agent.log.YYYY-MM-DD" for the UTC date of `t`.
std::string file_name_for(std::chrono::system_clock::time_point t);
// One line without its newline: time stamp, level, target, message, fields.
std::string format_line(const pellmora::log::Event& event, std::chrono::system_clock::time_point t, bool colour);

// The journal's form of a line: the level as a syslog priority ("<3>" error,
// "<4>" warn, "<6>" info, "<7>" debug and trace) and no time stamp, which the
// journal adds itself; line breaks inside the event become spaces, as each
// line of the stream is one journal entry.
std::string format_journal_line(const pellmora::log::Event& event);

// Whether `fd` is the journal's stream: systemd names it in JOURNAL_STREAM as
// "<device>:<inode>", and a descriptor redirected since (a wrapper's `2>file`)
// no longer matches.
bool journal_stream(const config::EnvLookup& env, int fd);

// Colours only when NO_COLOR is unset or empty, TERM is not exactly "dumb"
// and `fd` is a terminal.
bool ansi_supported();
bool ansi_supported(const config::EnvLookup& env, int fd, const std::function<bool(int)>& is_terminal);

// Appends lines to the file of each line's UTC date in one folder, on a
// thread of its own. A line that finds the queue full is dropped: logging
// never waits on the disk.
class DailyFileWriter {
 public:
  // Opens the file for `today` at once, so a folder that cannot take files
  // is known before any event is logged. A day's file must be a regular file
  // of this process's own account with a single name; a link, a FIFO or
  // another account's file of that name is refused and never written. `start` false leaves the thread to
  // start() (tests fill the queue first). `clock` times the reading of the
  // free space.
  static pellmora::Result<std::shared_ptr<DailyFileWriter>> open(const std::filesystem::path& dir,
                                                                 std::chrono::system_clock::time_point today,
                                                                 std::size_t capacity = QUEUE_LINES, bool start = true,
                                                                 FileLimits limits = {}, pellmora::Clock clock = {});
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Queues one line (without newline), stamped `at`, for the file of that
  // date; `reserved` lines may use the room kept for them. False when it was
  // dropped (queue full, or the writer stopped).
  bool push(std::chrono::system_clock::time_point at, std::string line, bool reserved = false);
  void start();
  // Waits until every queued line has been written.
  void flush();
  // Writes what is queued, then ends the thread; later lines are dropped.
  void shutdown();
  std::uint64_t dropped() const;
  // Called on the writer's thread, once for each day's file it cannot use,
  // with why. Set before start().
  void on_failure(std::function<void(const std::string& error)> report) { on_failure_ = std::move(report); }

 private:
  DailyFileWriter(std::filesystem::path dir, std::size_t capacity, FileLimits limits, pellmora::Clock clock);
  void run();
  void write_entry(std::chrono::system_clock::time_point at, const std::string& line, bool reserved);
  pellmora::Status open_file(const std::string& file_name);
  void remove_old_files(const std::string& file_name) const;
  // Nothing when `bytes` more may go into today's file; else why not, as
  // the note that says so once.
  std::optional<std::string_view> no_room_for(std::size_t bytes, bool reserved);
  void read_free_space();

  struct Entry {
    std::chrono::system_clock::time_point at;
    std::string line;
    bool reserved = false;
  };

  const std::filesystem::path dir_;
  const std::size_t capacity_;
  const FileLimits limits_;
  const pellmora::Clock clock_;
  mutable pellmora::Mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Entry> queue_ PELLMORA_GUARDED_BY(mu_);
  bool busy_ PELLMORA_GUARDED_BY(mu_) = false;
  bool stopping_ PELLMORA_GUARDED_BY(mu_) = false;
  bool stopped_ PELLMORA_GUARDED_BY(mu_) = false;
  std::uint64_t dropped_ PELLMORA_GUARDED_BY(mu_) = 0;
  std::thread thread_ PELLMORA_GUARDED_BY(mu_);
  // Owned by the writer thread once it runs.
  pellmora::UniqueFd fd_;
  std::string open_name_;
  std::string failed_name_;  // the day's file last refused, told once
  std::function<void(const std::string& error)> on_failure_;
  std::uint64_t file_bytes_ = 0;
  std::uint64_t unchecked_bytes_ = 0;  // written since the free space was last read
  bool space_unknown_ = true;
  pellmora::Clock::SteadyTime space_read_at_{};
  // Free bytes when last read: for ordinary users, and for this account
  // (root may use the file system's reserve too).
  std::uint64_t users_free_ = 0;
  std::uint64_t agent_free_ = 0;
  // Lines of the kind are being dropped; said once in the file.
  bool holding_back_ordinary_ = false;
  bool holding_back_all_ = false;
};

// The back end: one filter for every output, the file (no colours) and
// standard error (written on the calling thread).
class AgentSink final : public pellmora::log::Sink {
 public:
  struct Stderr {
    int fd = 2;
    bool colour = false;
    bool journal = false;  // the journal's stream: priority prefixes, no colour
  };
  AgentSink(Filter filter, std::shared_ptr<DailyFileWriter> file, std::optional<Stderr> err, pellmora::Clock clock);

  bool enabled(pellmora::log::Level level, std::string_view target) const override;
  void write(const pellmora::log::Event& event) override;
  void flush() override;

 private:
  Filter filter_;
  std::shared_ptr<DailyFileWriter> file_;
  std::optional<Stderr> err_;
  pellmora::Clock clock_;
  std::mutex err_mu_;
};

// Keeps the file writer alive; dropping it writes out the queued lines and
// stops the writer thread. Keep it until the process ends.
class Guard {
 public:
  explicit Guard(std::shared_ptr<DailyFileWriter> writer) : writer_(std::move(writer)) {}
  ~Guard();
  Guard(Guard&& other) noexcept = default;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  void flush();
  const std::shared_ptr<DailyFileWriter>& writer() const { return writer_; }

 private:
  std::shared_ptr<DailyFileWriter> writer_;
};

// What the process offers, replaceable in tests.
struct Options {
  config::EnvLookup env = config::process_env();
  pellmora::Clock clock;
  int stderr_fd = 2;
  std::function<bool(int)> is_terminal;  // empty: isatty
  std::size_t queue_lines = QUEUE_LINES;
  FileLimits file_limits{};
};

// The agent's own modes: the daily file in `dir` and, when standard error is
// a terminal or the journal's stream, standard error too. Falls back to standard error alone (and
// says so) when the folder or the file cannot be made; no guard then.
std::optional<Guard> init(std::string_view directive, const std::filesystem::path& dir, const Options& options = {});
// What init falls back to, and what an agent mode does itself when the folder
// may not hold its file: standard error alone, whether or not it is a
// terminal, beginning with the warning that names the folder and `error`.
void init_file_unavailable(std::string_view directive, const std::filesystem::path& dir, const std::string& error,
                           const Options& options = {});
// The client commands: standard error alone.
void init_stderr_only(std::string_view directive, const Options& options = {});
// Standard error whether or not it is a terminal.
void init_stderr_layer(std::string_view directive, const Options& options = {});

}  // namespace pellmora_agent::logging
