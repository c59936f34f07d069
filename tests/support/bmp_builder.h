#pragma once

// Builds small BMP files byte by byte for reader tests.

#include <array>
#include <cstdint>
#include <vector>

#include "image/pixel_format.h"

namespace tintavo::test {

inline void PutLE(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Rows given top row first, each as its packed bytes; returns them padded to
// 4 bytes and in file order (bottom row first unless top-down).
inline std::vector<std::uint8_t> StoreRows(const std::vector<std::vector<std::uint8_t>>& rowsTopFirst,
                                           bool topDown = false) {
  std::vector<std::uint8_t> out;
  const std::size_t n = rowsTopFirst.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& row = rowsTopFirst[topDown ? i : n - 1 - i];
    out.insert(out.end(), row.begin(), row.end());
    for (std::size_t pad = row.size(); pad % 4 != 0; ++pad) out.push_back(0);
  }
  return out;
}

struct BmpBuilder {
  std::uint32_t headerSize = 40;
  std::int32_t width = 1;
  std::int32_t height = 1;  // negative: rows stored top-down
  std::uint16_t bits = 24;
  std::uint32_t compression = 0;
  std::uint32_t imageSize = 0;
  std::int32_t ppmX = 0;
  std::int32_t ppmY = 0;
  std::uint32_t colorsUsed = 0;
  // Written after the header: 3-byte entries for the 12-byte header, else 4.
  std::vector<image::TRGB> table;
  // Bit-field masks (red, green, blue): inside headers of 52 bytes or more,
  // else in 12 bytes right after the header, before the colour table.
  // Written when compression is 3 or 6.
  std::array<std::uint32_t, 3> masks{};
  // Inside headers of 56 bytes or more (whatever the compression), else
  // after the other masks when compression is 6.
  std::uint32_t alphaMask = 0;
  std::vector<std::uint8_t> gap;  // bytes between the table and the pixels
  std::vector<std::uint8_t> pixels;
  bool fileHeader = true;
  bool zeroDataOffset = false;

  std::vector<std::uint8_t> Build() const {
    std::vector<std::uint8_t> info;
    if (headerSize == 12) {
      PutLE(info, 12, 4);
      PutLE(info, static_cast<std::uint32_t>(width), 2);
      PutLE(info, static_cast<std::uint32_t>(height), 2);
      PutLE(info, 1, 2);
      PutLE(info, bits, 2);
    } else {
      PutLE(info, headerSize, 4);
      PutLE(info, static_cast<std::uint32_t>(width), 4);
      PutLE(info, static_cast<std::uint32_t>(height), 4);
      PutLE(info, 1, 2);
      PutLE(info, bits, 2);
      PutLE(info, compression, 4);
      PutLE(info, imageSize, 4);
      PutLE(info, static_cast<std::uint32_t>(ppmX), 4);
      PutLE(info, static_cast<std::uint32_t>(ppmY), 4);
      PutLE(info, colorsUsed, 4);
      PutLE(info, 0, 4);
      if (headerSize >= 52) {
        for (std::uint32_t m : masks) PutLE(info, (compression == 3 || compression == 6) ? m : 0, 4);
        PutLE(info, alphaMask, 4);
      }
      info.resize(headerSize, 0);  // also cuts a short header
    }
    if ((compression == 3 || compression == 6) && headerSize < 52) {
      for (std::uint32_t m : masks) PutLE(info, m, 4);
      if (compression == 6) PutLE(info, alphaMask, 4);
    }
    for (const auto& e : table) {
      info.push_back(e.b);
      info.push_back(e.g);
      info.push_back(e.r);
      if (headerSize != 12) info.push_back(0);
    }
    info.insert(info.end(), gap.begin(), gap.end());

    std::vector<std::uint8_t> out;
    if (fileHeader) {
      const auto total = static_cast<std::uint32_t>(14 + info.size() + pixels.size());
      out.push_back('B');
      out.push_back('M');
      PutLE(out, total, 4);
      PutLE(out, 0, 4);
      PutLE(out, zeroDataOffset ? 0 : static_cast<std::uint32_t>(14 + info.size()), 4);
    }
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
  }
};

}  // namespace tintavo::test
