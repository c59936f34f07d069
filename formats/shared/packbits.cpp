/*
 * Decodes PackBits runs from a byte span into a fixed-size output, stopping at whichever end comes
 * first.
 */
#include "formats/shared/packbits.h"

#include <algorithm>
#include <cstring>

namespace tintavo::formats {

TPackBitsResult UnpackBits(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  std::size_t i = 0, o = 0;
  while (o < out.size() && i < in.size()) {
    const int n = static_cast<std::int8_t>(in[i++]);
    if (n >= 0) {
      // A literal cut short by either end keeps the bytes that fit.
      const std::size_t count = std::min({std::size_t(n) + 1, in.size() - i, out.size() - o});
      std::memcpy(out.data() + o, in.data() + i, count);
      // The input passes the whole literal even when the output is full: n = 5 with 3 output bytes
      // left copies 3 and moves i by 6.
      i += std::min(std::size_t(n) + 1, in.size() - i);
      o += count;
    } else if (n != -128) {
      // A run count with no byte after it ends decoding.
      if (i >= in.size()) break;
      // n = −3 repeats the next byte 4 times.
      const std::size_t count = std::min(std::size_t(1 - n), out.size() - o);
      std::memset(out.data() + o, in[i++], count);
      o += count;
    }
  }
  return {i, o};
}

}  // namespace tintavo::formats
