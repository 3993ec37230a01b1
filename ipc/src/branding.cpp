#include <pellmora_ipc/branding.hpp>

#include <cmath>

#include <pellmora/unicode.hpp>
#include "record_kit.hpp"

namespace pellmora_ipc::branding {

namespace unicode = pellmora::unicode;

bool is_invisible(char32_t c) { return unicode::is_invisible(c); }

std::string Brand::product_name() const {
  if (!raw_product_name) return std::string(DEFAULT_PRODUCT_NAME);
  // The reader only ever holds valid UTF-8, but a brand built in code may not;
  // a name that cannot be decoded is shown as the default.
  if (!unicode::is_valid_utf8(*raw_product_name)) return std::string(DEFAULT_PRODUCT_NAME);

  std::string visible;
  visible.reserve(raw_product_name->size());
  for (std::size_t pos = 0; pos < raw_product_name->size();) {
    const char32_t c = unicode::decode_next(*raw_product_name, pos);
    if (!is_invisible(c)) unicode::append_utf8(visible, c);
  }

  const std::string_view trimmed = unicode::trim(visible);
  if (trimmed.empty()) return std::string(DEFAULT_PRODUCT_NAME);

  std::size_t end = 0;
  for (std::size_t n = 0; n < MAX_PRODUCT_NAME_CHARS && end < trimmed.size(); ++n) {
    unicode::decode_next(trimmed, end);
  }
  // A cut that ends in spaces does not keep them.
  return std::string(unicode::trim_end(trimmed.substr(0, end)));
}

Color Brand::accent() const {
  if (!accent_color) return DEFAULT_ACCENT;
  return parse_hex(*accent_color).value_or(DEFAULT_ACCENT);
}

json::Read<Brand> Brand::read(const json::Value& v) {
  PELLMORA_JTRY(o, json::Object::of(v, "struct Brand"));
  PELLMORA_JTRY(name, o.opt_string("product_name"));
  PELLMORA_JTRY(accent, o.opt_string("accent_color"));
  return Brand{std::move(name), std::move(accent)};
}

void Brand::write(json::Writer& w) const {
  w.begin_object().field("product_name", raw_product_name).field("accent_color", accent_color).end_object();
}

std::string to_string(const Brand& brand) {
  return kit::TextForm("Brand")
      .text("product_name", brand.raw_product_name)
      .text("accent_color", brand.accent_color)
      .str();
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

double linear(Color channel) {
  const double x = static_cast<double>(channel) / 255.0;
  return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

}  // namespace

std::optional<Color> parse_hex(std::string_view text) {
  // Trimming needs decodable text; anything else is no colour.
  if (!unicode::is_valid_utf8(text)) return std::nullopt;
  const std::string_view t = unicode::trim(text);
  if (t.size() != 7 || t[0] != '#') return std::nullopt;
  Color rgb[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit(t[1 + 2 * i]);
    const int lo = hex_digit(t[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    rgb[i] = static_cast<Color>(hi * 16 + lo);
  }
  return rgb[0] + rgb[1] * 0x100 + rgb[2] * 0x10000;
}

Color text_on(Color background) {
  const double luminance = 0.2126 * linear(background & 0xFF) + 0.7152 * linear((background >> 8) & 0xFF) +
                           0.0722 * linear((background >> 16) & 0xFF);
  return contrast(luminance, 0.0) >= contrast(luminance, 1.0) ? BLACK : WHITE;
}

}  // namespace pellmora_ipc::branding
