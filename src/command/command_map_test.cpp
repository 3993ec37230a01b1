/*
 * Tests pin the command map at its edges: codes just outside 1 to 6 yield nothing, instant-command
 * names match only byte for byte, and a list of reported names becomes tokens in first-seen order,
 * with repeats and unknown names dropped.
 */
#include "command_map.hpp"

#include <gtest/gtest.h>

namespace pellmora_agent::command_map {
namespace {

TEST(CommandMap, CodesMapToNamesAndTokensOnlyFromOneToSix) {
  struct Case {
    std::uint8_t code;
    std::optional<std::string_view> instant_command;
    std::optional<std::string_view> token;
  };
  const Case cases[] = {
      {0, std::nullopt, std::nullopt},
      {1, "beeper.enable", "beeper_enable"},
      {2, "beeper.disable", "beeper_disable"},
      {3, "beeper.mute", "beeper_mute"},
      {4, "test.battery.start.quick", "battery_test_quick"},
      {5, "test.battery.start.deep", "battery_test_deep"},
      {6, "test.battery.stop", "battery_test_cancel"},
      {7, std::nullopt, std::nullopt},
      {255, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The code is traced as an int, since a uint8_t would print as a character and make a failing
    // case hard to read.
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(ctype_to_instant_command(c.code), c.instant_command);
    EXPECT_EQ(ctype_to_token(c.code), c.token);
  }
}

TEST(CommandMap, InstantCommandNamesMatchExactlyOrNotAtAll) {
  EXPECT_EQ(instant_command_to_token("beeper.enable"), "beeper_enable");
  for (std::string_view near_miss :
       {"Beeper.enable", "BEEPER.ENABLE", " beeper.enable", "beeper.enable ", "test.battery.start", ""}) {
    SCOPED_TRACE(near_miss);
    EXPECT_EQ(instant_command_to_token(near_miss), std::nullopt);
  }
}

TEST(CommandMap, NamesBecomeTokensOnceEachInFirstSeenOrder) {
  // "test.battery.start" has no table entry, so it is dropped, and the second "beeper.mute" adds
  // nothing: five names give three tokens.
  const std::vector<std::string> names{"test.battery.stop", "test.battery.start", "beeper.mute", "beeper.mute",
                                       "beeper.enable"};
  EXPECT_EQ(instant_commands_to_tokens(names),
            (std::vector<std::string>{"battery_test_cancel", "beeper_mute", "beeper_enable"}));
  EXPECT_TRUE(instant_commands_to_tokens({}).empty());
}

}  // namespace
}  // namespace pellmora_agent::command_map
