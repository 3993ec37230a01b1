#include <pellmora_theme/theme.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pellmora_theme {

std::string product_name(const MaybeStatus& status) {
  if (!status) return std::string(pellmora_ipc::branding::DEFAULT_PRODUCT_NAME);
  return status->branding.product_name();
}

Color accent(const MaybeStatus& status) {
  if (!status) return pellmora_ipc::branding::DEFAULT_ACCENT;
  return status->branding.accent();
}

Color text_on(Color background) { return pellmora_ipc::branding::text_on(background); }

std::uint32_t card_columns(float width) {
  if (!std::isfinite(width) || width < CARD_MIN_WIDTH) return 1;
  const double columns = std::floor((static_cast<double>(width) + CARD_GAP) / (CARD_MIN_WIDTH + CARD_GAP));
  // Saturate rather than overflow: a huge width still gives a usable count.
  constexpr auto MOST = std::numeric_limits<std::uint32_t>::max();
  if (columns >= static_cast<double>(MOST)) return MOST;
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(columns));
}

float card_width(float width, std::uint32_t columns) {
  const std::uint32_t n = std::max<std::uint32_t>(columns, 1);
  const float w = (width - static_cast<float>(n - 1) * CARD_GAP) / static_cast<float>(n);
  if (!std::isfinite(w)) return CARD_MIN_WIDTH;
  return std::clamp(w, 1.0F, CARD_MAX_WIDTH);
}

}  // namespace pellmora_theme
