#pragma once

#include <cstdint>

namespace tintavo::image {

// A colour value: 0x00BBGGRR (red in the low byte).
using TColor = std::uint32_t;

constexpr std::uint8_t ColorRed(TColor c) { return static_cast<std::uint8_t>(c & 0xFF); }
constexpr std::uint8_t ColorGreen(TColor c) { return static_cast<std::uint8_t>((c >> 8) & 0xFF); }
constexpr std::uint8_t ColorBlue(TColor c) { return static_cast<std::uint8_t>((c >> 16) & 0xFF); }
constexpr TColor MakeColor(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return TColor(r) | (TColor(g) << 8) | (TColor(b) << 16);
}

// One palette entry or one ie24RGB pixel: blue, green, red.
struct TRGB {
  std::uint8_t b = 0;
  std::uint8_t g = 0;
  std::uint8_t r = 0;
  friend bool operator==(const TRGB&, const TRGB&) = default;
};
static_assert(sizeof(TRGB) == 3);

inline TRGB ColorToRGB(TColor c) { return TRGB{ColorBlue(c), ColorGreen(c), ColorRed(c)}; }
inline TColor RGBToColor(TRGB t) { return MakeColor(t.r, t.g, t.b); }

// Pixel formats; the numeric code is stored and compared as a number.
enum TIEPixelKind : std::uint8_t {
  ieEmpty = 0,
  ie1g = 1,
  ie8p = 2,
  ie8g = 3,
  ie16gray = 4,
  ie24RGB = 5,
  ie32f = 6,
  ieCMYK = 7,
  ieRGB48 = 8,
  ieCIELab = 9,
  ie32BGRX = 10,
};

constexpr int kPixelKindCount = 11;
constexpr int kBitsPerPixel[kPixelKindCount] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
constexpr int kChannelsPerPixel[kPixelKindCount] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};

constexpr bool IsValidPixelKind(int code) { return code >= 0 && code < kPixelKindCount; }
constexpr int PixelKindBits(TIEPixelKind k) { return IsValidPixelKind(k) ? kBitsPerPixel[k] : 0; }
constexpr int PixelKindChannels(TIEPixelKind k) { return IsValidPixelKind(k) ? kChannelsPerPixel[k] : 0; }

// Bytes of one row of `width` pixels of `bits` bits, padded to `alignBits`.
constexpr std::int64_t RowBytesFor(std::int64_t width, int bits, int alignBits = 32) {
  if (alignBits <= 0) alignBits = 32;
  return ((width * bits + alignBits - 1) / alignBits) * (alignBits / 8);
}

}  // namespace tintavo::image
