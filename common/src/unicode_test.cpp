#include <pellmora/unicode.hpp>

#include <gtest/gtest.h>

namespace pellmora::unicode {
namespace {

TEST(Utf8, FirstInvalidByte) {
  struct Case {
    std::string text;
    std::optional<std::size_t> bad;
  };
  const std::vector<Case> cases = {
      {"plain ascii text longer than eight", std::nullopt},
      {"h\xC3\xA9llo \xF0\x9F\x94\x8B", std::nullopt},
      {"abc\x80", 3},
      {"\xC3", 0},              // truncated
      {"ok\xE2\x82", 2},        // truncated three-byte
      {"\xC1\xBF", 0},          // overlong two-byte
      {"\xE0\x80\xAF", 0},      // overlong three-byte
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"12345678\xFF", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(first_invalid_utf8(c.text), c.bad) << c.text;
}

TEST(Utf8, TrimUsesWhiteSpaceProperty) {
  EXPECT_EQ(trim("\t\xC2\xA0 name \xE3\x80\x80\n"), "name");  // NBSP, ideographic space
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not White_Space
  EXPECT_EQ(trim_end("a  "), "a");
  EXPECT_EQ(trim("   "), "");
}

TEST(Utf8, InvisibleSet) {
  for (char32_t c : {0x00u, 0x1Fu, 0x7Fu, 0x9Fu, 0xA0u, 0x2007u, 0x200Bu, 0x200Du, 0xFEFFu, 0xADu, 0xE0041u, 0x3000u}) {
    EXPECT_TRUE(is_invisible(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x20u, 0x41u, 0x301u, 0x1F50Bu, 0xE000u, 0x10FFFFu}) {
    EXPECT_FALSE(is_invisible(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace pellmora::unicode
