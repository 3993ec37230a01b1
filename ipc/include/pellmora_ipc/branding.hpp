// The brand the monitoring cloud chooses for the desktop programs: a product
// name and an accent colour. The agent passes both texts on untouched; they
// are cleaned and checked only where they are shown, by the functions here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pellmora/json.hpp>
#include <pellmora/json_writer.hpp>

namespace pellmora_ipc::branding {

namespace json = pellmora::json;

// 0x00BBGGRR: red in the lowest byte. Only the low 24 bits are a colour.
using Color = std::uint32_t;

inline constexpr Color DEFAULT_ACCENT = 0xFF8C5B;  // #5B8CFF
inline constexpr Color BLACK = 0;
inline constexpr Color WHITE = 0xFFFFFFFF;
inline constexpr std::string_view DEFAULT_PRODUCT_NAME = "UPS";
inline constexpr std::size_t MAX_PRODUCT_NAME_CHARS = 100;

struct Brand {
  // The product name as the cloud sent it (JSON key "product_name"); it may
  // hold anything, control and invisible characters included. Shown only
  // through product_name().
  std::optional<std::string> raw_product_name;
  // "#RRGGBB" as the cloud sent it; anything else shows the default accent.
  std::optional<std::string> accent_color;

  bool operator==(const Brand&) const = default;

  // The name to display: invisible characters dropped, trimmed, at most 100
  // characters, "UPS" when nothing is left.
  std::string product_name() const;
  // The accent colour, the default one when absent or not "#RRGGBB".
  Color accent() const;

  static json::Read<Brand> read(const json::Value& v);
  void write(json::Writer& w) const;
};

std::string to_string(const Brand& brand);

// Characters a displayed product name drops: controls, White_Space other than
// the plain space, and format characters.
bool is_invisible(char32_t c);

// "#RRGGBB" (surrounding white space allowed, digits in either case) as a colour.
std::optional<Color> parse_hex(std::string_view text);

// Black or white, whichever contrasts better with the background (WCAG 2.x);
// a tie gives black.
Color text_on(Color background);

}  // namespace pellmora_ipc::branding
