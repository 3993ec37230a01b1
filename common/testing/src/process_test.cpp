#include <pellmora/testing/process.hpp>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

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

// Whether the process `pid` is stopped (state T in /proc).
bool stopped(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end != std::string::npos && stat.compare(end, 4, ") T ") == 0;
}

// Whether the process `pid` is gone: reaped, so every thread of it has run its
// exit (a zombie may still have threads on their way out).
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The shell that started a test run may leave while the run goes on (a job
// started in the background): the run's process group then loses its last tie
// to the session, and the kernel hangs up every member of it that is stopped
// (SIGHUP, then SIGCONT). A program the test holds stopped lives on only in a
// group of its own.
TEST(Process, AHeldProgramOutlivesTheShellThatStartedTheRun) {
  TempDir dir;
  for (const bool own_group : {false, true}) {
    const std::filesystem::path leave = dir.path() / (own_group ? "leave-own" : "leave-shared");
    const std::filesystem::path verdict = dir.path() / (own_group ? "own" : "shared");
    // The shell, leading a group of its own as one with job control does,
    // starts the run (its child, in its group) and leaves once the run holds
    // its program stopped.
    Process job = Process::fork([&] {
      if (::setpgid(0, 0) != 0) return 2;
      Process run = Process::fork([&] {
        // How the held program ended, or the step that went wrong.
        const auto ending = [&]() -> std::string {
          const pid_t shell_pid = ::getppid();
          Launch launch = shell(dir, "echo up; exec sleep 30");
          launch.tag = own_group ? "own" : "shared";
          launch.own_group = own_group;
          Process held = Process::start("/bin/sh", launch);
          if (!eventually([&] { return held.out() == "up\n"; }, 30s)) return "never started";
          held.signal(SIGSTOP);
          if (!eventually([&] { return stopped(held.pid()); }, 30s)) return "never stopped";
          write_file(leave, "");
          // A new parent alone does not mean the hangup was sent: the kernel
          // hangs up the orphaned group when the shell's last thread exits,
          // after the run was handed to another parent. Once the test has
          // reaped the shell, it has, and its SIGCONT has already woken the
          // program: a program still stopped was not hung up. One that was
          // must be left to die of it, since a fatal signal sent while it is
          // on its way to take the pending SIGHUP would end it first.
          if (!eventually([&] { return gone(shell_pid); }, 30s)) return "the shell stayed";
          if (stopped(held.pid())) {
            held.signal(SIGCONT);
            held.signal(SIGTERM);
          }
          return std::to_string(held.wait());
        };
        write_file(verdict, ending());
        return 0;
      });
      if (!eventually([&] { return std::filesystem::exists(leave); }, 30s)) return 3;
      // Gone at once, without ending the run as `run` going out of scope would.
      ::_exit(0);
    });
    EXPECT_EQ(job.wait(), 0);
    ASSERT_TRUE(eventually([&] { return !read_file(verdict).empty(); }, 30s)) << own_group;
    // In the run's group the hangup ends it; in its own, only the run's SIGTERM.
    EXPECT_EQ(read_file(verdict), std::to_string(128 + (own_group ? SIGTERM : SIGHUP))) << own_group;
  }
}

}  // namespace
}  // namespace pellmora::testing
