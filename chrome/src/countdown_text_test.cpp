#include <gtest/gtest.h>

#include <pellmora_chrome/countdown.hpp>

namespace pellmora_chrome::countdown {
namespace {

using pellmora_ipc::shutdown::ShutdownCause;

TEST(CountdownTexts, CountdownLineBySecondsLeft) {
  EXPECT_EQ(countdown_text(0), "Shutting down\u2026");
  EXPECT_EQ(countdown_text(1), "This computer will shut down in 1 second.");
  EXPECT_EQ(countdown_text(2), "This computer will shut down in 2 seconds.");
  EXPECT_EQ(countdown_text(4294967295U), "This computer will shut down in 4294967295 seconds.");
}

TEST(CountdownTexts, HeadlineByCause) {
  EXPECT_EQ(headline(ShutdownCause::LowBattery, "Back-UPS 700"),
            "The power is out and the battery in UPS \u201c"
            "Back-UPS 700\u201d is nearly empty.");
  EXPECT_EQ(headline(ShutdownCause::TimeCap, "rack@2"), "UPS \u201crack@2\u201d has been on battery for too long.");
}

// The notes under the buttons claim only what the tray knows. While the
// service does not answer it may have stopped, and then nothing counts down
// or shuts the computer down; an answer that got no reply may or may not have
// reached the service, and is not a refusal.
TEST(CountdownTexts, NotesUnderTheButtonsClaimOnlyWhatIsKnown) {
  EXPECT_EQ(OFFLINE_NOTE,
            "The UPS service is not answering, so these buttons cannot reach it. If the service is still running, so "
            "is its countdown, and this computer will be shut down when it ends. To answer, run \u201cpellmora-agent "
            "shutdown ignore\u201d (or \u201cdefer\u201d) from a terminal, or restart the UPS agent service.");
  EXPECT_EQ(unanswered_note("answering the automatic shutdown: the connection was interrupted"),
            "Your answer may not have reached the UPS service (answering the automatic shutdown: the connection was "
            "interrupted). If the countdown goes on, answer again.");
  EXPECT_EQ(refusal_note("no countdown to postpone is running"),
            "The UPS service refused your answer (no countdown to postpone is running). The countdown is still "
            "running and this computer will still be shut down.");
}

}  // namespace
}  // namespace pellmora_chrome::countdown
