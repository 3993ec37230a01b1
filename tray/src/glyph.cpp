#include "glyph.hpp"

#include <cmath>
#include <functional>
#include <utility>
#include <vector>

namespace pellmora_tray::tray {

namespace {

using pellmora_ipc::payload::Health;
using Inside = std::function<bool(double x, double y)>;

struct Point {
  double x;
  double y;
};

void put(Glyph& g, int x, int y, std::uint32_t rgb) {
  auto* p = &g[static_cast<std::size_t>((y * GLYPH_SIDE + x) * 4)];
  p[0] = static_cast<std::uint8_t>(rgb >> 16);
  p[1] = static_cast<std::uint8_t>(rgb >> 8);
  p[2] = static_cast<std::uint8_t>(rgb);
  p[3] = 255;
}

bool in_polygon(const std::vector<Point>& poly, double x, double y) {
  bool in = false;
  for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const auto& a = poly[i];
    const auto& b = poly[j];
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

// Fills a shape (tested at pixel centres) with `fill`, and its border pixels
// (those with a 4-neighbour outside the shape) with `outline`.
void shape(Glyph& g, const Inside& inside, std::uint32_t fill, std::uint32_t outline) {
  auto at = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < GLYPH_SIDE && y < GLYPH_SIDE && inside(x + 0.5, y + 0.5);
  };
  for (int y = 0; y < GLYPH_SIDE; ++y) {
    for (int x = 0; x < GLYPH_SIDE; ++x) {
      if (!at(x, y)) continue;
      const bool edge = !at(x - 1, y) || !at(x + 1, y) || !at(x, y - 1) || !at(x, y + 1);
      put(g, x, y, edge ? outline : fill);
    }
  }
}

double dist(double x, double y, double cx, double cy) { return std::hypot(x - cx, y - cy); }

Glyph unknown() {
  Glyph g{};
  shape(
      g, [](double x, double y) { return dist(x, y, 3, 8) < 1.8 || dist(x, y, 8, 8) < 1.8 || dist(x, y, 13, 8) < 1.8; },
      0x7A8696, 0x7A8696);
  return g;
}

Glyph online() {
  Glyph g{};
  shape(g, [](double x, double y) { return dist(x, y, 8, 8) < 7.3; }, 0x2EA043, 0x145A26);
  return g;
}

Glyph on_battery() {
  Glyph g{};
  const std::vector<Point> bolt = {{10, 0}, {2.5, 9.5}, {7.2, 9.5}, {5, 16}, {13.5, 6}, {8.8, 6}, {12, 0}};
  shape(g, [&](double x, double y) { return in_polygon(bolt, x, y); }, 0xF0B414, 0x8C640A);
  return g;
}

Glyph alarm() {
  Glyph g{};
  const std::vector<Point> triangle = {{8, 0}, {16, 15.5}, {0, 15.5}};
  shape(g, [&](double x, double y) { return in_polygon(triangle, x, y); }, 0xD62828, 0x781414);
  for (int y = 5; y <= 10; ++y) {
    put(g, 7, y, 0xFFFFFF);
    put(g, 8, y, 0xFFFFFF);
  }
  for (int y = 12; y <= 13; ++y) {
    put(g, 7, y, 0xFFFFFF);
    put(g, 8, y, 0xFFFFFF);
  }
  return g;
}

Glyph unreachable() {
  Glyph g{};
  shape(
      g,
      [](double x, double y) {
        const double d = dist(x, y, 8, 8);
        const bool ring = d > 5.2 && d < 7.4;
        const bool bar = d < 7.4 && std::abs((x - 8) - (y - 8)) < 1.6;
        return ring || bar;
      },
      0x5A5A60, 0x5A5A60);
  return g;
}

}  // namespace

const Glyph& glyph_for(Health health) {
  static const Glyph TABLES[] = {unknown(), online(), on_battery(), alarm(), unreachable()};
  const auto i = static_cast<std::size_t>(health);
  return TABLES[i >= 1 && i <= 5 ? i - 1 : 0];
}

}  // namespace pellmora_tray::tray
