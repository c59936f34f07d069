#pragma once

// Pixel-format conversions of the image buffer and the bit and word access
// they share with it. Internal to image/: the buffer's ChangePixelFormat,
// Assign and GetPixelColor are the public ways in.
#include <cstdint>

#include "image/bitmap.h"

namespace tintavo::image {

// Bits of ie1g rows, most significant bit first.
inline bool BitAt(const std::uint8_t* row, int x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }

inline void PutBit(std::uint8_t* row, int x, bool on) {
  const auto mask = static_cast<std::uint8_t>(0x80 >> (x & 7));
  if (on)
    row[x >> 3] |= mask;
  else
    row[x >> 3] &= static_cast<std::uint8_t>(~mask);
}

// 16-bit samples are stored little-endian.
inline std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline void PutWord(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

// Reads row y of `s` as blue, green, red triples.
void RowToBgr(TIEBitmap& s, int y, std::uint8_t* out);

// Converts every pixel of `s` into `d`, which has the same size.
void ConvertPixels(TIEBitmap& s, TIEBitmap& d);

}  // namespace tintavo::image
