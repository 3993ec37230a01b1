/*
 * Tests the desktop logging setup against real temporary folders. It covers choosing the folder
 * from a fake environment lookup, creating the folder and appending across a reopen, stamping
 * lines from a fake clock, size-based rotation with and without permission, and falling back to a
 * silent sink. Each case drops its sink with reset() before reading the file back.
 */
#include <pellmora_ipc/logging.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <pellmora/log.hpp>
#include <pellmora/testing/fake_clock.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/scoped_env.hpp>

namespace pellmora_ipc::logging {
namespace {

namespace fs = std::filesystem;
namespace log = pellmora::log;
using pellmora::testing::read_file;
using pellmora::testing::TempDir;
using pellmora::testing::write_file;

// Writes straight to the sink, bypassing the global logger's enabled check, so no level filtering
// applies here.
void write_event(log::Sink& sink, log::Level level, std::string_view message) {
  const std::vector<log::Field> fields{{"uid", "mock-online"}};
  sink.write(log::Event{level, "pellmora_tray::app", message, fields});
}

TEST(DesktopLog, FolderFollowsXdgStateHomeThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> folder;
  };
  // An empty or relative XDG_STATE_HOME falls back to HOME, and with no usable HOME there is no
  // folder at all.
  const Case cases[] = {
      {{{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, fs::path("/s/pellmora-tray")},
      {{{"HOME", "/h"}}, fs::path("/h/.local/state/pellmora-tray")},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, fs::path("/h/.local/state/pellmora-tray")},
      {{{"XDG_STATE_HOME", "relative"}, {"HOME", "/h"}}, fs::path("/h/.local/state/pellmora-tray")},
      {{}, std::nullopt},
      {{{"HOME", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Stands in for getenv, reporting any name missing from the map as unset.
    const auto got = folder_for("pellmora-tray", [&](std::string_view name) -> std::optional<std::string> {
      const auto found = c.env.find(std::string(name));
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(got, c.folder);
  }
}

TEST(DesktopLog, FirstStartCreatesFolderAndAppendsInfoAndAbove) {
  TempDir dir("desktop-log");
  const fs::path folder = dir.path() / "deep" / "pellmora-tray";
  auto sink = open_file_sink(folder, "pellmora-tray", Rotation::Allowed);
  ASSERT_TRUE(sink);
  EXPECT_FALSE(sink->enabled(log::Level::Debug, "x"));
  EXPECT_TRUE(sink->enabled(log::Level::Info, "x"));
  write_event(*sink, log::Level::Info, "resident starting");
  sink.reset();
  // Reopening must append, so the first line survives and comes before the second.
  sink = open_file_sink(folder, "pellmora-tray", Rotation::Allowed);
  write_event(*sink, log::Level::Warn, "second start");
  sink.reset();
  const std::string text = read_file(folder / "pellmora-tray.log");
  EXPECT_NE(text.find("INFO"), std::string::npos);
  EXPECT_NE(text.find("pellmora_tray::app: resident starting uid=mock-online\n"), std::string::npos) << text;
  EXPECT_NE(text.find("second start"), std::string::npos);
  EXPECT_LT(text.find("resident starting"), text.find("second start"));
  // Index 4 is the dash that follows a four-digit year in the UTC stamp.
  EXPECT_EQ(text[4], '-');  // begins with the UTC time
  // The 0600 open mode leaves others without read permission.
  EXPECT_EQ(fs::status(folder / "pellmora-tray.log").permissions() & fs::perms::others_read, fs::perms::none);
}

TEST(DesktopLog, StampsEachLineWithTheTimeOfItsClock) {
  TempDir dir("desktop-log");
  pellmora::testing::FakeClock clock;
  // 56,789,012 microseconds past the minute prints as second 56 with the fraction .789012.
  clock.set(pellmora::Clock::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 8 / 8).time_since_epoch() +
                                      std::chrono::hours(12) + std::chrono::minutes(34) +
                                      std::chrono::microseconds(56'789'012)));
  auto sink = open_file_sink(dir.path(), "pellmora-tray", Rotation::Allowed, clock.clock());
  ASSERT_TRUE(sink);
  write_event(*sink, log::Level::Info, "resident starting");
  // Twelve hours on carries the stamp past midnight into the next day, so the date must roll along
  // with the time.
  clock.advance(std::chrono::hours(12));
  write_event(*sink, log::Level::Warn, "resident stopping");
  sink.reset();
  EXPECT_EQ(read_file(dir / "pellmora-tray.log"),
            "2026-08-08T12:34:56.789012Z INFO pellmora_tray::app: resident starting uid=mock-online\n"
            "2026-08-09T00:34:56.789012Z WARN pellmora_tray::app: resident stopping uid=mock-online\n");
}

TEST(DesktopLog, RotatesAtTwoMebibytesKeepingOneOldGeneration) {
  struct Case {
    std::uintmax_t size;
    Rotation rotation;
    bool rotated;
  };
  // ROTATE_AT itself triggers rotation and one byte less does not, while Forbidden keeps appending
  // even past the limit.
  const Case cases[] = {
      {ROTATE_AT, Rotation::Allowed, true},
      {ROTATE_AT - 1, Rotation::Allowed, false},
      {ROTATE_AT + 10, Rotation::Forbidden, false},  // a second instance leaves the running one's log alone
  };
  for (const auto& c : cases) {
    TempDir dir("desktop-log");
    const fs::path log_path = dir / "p.log";
    const fs::path old_path = dir / "p.log.old";
    // The old file that already exists shows that rotation replaces it with the full log rather
    // than keeping three files.
    write_file(old_path, "older generation");
    write_file(log_path, std::string(c.size, 'x'));
    auto sink = open_file_sink(dir.path(), "p", c.rotation);
    ASSERT_TRUE(sink);
    write_event(*sink, log::Level::Info, "fresh");
    sink.reset();
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old_path), c.size);
      EXPECT_EQ(read_file(log_path).find('x'), std::string::npos) << "a new file is begun";
    } else {
      EXPECT_EQ(read_file(old_path), "older generation");
      EXPECT_GT(fs::file_size(log_path), c.size);
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    // Either way, only the log and one old generation remain.
    EXPECT_EQ(files, 2U);
  }
}

TEST(DesktopLog, WithoutAFolderLoggingIsSilent) {
  TempDir dir("desktop-log");
  write_file(dir / "pellmora-tray", "a file where the folder should be");
  EXPECT_EQ(open_file_sink(dir / "pellmora-tray", "pellmora-tray", Rotation::Allowed), nullptr);

  const log::ScopedSink keep(log::current_sink());
  {
    pellmora::testing::ScopedEnv state("XDG_STATE_HOME", dir.path().c_str());
    init("pellmora-tray");
    // Even Error is disabled, so init fell back to the silent sink, and the file in the way is
    // left untouched.
    EXPECT_FALSE(log::enabled(log::Level::Error, "x"));
    EXPECT_EQ(read_file(dir / "pellmora-tray"), "a file where the folder should be");
  }
  {
    // With both variables unset, folder_for finds nothing and init again installs the silent sink.
    pellmora::testing::ScopedEnv state("XDG_STATE_HOME", nullptr);
    pellmora::testing::ScopedEnv home("HOME", nullptr);
    init("pellmora-tray");
    EXPECT_FALSE(log::enabled(log::Level::Error, "x"));
  }
  {
    pellmora::testing::ScopedEnv state("XDG_STATE_HOME", dir.path().c_str());
    // A fresh name gives a folder that can be created, so the global calls log to other/other.log
    // and Debug is filtered out.
    init("other");
    log::info("pellmora_tray", "resident starting", {{"version", "0.5.3"}});
    log::debug("pellmora_tray", "never written");
    const std::string text = read_file(dir / "other" / "other.log");
    EXPECT_NE(text.find("resident starting version=0.5.3"), std::string::npos) << text;
    EXPECT_EQ(text.find("never written"), std::string::npos);
  }
}

}  // namespace
}  // namespace pellmora_ipc::logging
