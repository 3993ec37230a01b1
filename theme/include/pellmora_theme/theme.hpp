// What the desktop programs show when the agent has sent no brand, and the
// grid rules of the settings window's device cards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pellmora_ipc/branding.hpp>
#include <pellmora_ipc/payload.hpp>

namespace pellmora_theme {

using pellmora_ipc::branding::Color;  // 0x00BBGGRR
using MaybeStatus = std::optional<pellmora_ipc::payload::ServiceStatus>;

// The brand's product name, "UPS" while no status is known.
std::string product_name(const MaybeStatus& status);
// The brand's accent (0x00BBGGRR), the default accent while no status is known.
Color accent(const MaybeStatus& status);
// Black (0) or white (0xFFFFFFFF) text for a background colour.
Color text_on(Color background);

inline constexpr float CARD_MIN_WIDTH = 280.0F;
inline constexpr float CARD_MAX_WIDTH = 380.0F;
inline constexpr float CARD_GAP = 18.0F;

// Device-card columns for a content width; at least 1.
std::uint32_t card_columns(float width);
// Width of one card when `columns` share the content width.
float card_width(float width, std::uint32_t columns);

}  // namespace pellmora_theme
