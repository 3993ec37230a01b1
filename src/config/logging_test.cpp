/*
 * Tests for the agent's logging back end, run against real temporary folders, a pipe in place of
 * standard error and a fake clock. Filter parsing, colour rules, line formats and file names are
 * checked directly. The other tests either install the whole back end through init and log through
 * the facade, or drive a DailyFileWriter by hand with start held back so its queue can be filled
 * first. Tests that could hang on a planted FIFO run in a forked child with a time limit. The
 * fixture restores the previously installed sink after each test, so one test's back end never
 * reaches the next.
 */
#include "logging.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include <pellmora/testing/fake_clock.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora/testing/small_disk.hpp>

namespace pellmora_agent::logging {
namespace {

namespace fs = std::filesystem;
using pellmora::testing::SmallDisk;
namespace log = pellmora::log;
using config::testing::env_of;
using config::testing::read_file;
using config::testing::ScopedEnv;
using config::testing::TempDir;
using config::testing::write_file;
using std::chrono::system_clock;

// Builds a wall-clock time from whole Unix seconds plus milliseconds, so a test can stand just
// before or after a UTC midnight to the millisecond.
system_clock::time_point at(std::int64_t unix_seconds, int millis = 0) {
  return system_clock::time_point(std::chrono::seconds(unix_seconds)) + std::chrono::milliseconds(millis);
}

// 2026-08-08T23:59:59Z
// TZ for one scope; the C library reads it again on the way in and out.
class ScopedZone {
 public:
  // Setting TZ alone does not change what the C library uses; tzset makes it read the variable
  // again before anything formats a time.
  explicit ScopedZone(const char* zone) : tz_(std::in_place, "TZ", zone) { ::tzset(); }
  // The optional lets the environment be restored before the second tzset; the other order would
  // leave the library on the test's zone.
  ~ScopedZone() {
    tz_.reset();
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> tz_;
};

// The fixture's clock starts an hour before this second, so every line it stamps falls on one UTC
// day unless a test moves the clock across midnight.
constexpr std::int64_t LAST_SECOND_OF_THE_DAY = 1786233599;

// A pipe standing in for standard error.
struct CapturedStderr {
  int fds[2] = {-1, -1};
  // The read end is non-blocking, so take returns what has been written so far instead of waiting
  // for more; the write end stays blocking, as a real standard error would.
  CapturedStderr() {
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~CapturedStderr() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fd() const { return fds[1]; }
  // Reads until read returns zero or fails, which on the empty non-blocking pipe is EAGAIN; each
  // call drains the pipe, so a second take sees only later output.
  std::string take() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

struct LoggingFixture : ::testing::Test {
  // Whatever a test installs is undone afterwards.
  log::ScopedSink restore{log::current_sink()};
  TempDir dir;
  CapturedStderr err;
  // One hour before the day's last second: far enough from midnight that nothing rolls over unless
  // a test sets the time.
  pellmora::testing::FakeClock time{LAST_SECOND_OF_THE_DAY - 3600};

  // Every test's environment comes only from `env`, so the real process environment (a
  // PELLMORA_LOG, NO_COLOR or JOURNAL_STREAM of the shell) cannot change results, and terminal
  // detection is fixed by `terminal`.
  Options options(bool terminal, std::map<std::string, std::string, std::less<>> env = {}) {
    Options o;
    o.env = env_of(std::move(env));
    o.clock = time.clock();
    o.stderr_fd = err.fd();
    o.is_terminal = [terminal](int) { return terminal; };
    return o;
  }
  fs::path logs() const { return dir / "logs"; }
  std::string file_of(system_clock::time_point t) const { return read_file(logs() / file_name_for(t)); }
};

// Each directive either fails to parse (no probes) or is checked against probes of level and
// target; "pellmora_agent::snmpx" shows a target matches only at a "::" boundary, not as a plain
// string prefix.
TEST(LogFilter, ParseAndMatchTable) {
  using L = log::Level;
  struct Case {
    std::string_view directive;
    // expected result for (level, target) probes; nothing: does not parse
    std::optional<std::vector<std::tuple<L, std::string_view, bool>>> probes;
  };
  // "a=info,a=error" shows that a later item for the same target replaces the earlier one; "info,"
  // shows an empty trailing item is ignored, while " , " has no item at all and fails;
  // "info,bogus" fails because a bare word must be a level.
  const Case cases[] = {
      {"info", {{{L::Info, "a", true}, {L::Debug, "a", false}, {L::Error, "pellmora_agent::x", true}}}},
      {"DEBUG", {{{L::Debug, "a", true}, {L::Trace, "a", false}}}},
      {"trace", {{{L::Trace, "a", true}}}},
      {"off", {{{L::Error, "a", false}}}},
      {" warn ", {{{L::Warn, "a", true}, {L::Info, "a", false}}}},
      {"pellmora_agent::snmp=trace",
       {{{L::Trace, "pellmora_agent::snmp", true},
         {L::Trace, "pellmora_agent::snmp::ber", true},
         {L::Error, "pellmora_agent::snmpx", false},
         {L::Error, "pellmora_agent", false}}}},
      {"info,pellmora_agent::snmp=trace,pellmora_agent=warn",
       {{{L::Trace, "pellmora_agent::snmp", true},
         {L::Info, "pellmora_agent::config", false},
         {L::Warn, "pellmora_agent::config", true},
         {L::Info, "pellmora_ipc::client", true}}}},
      {"debug,pellmora_agent=off", {{{L::Error, "pellmora_agent::x", false}, {L::Debug, "other", true}}}},
      {"a=info,a=error", {{{L::Warn, "a", false}, {L::Error, "a", true}}}},
      {"info,", {{{L::Info, "a", true}}}},
      {"", std::nullopt},
      {" , ", std::nullopt},
      {"verbose", std::nullopt},
      {"pellmora_agent=loud", std::nullopt},
      {"=info", std::nullopt},
      {"a b=info", std::nullopt},
      {"info,bogus", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directive);
    ASSERT_EQ(f.has_value(), c.probes.has_value()) << "'" << c.directive << "'";
    if (!f) continue;
    for (const auto& [level, target, expected] : *c.probes) {
      EXPECT_EQ(f->enabled(level, target), expected) << c.directive << " " << log::level_name(level) << " " << target;
    }
  }
}

TEST(LogFilter, VariableThenDirectiveThenInfo) {
  using L = log::Level;
  struct Case {
    std::optional<std::string> variable;
    std::string_view directive;
    L lowest;  // the lowest level that passes for target "t"
  };
  // An empty or unparsable variable falls back to the directive, and when both fail the result is
  // plain info.
  const Case cases[] = {
      {std::nullopt, "debug", L::Debug},  {"trace", "debug", L::Trace},
      {"error", "trace", L::Error},  // the variable wins over -v too
      {"nonsense", "debug", L::Debug},    {"", "warn", L::Warn},
      {std::nullopt, "t=bogus", L::Info}, {"bad", "also bad", L::Info},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> env;
    if (c.variable) env.emplace(std::string(FILTER_VARIABLE), *c.variable);
    const Filter f = choose_filter(c.directive, env_of(env));
    for (L level : {L::Trace, L::Debug, L::Info, L::Warn, L::Error}) {
      EXPECT_EQ(f.enabled(level, "t"), level >= c.lowest) << c.directive << " / " << c.variable.value_or("<unset>");
    }
  }
}

// A zone far ahead of UTC makes the local date differ from the UTC date at this second, so a file
// name taken from local time would show up here.
TEST(LogFormat, FileNameAndTimestampAreUtc) {
  ScopedZone tz("<+14>-14");  // UTC+14: the local date is already the next day
  EXPECT_EQ(file_name_for(at(LAST_SECOND_OF_THE_DAY)), "pellmora-agent.log.2026-08-08");
  EXPECT_EQ(file_name_for(at(LAST_SECOND_OF_THE_DAY + 1)), "pellmora-agent.log.2026-08-09");
  EXPECT_EQ(pellmora::utc_text_micros(at(LAST_SECOND_OF_THE_DAY, 5)), "2026-08-08T23:59:59.005000Z");
  std::vector<log::Field> fields{{"path", "/a b"}, {"n", 3}};
  const log::Event e{log::Level::Info, "pellmora_agent::config", "saved", fields};
  // The level is padded to five characters, and a field value with a space is quoted while a
  // number is not.
  EXPECT_EQ(format_line(e, at(0), false),
            R"(1970-01-01T00:00:00.000000Z  INFO pellmora_agent::config: saved path="/a b" n=3)");
  EXPECT_EQ(
      format_line(e, at(0), true),
      "\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m \x1b[32m INFO\x1b[0m pellmora_agent::config: saved path=\"/a b\" n=3");
}

TEST(LogColours, NoColorAndTermRules) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    bool terminal;
    bool colours;
  };
  // NO_COLOR counts only when non-empty, and TERM is compared exactly and case-sensitively, so
  // "DUMB" still gets colours.
  const Case cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{{"NO_COLOR", "1"}}, true, false},
      {{{"NO_COLOR", ""}}, true, true},
      {{{"TERM", "dumb"}}, true, false},
      {{{"TERM", "DUMB"}}, true, true},
      {{{"TERM", "xterm-256color"}}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ansi_supported(env_of(c.env), 2, [&](int) { return c.terminal; }), c.colours);
  }
}

// Standard error is not a terminal here, so only the file gets events; debug passes and trace does
// not, as the directive says.
TEST_F(LoggingFixture, AsAServiceOnlyTheFileReceivesEventsAtTheDirectivesLevel) {
  auto guard = init("debug", logs(), options(/*terminal=*/false));
  ASSERT_TRUE(guard);
  log::trace("pellmora_agent::t", "trace event");
  log::debug("pellmora_agent::t", "debug event", {{"uid", "usb:serial:1"}});
  log::info("pellmora_agent::t", "info event");
  guard.reset();  // writes out the queue and stops the thread
  const std::string file = file_of(time.wall());
  EXPECT_NE(file.find("DEBUG pellmora_agent::t: debug event uid=usb:serial:1\n"), std::string::npos) << file;
  EXPECT_NE(file.find(" INFO pellmora_agent::t: info event\n"), std::string::npos);
  EXPECT_EQ(file.find("trace event"), std::string::npos);
  EXPECT_EQ(err.take(), "");
  // The logs folder init creates is open only to its owner.
  EXPECT_EQ(config::testing::mode_of(logs()), 0700u);
}

TEST_F(LoggingFixture, OnATerminalBothOutputsAndColoursOnlyOnStandardError) {
  // The variable (warn) overrides the directive (info) for both outputs, since one filter serves
  // them all.
  auto guard = init("info", logs(), options(/*terminal=*/true, {{"PELLMORA_LOG", "warn"}}));
  ASSERT_TRUE(guard);
  log::info("pellmora_agent::t", "filtered out by the variable");
  log::warn("pellmora_agent::t", "shown");
  guard->flush();
  const std::string file = file_of(time.wall());
  EXPECT_NE(file.find(" WARN pellmora_agent::t: shown"), std::string::npos);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  EXPECT_EQ(file.find("filtered out"), std::string::npos);
  const std::string shown = err.take();
  // Only standard error carries the colour codes; the file gets the same line without them.
  EXPECT_NE(shown.find("\x1b[33m WARN\x1b[0m pellmora_agent::t: shown"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("filtered out"), std::string::npos);
}

TEST_F(LoggingFixture, AFolderThatCannotBeMadeFallsBackToStandardErrorWithAWarning) {
  // A plain file where a folder must be makes directory creation under it fail, which forces the
  // fallback.
  write_file(dir / "plain", "x");
  const fs::path below = dir / "plain" / "logs";
  auto guard = init("info", below, options(/*terminal=*/false, {{"NO_COLOR", "1"}}));
  EXPECT_FALSE(guard);
  log::info("pellmora_agent::t", "after fallback");
  const std::string shown = err.take();
  const std::size_t warning = shown.find(
      "WARN pellmora_agent::logging: file logging unavailable; logging to stderr only dir=" + below.string());
  ASSERT_NE(warning, std::string::npos) << shown;
  EXPECT_NE(shown.find("error="), std::string::npos);
  // The warning comes before the first ordinary line, so a reader of standard error learns first
  // why there is no file.
  EXPECT_GT(shown.find("after fallback"), warning);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
}

// What another account could have put in a log folder it can write, under
// the day's file name before the agent came: the agent writes into none of
// them, says why on standard error and goes on there, and never hangs on a
// FIFO nobody reads. Each start runs in a child, so a start that hangs fails
// the test instead of stopping it.
TEST_F(LoggingFixture, ADaysFileThatIsNotTheAgentsOwnIsNeverWritten) {
  const fs::path elsewhere = dir / "elsewhere";
  const fs::path day = logs() / file_name_for(time.wall());
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* why;
  };
  // Each case plants one kind of object under today's file name; `why` is the part of the refusal
  // message that must reach standard error.
  const Case cases[] = {
      {"another account's file",
       [&] {
         write_file(day, "");
         ASSERT_EQ(::chown(day.c_str(), pellmora::testing::NOBODY, pellmora::testing::NOBODY), 0);
         ASSERT_EQ(::chmod(day.c_str(), 0666), 0);
       },
       "belongs to uid 65534, not to this account (uid 0): refusing to write the log into it"},
      {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(day.c_str(), 0666), 0); },
       "is not a regular file: refusing to write the log into it"},
      {"a symbolic link", [&] { fs::create_symlink(elsewhere, day); },
       "is a symbolic link: refusing to write the log through it"},
      {"a second name of another file", [&] { fs::create_hard_link(elsewhere, day); },
       "has other names (hard links): refusing to write the log into it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs());
    fs::create_directories(logs());
    write_file(elsewhere, "not a log\n");
    c.plant();
    const Options o = options(/*terminal=*/false, {{"NO_COLOR", "1"}});
    pellmora::testing::Process started = pellmora::testing::Process::fork([&] {
      auto guard = init("info", logs(), o);
      log::info("pellmora_agent::t", "a line of the day");
      // The exit code reports whether init returned a guard: 0 means it refused the planted file,
      // as expected.
      return guard ? 1 : 0;
    });
    const auto code = started.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value()) << "the start hung";
    EXPECT_EQ(*code, 0) << "the day's file was taken";
    const std::string shown = err.take();
    EXPECT_NE(shown.find("WARN pellmora_agent::logging: file logging unavailable; logging to stderr only"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find(c.why), std::string::npos) << shown;
    EXPECT_NE(shown.find("a line of the day"), std::string::npos) << shown;
    // The symbolic link and the hard link both lead to `elsewhere`, so its unchanged content shows
    // nothing was written through them.
    EXPECT_EQ(read_file(elsewhere), "not a log\n");
    // Checked only where the planted name is itself a regular file (another account's file or a
    // hard link); symlink_status keeps a link from counting through its target.
    if (fs::is_regular_file(fs::symlink_status(day))) {
      EXPECT_EQ(read_file(day).find("a line of the day"), std::string::npos);
    }
  }
}

