#include <pellmora_ipc/branding.hpp>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace pellmora_ipc::branding {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(BrandProductName, CleansTrimsAndCuts) {
  struct Case {
    const char* name;
    std::optional<std::string> raw;
    std::string shown;
  };
  const std::string letters100 = repeat("a", 100);
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "UPS"},
      {"empty", "", "UPS"},
      {"only spaces", "    ", "UPS"},
      {"only invisible", "\u200B\uFEFF\u00AD", "UPS"},
      {"plain", "Acme Power", "Acme Power"},
      {"tab joins words", "Acme\tPower", "AcmePower"},
      {"line break joins words", "Acme\r\nPower", "AcmePower"},
      {"no-break space joins words", "Acme\u00A0Power", "AcmePower"},
      {"ideographic space and controls", "\u3000Acme\x7F\u0085", "Acme"},
      {"150 letters keep 100", repeat("b", 150), repeat("b", 100)},
      {"cut ending in spaces drops them", repeat("c", 98) + "   dddd", repeat("c", 98)},
      {"leading spaces trimmed before the cut", "     " + letters100, letters100},
      {"emoji count as one character", repeat("\U0001F50B", 120), repeat("\U0001F50B", 100)},
      {"combining marks stay", "Cafe\u0301", "Cafe\u0301"},
      {"invalid UTF-8 built in code", std::string("Acme\xFF"), "UPS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((Brand{c.raw, std::nullopt}.product_name()), c.shown) << c.name;
  }
}

TEST(BrandAccent, ParsesHexOrFallsBack) {
  struct Case {
    const char* text;
    std::optional<Color> color;
  };
  const Case cases[] = {
      {"#5B8CFF", 0xFF8C5B},          {"#5b8cff", 0xFF8C5B},      {" \t#102030\n", 0x302010},
      {"\u3000#102030", 0x302010},    {"#000000", 0x000000},      {"5B8CFF", std::nullopt},
      {"#5B8CF", std::nullopt},       {"#5B8CFF0", std::nullopt}, {"#5B8CFG", std::nullopt},
      {"\uFF035B8CFF", std::nullopt}, {"", std::nullopt},         {"#+1+2+3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_hex(c.text), c.color) << c.text;
  }
  EXPECT_EQ(Brand{}.accent(), DEFAULT_ACCENT);
  EXPECT_EQ((Brand{std::nullopt, "#000000"}.accent()), BLACK);
  EXPECT_EQ((Brand{std::nullopt, "blue"}.accent()), DEFAULT_ACCENT);
}

TEST(BrandTextOn, FollowsWcagContrast) {
  struct Case {
    Color background, text;
  };
  const Case cases[] = {
      {DEFAULT_ACCENT, BLACK}, {0xFFFFFF, BLACK}, {0x000000, WHITE}, {0x757575, WHITE}, {0x767676, BLACK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_on(c.background), c.text) << std::hex << c.background;
  }
}

TEST(BrandInvisible, ExactlyTheListedCharacters) {
  for (char32_t c : {U'\0', U'\x1F', U'\x7F', U'\x9F', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028', U'\u202F',
                     U'\u205F', U'\u3000', U'\u00AD', U'\u200B', U'\uFEFF', U'\U000E0001', U'\U000E007F'}) {
    EXPECT_TRUE(is_invisible(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {U' ', U'A', U'\u00E9', U'\u0301', U'\u4E2D', U'\U0001F50B', U'\uE000', U'\U000E0080'}) {
    EXPECT_FALSE(is_invisible(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(BrandJson, WritesBothKeysAndReadsLeniently) {
  EXPECT_EQ(testing::write_text(Brand{}), R"({"product_name":null,"accent_color":null})");
  EXPECT_EQ(testing::write_text(Brand{"Acme", "#010203"}), R"({"product_name":"Acme","accent_color":"#010203"})");
  testing::expect_round_trip(Brand{"A\u200B\"b\n", std::nullopt});
  testing::expect_reads<Brand>({
      {"empty object", "{}", ""},
      {"extra key and other order", R"({"accent_color":"#fff","x":[{}],"product_name":"n"})", ""},
      {"accent as number", R"({"accent_color":5})", "invalid type: number"},
      {"name twice", R"({"product_name":"a","product_name":"b"})", "duplicate key `product_name`"},
      {"not an object", R"("Acme")", "invalid type: string"},
  });
  EXPECT_EQ(testing::read_text<Brand>("{}").value(), Brand{});
}

}  // namespace
}  // namespace pellmora_ipc::branding
