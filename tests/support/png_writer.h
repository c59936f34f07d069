#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tintavo::test {

// libpng colour types, spelt out so that tests need not include png.h.
enum PngColorType : int {
  kPngGray = 0,
  kPngRgb = 2,
  kPngPalette = 3,
  kPngGrayAlpha = 4,
  kPngRgba = 6,
};

struct PngText {
  std::string Key;
  std::string Text;
  bool Compressed = false;  // zTXt instead of tEXt
};

// A PNG to be written by libpng's writer. Samples hold the rows as the file
// stores them: packed below 8 bits, 16-bit samples big-endian, no padding.
struct PngPicture {
  int Width = 1;
  int Height = 1;
  int ColorType = kPngRgb;
  int BitDepth = 8;
  bool Interlaced = false;
  // Largest IDAT chunk; 0 keeps libpng's default (8192).
  int IdatChunkSize = 0;
  std::vector<std::uint8_t> Samples;
  std::vector<std::array<std::uint8_t, 3>> Palette;  // red, green, blue
  std::vector<std::uint8_t> TrnsAlpha;              // palette images
  std::optional<std::array<std::uint16_t, 3>> TrnsColor;   // red, green, blue (gray: all three)
  std::optional<std::array<std::uint16_t, 3>> Background;  // red, green, blue (gray: all; palette: index in [0])
  std::optional<std::array<std::uint32_t, 3>> Phys;        // x, y pixels per unit; unit
  std::optional<std::uint32_t> Gamma;                      // gAMA: file gamma × 100000
  std::vector<std::uint8_t> IccProfile;                    // iCCP, when not empty
  bool Srgb = false;                                       // an sRGB chunk (perceptual)
  std::vector<PngText> TextsBeforeImage;
  std::vector<PngText> TextsAfterImage;
};

// Bytes of one stored row.
int PngStoredRowBytes(const PngPicture& pic);

// Writes the PNG; empty when libpng refused it.
std::vector<std::uint8_t> WritePng(const PngPicture& pic);

// libpng's simplified reader: 8-bit blue, green, red, alpha, width × 4 bytes
// per row. Empty when it fails.
std::vector<std::uint8_t> ReferenceDecodeBGRA(std::span<const std::uint8_t> file, int& width, int& height);

}  // namespace tintavo::test