// The next day's name taken before midnight: that day's lines are dropped and
// said once on standard error (the journal, for the service); the day after
// is written again.
TEST_F(LoggingFixture, ALaterDaysFileThatIsNotTheAgentsOwnIsToldOnceAndSkipped) {
  time.set(at(LAST_SECOND_OF_THE_DAY, 0));
  const fs::path next_day = logs() / file_name_for(at(LAST_SECOND_OF_THE_DAY + 1));
  const fs::path day_after = logs() / file_name_for(at(LAST_SECOND_OF_THE_DAY + 1 + 86400));
  fs::create_directories(logs());
  // A FIFO under the next day's name: opening it for writing could block forever, which the time
  // limit on the child would catch.
  ASSERT_EQ(::mkfifo(next_day.c_str(), 0666), 0);
  const Options o = options(/*terminal=*/false, {{"NO_COLOR", "1"}});
  pellmora::testing::Process run = pellmora::testing::Process::fork([&] {
    auto guard = init("info", logs(), o);
    if (!guard) return 2;
    log::info("pellmora_agent::t", "before midnight");
    // Inside the child, this moves the clock the child's logging reads across midnight, so the
    // next lines belong to the day whose file is the FIFO.
    time.set(at(LAST_SECOND_OF_THE_DAY + 1));
    for (int i = 0; i < 3; ++i) log::info("pellmora_agent::t", "lost with the day");
    guard->flush();
    time.set(at(LAST_SECOND_OF_THE_DAY + 1 + 86400));
    log::info("pellmora_agent::t", "the day after");
    guard->flush();
    return 0;
  });
  const auto code = run.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value()) << "the writer hung on the FIFO";
  EXPECT_EQ(*code, 0);
  const std::string shown = err.take();
  // Standard error is not a terminal here, so the only line on it is the writer's failure report;
  // three lost lines produce one report, not three.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
  EXPECT_NE(
      shown.find("ERROR pellmora_agent::logging: the day's log file cannot be used; its lines are dropped error=\"" +
                 next_day.string() + " is not a regular file: refusing to write the log into it\""),
      std::string::npos)
      << shown;
  // The FIFO is left in place; the writer does not replace a file it refused.
  EXPECT_TRUE(fs::is_fifo(next_day));
  EXPECT_NE(file_of(at(LAST_SECOND_OF_THE_DAY)).find("before midnight"), std::string::npos);
  EXPECT_NE(read_file(day_after).find("the day after"), std::string::npos);
}

