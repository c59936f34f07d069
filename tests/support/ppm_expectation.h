#pragma once

#include <cctype>
#include <cstdint>
#include <vector>

#include "image/pixel_format.h"

namespace tintavo::test {

// The pixels of a binary 8-bit PPM (P6) fixture, row by row, as colour values:
// what an outside encoder was given, to compare a reader's decode with.
struct PpmPixels {
  int Width = 0;
  int Height = 0;
  std::vector<image::TColor> Pixels;
};

inline PpmPixels ParsePpm(const std::vector<std::uint8_t>& bytes) {
  PpmPixels out;
  std::size_t pos = 2;
  auto number = [&]() {
    while (pos < bytes.size() && (std::isspace(bytes[pos]) || bytes[pos] == '#')) {
      if (bytes[pos] == '#')
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      else
        ++pos;
    }
    int v = 0;
    while (pos < bytes.size() && std::isdigit(bytes[pos])) v = v * 10 + (bytes[pos++] - '0');
    return v;
  };
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') return out;
  const int w = number(), h = number(), maxval = number();
  ++pos;
  if (maxval != 255 || pos + std::size_t(w) * h * 3 > bytes.size()) return out;
  out.Width = w;
  out.Height = h;
  for (int i = 0; i < w * h; ++i, pos += 3)
    out.Pixels.push_back(image::MakeColor(bytes[pos], bytes[pos + 1], bytes[pos + 2]));
  return out;
}

}  // namespace tintavo::test
