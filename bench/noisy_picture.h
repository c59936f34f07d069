#pragma once
// The photograph-like picture the codec benchmarks code once per run: smooth
// gradients across, down and along the diagonal, with a little noise, as
// three interleaved 8-bit samples per pixel (across first).

#include <cstdint>
#include <cstddef>
#include <vector>

namespace tintavo::bench {

inline std::vector<std::uint8_t> NoisyGradient(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  unsigned seed = 1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int noise = static_cast<int>((seed >> 16) & 15);
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / width + noise);
      p[1] = static_cast<std::uint8_t>(y * 255 / height + noise);
      p[2] = static_cast<std::uint8_t>(((x + y) >> 4) + noise);
    }
  return pixels;
}

}  // namespace tintavo::bench
