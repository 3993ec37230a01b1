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

}  // namespace
}  // namespace pellmora_chrome::countdown
