// The icon's five 16x16 pictures, one per health: R, G, B, A bytes, rows top
// to bottom; every pixel fully transparent or fully opaque.
#pragma once

#include <array>
#include <cstdint>

#include <pellmora_ipc/payload.hpp>

namespace pellmora_tray::tray {

inline constexpr int GLYPH_SIDE = 16;
using Glyph = std::array<std::uint8_t, GLYPH_SIDE * GLYPH_SIDE * 4>;

const Glyph& glyph_for(pellmora_ipc::payload::Health health);

}  // namespace pellmora_tray::tray
