#include "formats/tiff/tiff_sgilog.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace tintavo::formats::tiff_detail {
namespace {

// Chromaticity indices are u′ and v′ times this.
constexpr double kUvScale = 410.0;

double LogLToY(std::uint16_t logL) {
  const int e = logL & 0x7FFF;
  if (e == 0) return 0;
  const double y = std::exp(std::numbers::ln2 / 256.0 * (e + 0.5) - std::numbers::ln2 * 64.0);
  return (logL & 0x8000) != 0 ? -y : y;
}

// Linear light to a display byte: gamma 2, 0 … 1 onto 0 … 255 in 256 steps.
std::uint8_t Display(double c) {
  if (c <= 0) return 0;
  if (c >= 1) return 255;
  return static_cast<std::uint8_t>(static_cast<int>(256.0 * std::sqrt(c)));
}

}  // namespace

bool DecodeSgiLogRow(std::span<const std::uint8_t> data, std::size_t& pos, std::size_t pixels, int bytesPerPixel,
                     std::uint8_t* out) {
  const std::size_t stride = static_cast<std::size_t>(bytesPerPixel);
  std::memset(out, 0, pixels * stride);
  // Planes from the most significant byte; the value is stored
  // little-endian, so that plane lands in the last byte of each pixel.
  for (int plane = bytesPerPixel - 1; plane >= 0; --plane) {
    std::uint8_t* p = out + plane;
    std::size_t i = 0;
    while (i < pixels) {
      if (pos >= data.size()) return false;
      const std::uint8_t count = data[pos++];
      if (count >= 128) {
        if (pos >= data.size()) return false;
        const std::uint8_t value = data[pos++];
        for (int n = count - 126; n > 0 && i < pixels; --n, ++i) p[i * stride] = value;
      } else {
        for (int n = count; n > 0 && i < pixels; --n, ++i) {
          if (pos >= data.size()) return false;
          p[i * stride] = data[pos++];
        }
      }
    }
  }
  return true;
}

std::uint8_t LogLToGray(std::uint16_t logL) { return Display(LogLToY(logL)); }

void LogLuvToBgr(std::uint32_t luv, std::uint8_t* bgr) {
  // Luminance from the top half; chromaticity from the two index bytes,
  // each the middle of its step.
  const double luminance = LogLToY(static_cast<std::uint16_t>(luv >> 16));
  float xyz[3] = {0, 0, 0};
  if (luminance > 0) {
    const double u = ((luv >> 8 & 0xFF) + 0.5) / kUvScale;
    const double v = ((luv & 0xFF) + 0.5) / kUvScale;
    const double s = 1.0 / (6.0 * u - 16.0 * v + 12.0);
    const double x = 9.0 * u * s, y = 4.0 * v * s;
    xyz[0] = static_cast<float>(x / y * luminance);
    xyz[1] = static_cast<float>(luminance);
    xyz[2] = static_cast<float>((1.0 - x - y) / y * luminance);
  }
  // XYZ to linear RGB with the BT.709 primaries and a D65 white.
  const double r = 2.690 * xyz[0] - 1.276 * xyz[1] - 0.414 * xyz[2];
  const double g = -1.022 * xyz[0] + 1.978 * xyz[1] + 0.044 * xyz[2];
  const double b = 0.061 * xyz[0] - 0.224 * xyz[1] + 1.163 * xyz[2];
  bgr[0] = Display(b);
  bgr[1] = Display(g);
  bgr[2] = Display(r);
}

}  // namespace tintavo::formats::tiff_detail
