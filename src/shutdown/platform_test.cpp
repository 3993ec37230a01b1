#include "platform.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/scoped_env.hpp>

namespace pellmora_agent::shutdown::platform {
namespace {

namespace fs = std::filesystem;

using pellmora::testing::read_file;

// A private folder holding a fake `systemctl` that writes its arguments, one
// per line, to argv.txt and then exits with `exit_code` after printing `say`.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(int exit_code = 0, std::string say = "") {
    const auto script = dir() / "systemctl";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << argv_file().string() << "'\n"
                          << "printf '%s\\n' '" << say << "' >&2\n"
                          << "exit " << exit_code << "\n";
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  const fs::path& dir() const { return dir_.path(); }
  fs::path argv_file() const { return dir() / "argv.txt"; }
  bool called() const { return fs::exists(argv_file()); }

 private:
  pellmora::testing::TempDir dir_{"pellmora-halt"};
};

// Runs `body` in a child process whose PATH is only the fake's folder, so the
// real systemctl can never be reached, and returns what the child wrote. The
// armed flag set in the child never reaches this test process.
std::string in_child(const FakeSystemctl& fake, const std::function<std::string()>& body) {
  const auto result = fake.dir() / "result.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PATH", fake.dir().c_str(), 1);
    std::ofstream out(result);  // opened before the body may drop privileges
    out << body();
    out.close();
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return read_file(result);
}

std::string outcome_text(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }

const std::string REASON = "UPS usb:serial:AB 12: low battery, automatic shutdown (pellmora-agent)";

TEST(RealHalt, ArmedServiceAsksSystemdForAnOrderlyPowerOff) {
  FakeSystemctl fake;
  const auto got = in_child(fake, [] {
    arm();
    return outcome_text(real_halt()->power_off(REASON));
  });
  EXPECT_EQ(got, "ok");
  EXPECT_EQ(read_file(fake.argv_file()), "poweroff\n--message=" + REASON + "\n");
}

TEST(RealHalt, RefusedPowerOffReportsWhatSystemctlSaid) {
  FakeSystemctl fake(1, "Failed to power off system via logind: Access denied");
  const auto got = in_child(fake, [] {
    arm();
    return outcome_text(real_halt()->power_off(REASON));
  });
  EXPECT_EQ(got, "systemctl poweroff: exit status 1: Failed to power off system via logind: Access denied");
}

TEST(RealHalt, ArmedButNotRootIsRefusedWithoutRunningSystemctl) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  FakeSystemctl fake;
  const auto got = in_child(fake, [] {
    arm();
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("could not drop privileges");
    return outcome_text(real_halt()->power_off(REASON));
  });
  EXPECT_EQ(got, NO_PRIVILEGE);
  EXPECT_FALSE(fake.called());
}

TEST(RealHalt, UnarmedProcessNeverRunsSystemctl) {
  ASSERT_FALSE(armed()) << "a test armed the test process itself";
  FakeSystemctl fake;
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  std::expected<void, std::string> r;
  {
    const pellmora::testing::ScopedEnv path("PATH", fake.dir().c_str());
    pellmora::log::ScopedSink guard(sink);
    r = real_halt()->power_off(REASON);
  }

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NOT_ARMED);
  EXPECT_FALSE(fake.called());
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, pellmora::log::Level::Error);
  EXPECT_EQ(records[0].message, NOT_ARMED);
  EXPECT_EQ(records[0].field("reason"), REASON);
}

}  // namespace
}  // namespace pellmora_agent::shutdown::platform
