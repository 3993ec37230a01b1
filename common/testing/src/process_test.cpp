#include "pellmora/testing/process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "pellmora/testing/files.hpp"

namespace pellmora::testing {
namespace {

using namespace std::chrono_literals;

Launch shell(const TempDir& dir, std::string script) {
  return Launch{.args = {"-c", std::move(script)}, .env = {{"PATH", "/usr/bin:/bin"}}, .output_dir = dir.path()};
}

TEST(Process, CapturesOutputAndExitCode) {
  TempDir dir;
  const Ran ran = run_program("/bin/sh", shell(dir, "echo out; echo err >&2; echo \"$PATH\"; exit 7"));
  EXPECT_EQ(ran.code, 7);
  EXPECT_EQ(ran.out, "out\n/usr/bin:/bin\n");
  EXPECT_EQ(ran.err, "err\n");
}

TEST(Process, StopEscalatesToSigkillWhenSigtermIsIgnored) {
  TempDir dir;
  Process polite = Process::start("/bin/sh", shell(dir, "exec sleep 30"));
  EXPECT_EQ(polite.stop(), 128 + SIGTERM);
  Process stubborn = Process::start("/bin/sh", shell(dir, "trap '' TERM; echo up; while :; do sleep 0.05; done"));
  ASSERT_TRUE(eventually([&] { return stubborn.out() == "up\n"; }, 10s));
  EXPECT_EQ(stubborn.stop(200ms), 128 + SIGKILL);
  EXPECT_FALSE(stubborn.running());
}

TEST(Process, OwnerThatGoesKillsTheChild) {
  TempDir dir;
  pid_t pid = -1;
  {
    Process child = Process::start("/bin/sh", shell(dir, "exec sleep 30"));
    pid = child.pid();
    Process moved = std::move(child);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.wait(), -1);  // waits for nobody else's child either
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid no longer names our child
}

TEST(Process, RunsAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  TempDir dir;
  Launch launch = shell(dir, "id -u; id -g; id -G");
  launch.user = kNobody;
  const Ran ran = run_program("/bin/sh", launch);
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "65534\n65534\n65534\n");
}

}  // namespace
}  // namespace pellmora::testing