TEST_F(LoggingFixture, StderrOnlyWritesWhetherOrNotItIsATerminal) {
  // Standard error is written even though it is not a terminal, and no logs folder is ever
  // created.
  init_stderr_only("warn", options(/*terminal=*/false));
  log::info("c", "quiet");
  log::error("c", "loud");
  const std::string shown = err.take();
  EXPECT_EQ(shown.find("quiet"), std::string::npos);
  EXPECT_NE(shown.find("ERROR c: loud"), std::string::npos);
  EXPECT_FALSE(fs::exists(logs()));
}

// The journal names its stream by device and inode; the pipe standing in for
// standard error is such a stream once JOURNAL_STREAM names it.
std::string stream_id(int fd) {
  struct stat st{};
  // Aborting is enough here; a test cannot go on without the identity of its pipe.
  if (::fstat(fd, &st) != 0) std::abort();
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST_F(LoggingFixture, TheJournalsStreamGetsEveryLineWithItsPriorityBesideTheFile) {
  struct Case {
    const char* name;
    bool journal;  // JOURNAL_STREAM names this very pipe
    bool terminal;
    bool file;  // init with a folder, or init_stderr_only
  };
  // The third case shows that a stream the journal names gets priority prefixes and no colour even
  // when it is also a terminal.
  const Case cases[] = {
      {"service with the file", true, false, true},
      {"client command", true, false, false},
      {"journal wins over a terminal's colours", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    auto o = options(c.terminal, {{"JOURNAL_STREAM", stream_id(err.fd())}});
    std::optional<Guard> guard;
    if (c.file) {
      guard = init("trace", here.path(), o);
      ASSERT_TRUE(guard);
    } else {
      init_stderr_only("trace", o);
    }
    log::error("pellmora_agent::t", "failed", {{"error", "no targets"}});
    log::warn("pellmora_agent::t", "warned");
    // The embedded newline must come out as a space, since each line of the journal stream becomes
    // one journal entry.
    log::info("pellmora_agent::t", "two\nlines");
    log::debug("pellmora_agent::t", "debugged");
    log::trace("pellmora_agent::t", "traced");
    // Resetting the guard writes out the file queue before the file is read; standard error was
    // already written on the logging thread.
    guard.reset();
    EXPECT_EQ(err.take(),
              "<3>ERROR pellmora_agent::t: failed error=\"no targets\"\n"
              "<4>WARN pellmora_agent::t: warned\n"
              "<6>INFO pellmora_agent::t: two lines\n"
              "<7>DEBUG pellmora_agent::t: debugged\n"
              "<7>TRACE pellmora_agent::t: traced\n");
    if (c.file) {
      const std::string file = read_file(here.path() / file_name_for(time.wall()));
      EXPECT_NE(file.find(" WARN pellmora_agent::t: warned\n"), std::string::npos) << file;
      // The priority prefixes belong only to the journal's form; the file keeps its own format.
      EXPECT_EQ(file.find("<4>"), std::string::npos);
    }
  }
}

TEST_F(LoggingFixture, AStreamTheJournalDoesNotNameIsNoJournal) {
  CapturedStderr other;
  // Another pipe's identity, a zero pair, text that is not a device and inode, and an empty value:
  // none names the captured pipe, so it is not the journal.
  for (const std::string& named :
       {stream_id(other.fd()), std::string("0:0"), std::string("not a stream"), std::string()}) {
    SCOPED_TRACE(named);
    TempDir here;
    auto guard = init("info", here.path(), options(/*terminal=*/false, {{"JOURNAL_STREAM", named}}));
    ASSERT_TRUE(guard);
    log::warn("pellmora_agent::t", "only in the file");
    guard.reset();
    // Not the journal and not a terminal, so the service writes nothing to standard error.
    EXPECT_EQ(err.take(), "");
    EXPECT_NE(read_file(here.path() / file_name_for(time.wall())).find("only in the file"), std::string::npos);
  }
}

TEST_F(LoggingFixture, DailyFilesOlderThanTheKeptDaysGoWhenADayBegins) {
  // now is 2026-08-08; fourteen days kept means 2026-07-26 onwards.
  struct Name {
    std::string name;
    bool kept;
  };
  // The names on either side of the window check its edges: the day just before the first kept day
  // goes, the first kept day stays. A future date, extra suffixes, an impossible date and
  // unrelated names are all left alone.
  const Name names[] = {
      {"pellmora-agent.log.2026-07-25", false},
      {"pellmora-agent.log.2025-12-31", false},
      {"pellmora-agent.log.2026-07-26", true},
      {"pellmora-agent.log.2026-08-07", true},
      {"pellmora-agent.log.2026-08-30", true},     // a clock set back later
      {"pellmora-agent.log.2026-07-25.gz", true},  // not a file of this writer's form
      {"pellmora-agent.log.2026-02-30", true},
      {"pellmora-agent.log.old", true},
      {"notes-2020-01-01.txt", true},
  };
  fs::create_directories(logs());
  for (const auto& n : names) write_file(logs() / n.name, "x\n");
  // The old files go already when the writer opens today's file, before any event is logged.
  auto guard = init("info", logs(), options(false));
  ASSERT_TRUE(guard);
  for (const auto& n : names) EXPECT_EQ(fs::exists(logs() / n.name), n.kept) << n.name;

  // The next day's first line removes the day that fell out of the window.
  time.advance(std::chrono::hours(24));
  log::info("t", "next day");
  guard->flush();
  EXPECT_FALSE(fs::exists(logs() / "pellmora-agent.log.2026-07-26"));
  EXPECT_TRUE(fs::exists(logs() / "pellmora-agent.log.2026-08-07"));
  EXPECT_NE(file_of(time.wall()).find("next day"), std::string::npos);
}

TEST_F(LoggingFixture, TheLogStopsShortOfAFullDiskAndOfItsDailyBound) {
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  // Free space for ordinary users on the temporary folder's file system; a reserve set above it is
  // never met, whatever the machine's disk holds.
  const std::uint64_t free_now = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  struct Case {
    const char* name;
    FileLimits limits;
    bool reserved;
    int lines_kept;
    const char* notice;  // the one line that says why the rest is missing
  };
  // Each "line NN" is seven characters plus a newline, eight bytes. With a 48-byte bound, six
  // lines fill the day; ordinary lines stop at 48 / 4 * 3 = 36 bytes, so four fit (32) and a fifth
  // would make 40. A reserve of zero never stops anything.
  const Case cases[] = {
      {"room enough", {KEEP_DAYS, 1 << 20, 0}, false, 20, nullptr},
      {"less free for ordinary users than the reserve",
       {KEEP_DAYS, 1 << 20, free_now + (1ULL << 30)},
       false,
       0,
       "the disk is nearly full: INFO, DEBUG and TRACE lines and lines about refused clients are dropped until space "
       "is free again; the agent's warnings and errors and lines about countdowns, power-offs and commands are still "
       "written while the disk takes them"},
      // Another account can fill the disk to the reserve; what a reader must
      // find goes on while the agent can write.
      {"the lines that matter, with less free for ordinary users than the reserve",
       {KEEP_DAYS, 1 << 20, free_now + (1ULL << 30)},
       true,
       20,
       nullptr},
      {"the day's bound",
       {KEEP_DAYS, 6 * 8, 0},
       true,
       6,
       "today's log file has reached its size bound: later lines of the day are dropped"},
      {"ordinary lines stop at three quarters",
       {KEEP_DAYS, 6 * 8, 0},
       false,
       4,
       "today's log file is three quarters full: later INFO, DEBUG and TRACE lines of the day and lines about "
       "refused clients are dropped; the agent's warnings and errors and lines about countdowns, power-offs and "
       "commands are still written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    auto writer = DailyFileWriter::open(here.path(), time.wall(), QUEUE_LINES, true, c.limits);
    ASSERT_TRUE(writer) << writer.error().render();
    for (int i = 10; i < 30; ++i) {
      (*writer)->push(time.wall(), "line " + std::to_string(i), c.reserved);
    }
    (*writer)->flush();
    const std::string file = read_file(here.path() / file_name_for(time.wall()));
    std::string expected;
    for (int i = 10; i < 10 + c.lines_kept; ++i) expected += "line " + std::to_string(i) + "\n";
    // The kept lines must come first and in order; whatever follows is checked separately.
    ASSERT_TRUE(file.starts_with(expected)) << file;
    const std::string rest = file.substr(expected.size());
    if (c.notice == nullptr) {
      EXPECT_EQ(rest, "");
    } else {
      // Said once, not once per dropped line.
      EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
      EXPECT_NE(rest.find(std::string(" WARN pellmora_agent::logging: ") + c.notice + "\n"), std::string::npos) << rest;
      EXPECT_TRUE(rest.starts_with(pellmora::utc_text_micros(time.wall()) + " "))
          << "stamped by the writer's clock: " << rest;
    }
  }
}

// The disk fills after the file was opened, with far less than 64 KiB of
// lines written since: its free space is read again on a short clock all the
// same, ordinary lines stop there (said once), and what matters goes on. Once
// there is room again, ordinary lines come back at once.
TEST_F(LoggingFixture, TheFreeSpaceIsReadAgainOnAShortClockAndWhatMattersGoesOn) {
  TempDir here;
  // A tmpfs of 4 MiB whose free space the test controls; mounting it needs root, which the
  // assertion below spells out.
  SmallDisk disk(here.path(), 4 << 20);
  ASSERT_EQ(disk.error(), "") << "tests run as root and mount a tmpfs";
  FileLimits limits;
  limits.disk_reserve_bytes = 1 << 20;
  auto writer = DailyFileWriter::open(here.path(), time.wall(), QUEUE_LINES, true, limits, time.clock());
  ASSERT_TRUE(writer) << writer.error().render();
  const auto write = [&](const char* line, bool reserved) {
    (*writer)->push(time.wall(), line, reserved);
    (*writer)->flush();
  };
  write("ordinary before", false);

  // Free space drops to a quarter of the 1 MiB reserve while the writer has written only a few
  // bytes since it last read, far below the 64 KiB that would prompt a new reading.
  disk.leave_free(256 << 10);
  // Advancing by the recheck interval is what makes the writer read the free space again before
  // the next line.
  time.advance(SPACE_RECHECK);
  write("ordinary while full", false);
  // A second ordinary line while short adds no second note.
  write("again while full", false);
  write("countdown while full", true);
  // While space is short it is read at every line, so the first ordinary line after space comes
  // back is written at once.
  disk.empty();
  write("ordinary after", false);

  const std::string file = read_file(here.path() / file_name_for(time.wall()));
  const std::string note =
      std::string(" WARN pellmora_agent::logging: the disk is nearly full: INFO, DEBUG and TRACE ");
  std::vector<std::string> lines;
  for (std::size_t from = 0, end; (end = file.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = file.substr(from, end - from);
    lines.push_back(line.find(note) != std::string::npos ? "(the note)" : line);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"ordinary before", "(the note)", "countdown while full", "ordinary after"}))
      << file;
}

// A flood of ordinary lines fills three quarters of the day's bound; what a
// reader must find still reaches the file after it, up to the bound.
TEST_F(LoggingFixture, AFloodOfOrdinaryLinesLeavesRoomForWhatMatters) {
  // The variable sets a 16 KiB bound, so ordinary lines stop at 12 KiB and 4 KiB are left for
  // warnings, errors and vital targets.
  constexpr std::uint64_t BOUND = 16 << 10;
  auto guard = init("debug", logs(), options(false, {{std::string(MAX_BYTES_VARIABLE), std::to_string(BOUND)}}));
  ASSERT_TRUE(guard);
  // Two thousand denied-request lines from a module outside the vital targets are far more than 12
  // KiB, so they use up all the ordinary share.
  for (int i = 0; i < 2000; ++i) log::info("pellmora_agent::ipc_server::conn", "ipc: privileged request denied");
  struct Kept {
    const char* message;
    std::function<void(const char*)> write;
    bool written;
  };
  // `written` says whether each later line must reach the file. Warnings, errors and the vital
  // modules get in; ordinary levels do not, nor a module whose name only starts with a vital one,
  // nor any line marked as caused by a peer, even at warn or error level on a vital target.
  const Kept after[] = {
      {"ordinary info", [](const char* m) { log::info("pellmora_agent::t", m); }, false},
      {"ordinary debug", [](const char* m) { log::debug("pellmora_agent::t", m); }, false},
      {"a warning", [](const char* m) { log::warn("pellmora_agent::t", m); }, true},
      {"an error", [](const char* m) { log::error("pellmora_agent::t", m); }, true},
      {"a countdown answer", [](const char* m) { log::info("pellmora_agent::ipc_server::countdown", m); }, true},
      {"a power-off", [](const char* m) { log::info("pellmora_agent::shutdown::platform", m); }, true},
      {"a command", [](const char* m) { log::info("pellmora_agent::command", m); }, true},
      {"not a module below command", [](const char* m) { log::info("pellmora_agent::commander", m); }, false},
      // What an unprivileged client can repeat at will never takes the room kept.
      {"a client's refused countdown answer",
       [](const char* m) {
         log::emit(log::Level::Warn, "pellmora_agent::ipc_server::countdown", m, {}, log::Origin::Peer);
       },
       false},
      {"a client's refused connection",
       [](const char* m) { log::emit(log::Level::Error, "pellmora_agent::ipc_server", m, {}, log::Origin::Peer); },
       false},
  };
  for (const auto& k : after) k.write(k.message);
  guard->flush();
  const std::string file = file_of(time.wall());
  // The ordinary share stops writing close to its three-quarter mark; the allowance is for the
  // last line that did not fit and the one note.
  EXPECT_GE(file.size(), BOUND / 4 * 3 - 200);
  EXPECT_LE(file.size(), BOUND);
  for (const auto& k : after) EXPECT_EQ(file.find(k.message) != std::string::npos, k.written) << k.message;

  // The room kept fills too, and then nothing more is written that day.
  for (int i = 0; i < 2000; ++i) log::warn("pellmora_agent::t", "a warning flood");
  log::info("pellmora_agent::ipc_server::countdown", "too late");
  guard->flush();
  const std::string full = file_of(time.wall());
  EXPECT_EQ(full.find("too late"), std::string::npos);
  // The small margin above the bound allows for the one note saying the bound was reached.
  EXPECT_LE(full.size(), BOUND + 256);
}

TEST_F(LoggingFixture, TheDaysBoundComesFromItsVariableWhenItHoldsANumber) {
  // Only a positive whole number of bytes is taken; zero, a negative number, a unit suffix or
  // empty text leave the built-in bound.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"65536", 65536},     {"1", 1}, {"0", MAX_FILE_BYTES}, {"-5", MAX_FILE_BYTES}, {"64k", MAX_FILE_BYTES},
      {"", MAX_FILE_BYTES},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(limits_from(env_of({{std::string(MAX_BYTES_VARIABLE), text}})).max_file_bytes, bytes) << text;
  }
  EXPECT_EQ(limits_from(env_of({})).max_file_bytes, MAX_FILE_BYTES);
}

TEST_F(LoggingFixture, RolloverAtMidnightUtcGivesTwoFilesWhateverTheLocalZone) {
  // UTC, a zone fourteen hours ahead and one eleven hours behind: in each, two events 200 ms apart
  // across UTC midnight must go to two files named by UTC date.
  for (const char* zone : {"UTC", "<+14>-14", "<-11>+11"}) {
    ScopedZone tz(zone);
    TempDir here;
    time.set(at(LAST_SECOND_OF_THE_DAY, 900));
    Options o = options(false);
    auto guard = init("info", here.path(), o);
    ASSERT_TRUE(guard);
    log::info("t", "before midnight");
    time.set(at(LAST_SECOND_OF_THE_DAY + 1, 100));
    log::info("t", "after midnight");
    guard.reset();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(here.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names, (std::vector<std::string>{"pellmora-agent.log.2026-08-08", "pellmora-agent.log.2026-08-09"}))
        << zone;
    EXPECT_NE(read_file(here.path() / names[0]).find("before midnight"), std::string::npos);
    EXPECT_NE(read_file(here.path() / names[1]).find("after midnight"), std::string::npos);
    EXPECT_EQ(read_file(here.path() / names[1]).find("before midnight"), std::string::npos);
  }
}

TEST_F(LoggingFixture, AFullQueueDropsNewLinesAndAnExistingFileIsAppendedTo) {
  fs::create_directories(logs());
  write_file(logs() / file_name_for(time.wall()), "yesterday's run\n");
  // A queue of three lines with the thread not started, so nothing drains while the five lines are
  // pushed.
  auto writer = DailyFileWriter::open(logs(), time.wall(), /*capacity=*/3, /*start=*/false);
  ASSERT_TRUE(writer) << writer.error().render();
  for (int i = 0; i < 5; ++i) (*writer)->push(time.wall(), "line " + std::to_string(i));
  // The three ordinary lines that fit are kept and the two that find the queue full are dropped
  // and counted.
  EXPECT_EQ((*writer)->dropped(), 2u);
  (*writer)->start();
  (*writer)->flush();
  // The existing day's file is appended to, not truncated, and the kept lines keep their order.
  EXPECT_EQ(file_of(time.wall()), "yesterday's run\nline 0\nline 1\nline 2\n");
  (*writer)->shutdown();
  // After shutdown a push is refused, and the return value says so.
  EXPECT_FALSE((*writer)->push(time.wall(), "after shutdown"));
}

// Ordinary lines take three quarters of the queue: a burst of them never
// leaves a warning or a vital line without a place.
TEST_F(LoggingFixture, AQueueFullOfOrdinaryLinesStillTakesReservedOnes) {
  // Capacity 8: ordinary lines may take three quarters of it, six places, and the last two places
  // stay for reserved lines.
  auto writer = DailyFileWriter::open(logs().parent_path(), time.wall(), /*capacity=*/8, /*start=*/false);
  ASSERT_TRUE(writer) << writer.error().render();
  int taken = 0;
  // push returns true for a queued line, so the sum counts the ordinary lines taken.
  for (int i = 0; i < 10; ++i) taken += (*writer)->push(time.wall(), "ordinary", false);
  EXPECT_EQ(taken, 6);
  EXPECT_TRUE((*writer)->push(time.wall(), "reserved 1", true));
  EXPECT_TRUE((*writer)->push(time.wall(), "reserved 2", true));
  // Reserved lines may use the kept room but not go past the queue's full capacity.
  EXPECT_FALSE((*writer)->push(time.wall(), "reserved 3", true));
  (*writer)->shutdown();
  EXPECT_FALSE((*writer)->push(time.wall(), "after shutdown"));
}

// Four threads of 500 lines each, 2000 in all, far below the queue's capacity, so none may be
// dropped even when every thread logs at once.
TEST_F(LoggingFixture, ManyThreadsLoggingAtOnceLoseNothingBelowTheCap) {
  auto guard = init("info", logs(), options(false));
  ASSERT_TRUE(guard);
  constexpr int THREADS = 4;
  constexpr int LINES = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < LINES; ++i) log::info("t", "line", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  // Resetting the guard writes out everything still queued before the file is counted.
  guard.reset();
  const std::string file = file_of(time.wall());
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), THREADS * LINES);
}

}  // namespace
}  // namespace pellmora_agent::logging
