/*
 * Runs real programs (sh, sleep) through process_runner and checks the exit status, the merged
 * output streams, arguments passed unchanged, failures to start or finish, deaths by signal, and
 * the cut at MAX_OUTPUT.
 */
#include "command_runner.hpp"

#include <gtest/gtest.h>

namespace pellmora_agent::platform {
namespace {

TEST(CommandRunner, CapturesExitStatusAndBothStreams) {
  auto r = process_runner()->run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->output, "out\nerr\n");
  EXPECT_EQ(r->describe(), "exit status 3: out");
}

TEST(CommandRunner, ArgumentsReachTheProgramUnchanged) {
  // No shell between us and the program: quotes, semicolons and substitutions stay text.
  const std::vector<std::string> tricky = {"a b", "; touch /tmp/pellmora-pwned", "$(id)", "--message=x\ny", ""};
  // The "sh" after the script becomes $0, so "$@" holds exactly the tricky arguments, and the
  // empty one prints as "[]".
  std::vector<std::string> argv = {"sh", "-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh"};
  argv.insert(argv.end(), tricky.begin(), tricky.end());
  auto r = process_runner()->run(argv);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->output, "[a b][; touch /tmp/pellmora-pwned][$(id)][--message=x\ny][]");
}

TEST(CommandRunner, FailuresToStartAndToFinish) {
  auto missing = process_runner()->run({"pellmora-no-such-program"});
  ASSERT_FALSE(missing);
  // The program's name is the context with_program attached, and ENOENT is the code posix_spawnp
  // returned.
  EXPECT_EQ(missing.error().headline(), "pellmora-no-such-program");
  EXPECT_EQ(missing.error().os_errno(), ENOENT);

  EXPECT_FALSE(process_runner()->run({}));

  auto slow = process_runner(std::chrono::milliseconds(200))->run({"sleep", "30"});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().render().find("killed"), std::string::npos);
}

TEST(CommandRunner, SignalsAndLargeOutput) {
  auto killed = process_runner()->run({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, 9);
  EXPECT_EQ(killed->describe(), "killed by signal 9");

  // More output than is kept: the program still runs to its end.
  auto big = process_runner()->run({"sh", "-c", "head -c 300000 /dev/zero; exit 0"});
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->success());
  EXPECT_EQ(big->output.size(), MAX_OUTPUT);
}

}  // namespace
}  // namespace pellmora_agent::platform
