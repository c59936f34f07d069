/*
 * Splits a 0x00BBGGRR colour into its red, green and blue bytes and derives hue in degrees, plus
 * saturation and value on a 0–99 scale, from those bytes.
 */
#pragma once

#include <cmath>
#include <cstdint>

namespace tintavo::tools {

// What the window shows for a picked colour (0x00BBGGRR).
struct TPickValues {
  std::int32_t Value = 0;
  int R = 0, G = 0, B = 0;
  int H = 0, S = 0, V = 0;
};

inline TPickValues PickValues(std::uint32_t color) {
  TPickValues p;
  p.Value = static_cast<std::int32_t>(color);
  p.R = color & 0xFF;
  p.G = (color >> 8) & 0xFF;
  p.B = (color >> 16) & 0xFF;
  // Scaled to 0 … 99, halves to even.
  auto scale = [](int c) { return static_cast<int>(std::nearbyint(c / 255.0 * 99.0)); };
  const int r = scale(p.R), g = scale(p.G), b = scale(p.B);
  const int v = std::max({r, g, b});
  const int m = std::min({r, g, b});
  const int d = v - m;
  p.V = v;
  p.S = v == 0 ? 0 : d * 99 / v;
  if (p.S != 0) {
    if (r == v)
      p.H = (g - b) * 60 / d;
    else if (g == v)
      p.H = (b - r) * 60 / d + 120;
    else
      p.H = (r - g) * 60 / d + 240;
    // A negative hue wraps into 0–359: for r=99, g=0, b=50 the hue is (0−50)·60/99, which
    // truncates to −30, and this line makes it 330.
    if (p.H < 0) p.H += 360;
  }
  return p;
}

}  // namespace tintavo::tools
