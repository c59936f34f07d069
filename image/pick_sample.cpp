/*
 * Averages canvas colours over a square around a point and writes a pick result as text.
 * SampleMean unpacks each 0x00BBGGRR sample, sums its components over the pixels inside the image,
 * and repacks the rounded means, while PickText formats one of four layouts into a fixed buffer.
 */
#include "image/pick_sample.h"

#include <cstdio>

namespace tintavo::image {

std::int32_t SampleMean(int x, int y, int size, const TCanvasColorAt& colorAt) {
  if (size < 1) size = 1;
  const int half = size / 2;
  std::int64_t r = 0, g = 0, b = 0, n = 0;
  // With size 4, half is 2 and the offsets run from −2 to 1, so an even square reaches one pixel
  // further up and left.
  for (int dy = -half; dy < size - half; ++dy)
    for (int dx = -half; dx < size - half; ++dx) {
      const std::int64_t sx = std::int64_t(x) + dx;
      const std::int64_t sy = std::int64_t(y) + dy;
      if (sx < INT32_MIN || sx > INT32_MAX || sy < INT32_MIN || sy > INT32_MAX) continue;
      const std::int32_t c = colorAt(static_cast<int>(sx), static_cast<int>(sy));
      if (c < 0) continue;
      r += c & 0xFF;
      g += (c >> 8) & 0xFF;
      b += (c >> 16) & 0xFF;
      ++n;
    }
  if (n == 0) return -1;
  // Adding n/2 before dividing rounds halves up: a sum of 3 over 2 pixels gives (3 + 1) / 2 = 2.
  const auto mean = [n](std::int64_t sum) { return static_cast<std::int32_t>((sum + n / 2) / n); };
  return mean(r) | (mean(g) << 8) | (mean(b) << 16);
}

std::string PickText(const TPickResult& pick, TPickTextFormat format) {
  char text[48];
  switch (format) {
    case TPickTextFormat::Hex:
      std::snprintf(text, sizeof text, "#%02X%02X%02X", pick.R & 0xFF, pick.G & 0xFF, pick.B & 0xFF);
      break;
    case TPickTextFormat::Rgb:
      std::snprintf(text, sizeof text, "%d, %d, %d", pick.R, pick.G, pick.B);
      break;
    case TPickTextFormat::Decimal:
      std::snprintf(text, sizeof text, "%d", static_cast<int>(pick.Value));
      break;
    case TPickTextFormat::Hsv:
      std::snprintf(text, sizeof text, "%d, %d, %d", pick.H, pick.S, pick.V);
      break;
  }
  return text;
}

}  // namespace tintavo::image
