#include <pellmora/testing/process.hpp>

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include <pellmora/testing/files.hpp>
#include <pellmora/testing/line_client.hpp>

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
    EXPECT_FALSE(child.running());  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
    EXPECT_EQ(child.wait(), -1);    // waits for nobody else's child either
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid no longer names our child
}

TEST(Process, AliveSeesTheEndAndWaitStillGivesTheCode) {
  TempDir dir;
  Process child = Process::start("/bin/sh", shell(dir, "exec sleep 30"));
  EXPECT_TRUE(child.alive());
  EXPECT_GT(child.resident_kib(), 0);
  EXPECT_GE(child.open_descriptors(), 3);
  child.signal(SIGKILL);
  ASSERT_TRUE(eventually([&] { return !child.alive(); }, 10s));
  EXPECT_TRUE(child.running());  // ended, not yet waited for
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
}

// Against a server that answers each line it reads with the same line.
TEST(LineClient, SendsAndReadsLinesWithBoundedWaits) {
  TempDir dir;
  const auto path = dir / "echo.sock";
  Process echo = Process::start("/usr/bin/python3", Launch{.args = {"-c", R"(
import socket, sys
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen()
while True:
    f = s.accept()[0].makefile("rwb")
    for line in f:
        f.write(line); f.flush()
)",
                                                                    path.string()},
                                                           .output_dir = dir.path()});
  ASSERT_TRUE(wait_for_socket(path, 10s)) << echo.err();

  LineClient client(path);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(client.send("one\ntw"));
  EXPECT_EQ(client.line(), "one");
  EXPECT_EQ(client.line(100ms), std::nullopt);  // half a line is not a line
  EXPECT_TRUE(client.send("o\n"));
  EXPECT_EQ(client.line(), "two");
  client.close();
  EXPECT_FALSE(client.send("three\n"));
  EXPECT_EQ(echo.stop(), 128 + SIGTERM);
  EXPECT_FALSE(LineClient(path).connected());
}

TEST(Process, RunsAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  TempDir dir;
  Launch launch = shell(dir, "id -u; id -g; id -G");
  launch.user = NOBODY;
  const Ran ran = run_program("/bin/sh", launch);
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "65534\n65534\n65534\n");
}

TEST(Process, AnotherUserRunsAProgramKeptWhereOnlyRootMayEnter) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  TempDir hidden;  // 0700, as a clone under mktemp -d is
  const std::filesystem::path program = hidden / "sh";
  std::filesystem::copy_file("/bin/sh", program);
  Launch launch = shell(hidden, "id -u");
  launch.user = NOBODY;
  const Ran ran = run_program(program, launch);
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "65534\n");
}

TEST(Process, ForkRunsAFunctionOfTheTestInAChild) {
  Process same_user = Process::fork([] { return 7; });
  EXPECT_EQ(same_user.wait(), 7);
  Process throws = Process::fork([]() -> int { throw std::runtime_error("escaped"); });
  EXPECT_EQ(throws.wait(), 125);
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  Process nobody = Process::fork([] { return ::getuid() == NOBODY && ::getgid() == NOBODY ? 0 : 1; }, NOBODY);
  EXPECT_EQ(nobody.wait(), 0);
}

}  // namespace
}  // namespace pellmora::testing
