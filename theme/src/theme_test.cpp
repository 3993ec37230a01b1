#include <pellmora_theme/theme.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pellmora_theme {
namespace {

using pellmora_ipc::payload::ServiceStatus;

TEST(Theme, CardColumnsFollowTheContentWidth) {
  struct Case {
    float width;
    std::uint32_t columns;
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case c : {Case{279, 1}, Case{280, 1}, Case{577, 1}, Case{578, 2}, Case{706, 2}, Case{876, 3}, Case{inf, 1},
                       Case{-inf, 1}, Case{std::nanf(""), 1}, Case{-5, 1}, Case{3e38F, 4294967295U}}) {
    EXPECT_EQ(card_columns(c.width), c.columns) << c.width;
  }
}

TEST(Theme, CardWidthSharesTheRowAndStaysWithinBounds) {
  struct Case {
    float width;
    std::uint32_t columns;
    float expected;
  };
  for (const Case c : {Case{600, 2, 291}, Case{706, 2, 344}, Case{706, 1, 380}, Case{10, 3, 1}, Case{800, 0, 380},
                       Case{std::nanf(""), 2, 280}}) {
    EXPECT_FLOAT_EQ(card_width(c.width, c.columns), c.expected) << c.width << " / " << c.columns;
  }
}

TEST(Theme, BrandDefaultsStandInWithoutAStatus) {
  EXPECT_EQ(product_name(std::nullopt), "UPS");
  EXPECT_EQ(accent(std::nullopt), 0xFF8C5BU);

  ServiceStatus unbranded;
  EXPECT_EQ(product_name(unbranded), "UPS");
  EXPECT_EQ(accent(unbranded), 0xFF8C5BU);

  ServiceStatus branded;
  branded.branding.raw_product_name = "  Acme\u00ADPower\t ";
  branded.branding.accent_color = "#12AB34";
  EXPECT_EQ(product_name(branded), branded.branding.product_name());
  EXPECT_EQ(product_name(branded), "AcmePower");
  EXPECT_EQ(accent(branded), 0x34AB12U);
}

TEST(Theme, TextOnPicksTheBetterContrast) {
  EXPECT_EQ(text_on(0x000000), 0xFFFFFFFFU);
  EXPECT_EQ(text_on(0xFFFFFF), 0U);
  EXPECT_EQ(text_on(0xFF8C5B), pellmora_ipc::branding::text_on(0xFF8C5B));
}

}  // namespace
}  // namespace pellmora_theme
