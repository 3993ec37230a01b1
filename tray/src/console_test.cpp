#include "console.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <optional>
#include <string>

#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>

namespace pellmora_tray::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellmora::testing::eventually;
using pellmora::testing::read_file;
using pellmora::testing::TempDir;
using pellmora::testing::write_file;

// A stand-in for pellmora-settings: it notes its pid, its session and its
// open descriptors, then runs until the test lets it end or its folder is gone.
void write_stub(const fs::path& dir) {
  const fs::path stub = dir / "pellmora-settings";
  write_file(stub,
             "#!/bin/sh\n"
             "d='" +
                 dir.string() +
                 "'\n"
                 "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $(ls /proc/$$/fd | tr '\\n' ' ')\" > \"$d/started.$$\"\n"
                 "while [ -d \"$d\" ] && [ ! -e \"$d/stop\" ]; do sleep 0.05; done\n");
  fs::permissions(stub, fs::perms::owner_all);
}

std::size_t started_count(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with("started.") ? 1 : 0;
  return n;
}

enum class Opened { started, already, failed };
Opened outcome(const std::expected<bool, OpenError>& r) {
  if (!r) return Opened::failed;
  return *r ? Opened::started : Opened::already;
}

ConfigWindow::Locate tray_in(const fs::path& dir) {
  return [dir]() -> std::expected<fs::path, std::error_code> { return dir / "pellmora-tray"; };
}

TEST(ConfigWindow, PathsBesideTheTray) {
  EXPECT_EQ(beside("/opt/pellmora/pellmora-tray"), fs::path("/opt/pellmora/pellmora-settings"));
  EXPECT_EQ(beside("pellmora-tray"), fs::path("./pellmora-settings"));
  // Installed, both programs are in /usr/bin; a tray whose file an upgrade
  // replaced while it runs still finds the new settings program there.
  EXPECT_EQ(beside("/usr/bin/pellmora-tray"), fs::path("/usr/bin/pellmora-settings"));
  EXPECT_EQ(beside("/usr/bin/pellmora-tray (deleted)"), fs::path("/usr/bin/pellmora-settings"));
  EXPECT_EQ(with_extension("pellmora-settings"), "pellmora-settings");
}

TEST(ConfigWindow, MissingProgramAndUnknownSelfAreReported) {
  TempDir dir("tray-console");
  ConfigWindow missing(tray_in(dir.path()));
  const auto got = missing.open();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), (dir / "pellmora-settings").string() + " is not there");
  EXPECT_EQ(got.error().debug(), "Missing(\"" + (dir / "pellmora-settings").string() + "\")");
  EXPECT_FALSE(missing.is_open());

  ConfigWindow lost([]() -> std::expected<fs::path, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  });
  const auto none = lost.open();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cannot locate this executable: No such file or directory");

  write_file(dir / "pellmora-settings", "not a program");
  fs::permissions(dir / "pellmora-settings", fs::perms::owner_read);
  const auto refused = ConfigWindow(tray_in(dir.path())).open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the system refused to start it: Permission denied");
}

TEST(ConfigWindow, StartsOneDetachedChildAtATimeAndLeavesItRunning) {
  TempDir dir("tray-console");
  write_stub(dir.path());
  // A descriptor without close-on-exec, as FLTK's wake-up pipe is.
  const int leaked = ::dup2(::open("/dev/null", O_RDONLY | O_CLOEXEC), 47);
  ASSERT_EQ(leaked, 47);

  pid_t first = -1;
  const auto sink = std::make_shared<pellmora::log::MemorySink>();
  const pellmora::log::ScopedSink scoped(sink);
  {
    std::optional<ConfigWindow> window(std::in_place, tray_in(dir.path()));
    ASSERT_EQ(outcome(window->open()), Opened::started);
    first = window->child();
    EXPECT_EQ(outcome(window->open()), Opened::already) << "the first one still runs";
    ASSERT_TRUE(eventually([&] { return started_count(dir.path()) == 1; }, 10s));
    std::istringstream line(read_file(dir / ("started." + std::to_string(first))));
    pid_t pid = 0;
    pid_t session = 0;
    line >> pid >> session;
    EXPECT_EQ(session, pid) << "a session of its own";
    std::string fd;
    while (line >> fd) EXPECT_NE(fd, "47") << "inherited descriptors are closed";

    write_file(dir / "stop", "");
    ASSERT_TRUE(eventually([&] { return !window->is_open(); }, 10s)) << "the ended child is reaped";
    EXPECT_NE(::kill(first, 0), 0) << "no zombie left";
    fs::remove(dir / "stop");
    ASSERT_EQ(outcome(window->open()), Opened::started) << "after it ended, a new one starts";
    first = window->child();

    window.reset();  // the tray quits
    ASSERT_EQ(sink->count("leaving the configuration window running"), 1U);
    EXPECT_EQ(sink->records().back().field("pid"), std::to_string(first));
    ConfigWindow never_started(tray_in(dir.path()));
  }
  EXPECT_EQ(sink->count("leaving the configuration window running"), 1U) << "nothing to leave without a child";
  EXPECT_EQ(::kill(first, 0), 0) << "the settings program outlives the tray";
  write_file(dir / "stop", "");
  int status = 0;
  EXPECT_EQ(::waitpid(first, &status, 0), first);
  ::close(leaked);
}

}  // namespace
}  // namespace pellmora_tray::console
