#include "grammar.hpp"

#include <gtest/gtest.h>

namespace pellmora_agent::cli::grammar {
namespace {

TEST(Jaro, SimilarityDecidesSuggestions) {
  struct Case {
    const char* a;
    const char* b;
    bool suggested;
  };
  const Case cases[] = {
      {"stat", "status", true},      // the classic typo
      {"version", "verbose", true},  // clap suggests --verbose for --version on a subcommand
      {"USB", "usb", false},         // matching is case-sensitive
      {"unset", "usb", false},
      {"json", "config", false},
      {"Beeper-Mute", "beeper-mute", true},
      {"", "", true},
      {"x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jaro(c.a, c.b) > 0.7, c.suggested) << c.a << " / " << c.b << " = " << jaro(c.a, c.b);
  }
  EXPECT_DOUBLE_EQ(jaro("stat", "status"), (1.0 + 4.0 / 6.0 + 1.0) / 3.0);
  EXPECT_DOUBLE_EQ(jaro("abc", "abc"), 1.0);
}

}  // namespace
}  // namespace pellmora_agent::cli::grammar
