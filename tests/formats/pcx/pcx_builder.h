#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "image/pixel_format.h"

namespace tintavo::test {

// Writes PCX pictures from pixels set one by one. Run-length output uses the
// usual encoder: runs of 1 … 63 that never leave their line.
// Codes `bytes` as PCX runs of at most 63, escaping single bytes of 0xC0
// and above.
inline void AppendRuns(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t run = 1;
    while (i + run < bytes.size() && run < 63 && bytes[i + run] == bytes[i]) ++run;
    if (run > 1 || bytes[i] >= 0xC0) out.push_back(std::uint8_t(0xC0 | run));
    out.push_back(bytes[i]);
    i += run;
  }
}

struct PcxPicture {
  PcxPicture(int width, int height, int bits, int planes, int encoding)
      : Width(width), Height(height), Bits(bits), Planes(planes), Encoding(encoding) {}

  int Width, Height, Bits, Planes, Encoding;
  int Version = 5;
  int DpiX = 72;
  int DpiY = 72;
  int BytesPerLineOverride = -1;
  std::array<image::TColor, 16> HeaderPalette{};
  // Encoded pixel data used verbatim when not empty.
  std::vector<std::uint8_t> Data;
  // Bytes after the pixel data (the end palette).
  std::vector<std::uint8_t> Tail;
  // Raw lines, row by row and plane by plane within a row; made on the
  // first pixel set (pictures given as Data never need them).
  std::vector<std::vector<std::uint8_t>> Lines;

  int BytesPerLine() const {
    if (BytesPerLineOverride >= 0) return BytesPerLineOverride;
    const int bytes = (Width * Bits + 7) / 8;
    return bytes + (bytes & 1);  // lines are kept to an even length
  }

  std::vector<std::uint8_t>& Line(int y, int plane) {
    if (Lines.empty())
      Lines.assign(std::size_t(Height) * Planes, std::vector<std::uint8_t>(std::size_t(BytesPerLine()), 0));
    return Lines[std::size_t(y) * Planes + plane];
  }

  // Index `v` at (x, y): packed most significant bits first in one plane, or
  // spread as bit k of plane k over bit planes.
  void SetIndex(int x, int y, int v) {
    if (Planes > 1) {
      for (int k = 0; k < Planes; ++k)
        if (v & (1 << k)) Line(y, k)[std::size_t(x / 8)] |= std::uint8_t(0x80 >> (x % 8));
      return;
    }
    const int bit = x * Bits;
    const int shift = 8 - Bits - bit % 8;
    Line(y, 0)[std::size_t(bit / 8)] |= std::uint8_t(v << shift);
  }

  void SetRgb(int x, int y, image::TColor c) {
    Line(y, 0)[std::size_t(x)] = image::ColorRed(c);
    Line(y, 1)[std::size_t(x)] = image::ColorGreen(c);
    Line(y, 2)[std::size_t(x)] = image::ColorBlue(c);
  }

  void SetEndPalette(const std::array<image::TColor, 256>& palette, bool marker) {
    Tail.clear();
    if (marker) Tail.push_back(0x0C);
    for (const image::TColor c : palette) {
      Tail.push_back(image::ColorRed(c));
      Tail.push_back(image::ColorGreen(c));
      Tail.push_back(image::ColorBlue(c));
    }
  }

  std::vector<std::uint8_t> Bytes() const {
    std::vector<std::uint8_t> out(128, 0);
    auto put16 = [&](std::size_t at, int v) {
      out[at] = std::uint8_t(v & 0xFF);
      out[at + 1] = std::uint8_t((v >> 8) & 0xFF);
    };
    out[0] = 0x0A;
    out[1] = std::uint8_t(Version);
    out[2] = std::uint8_t(Encoding);
    out[3] = std::uint8_t(Bits);
    put16(4, 0);
    put16(6, 0);
    put16(8, Width - 1);
    put16(10, Height - 1);
    put16(12, DpiX);
    put16(14, DpiY);
    for (int i = 0; i < 16; ++i) {
      out[16 + i * 3] = image::ColorRed(HeaderPalette[i]);
      out[17 + i * 3] = image::ColorGreen(HeaderPalette[i]);
      out[18 + i * 3] = image::ColorBlue(HeaderPalette[i]);
    }
    out[65] = std::uint8_t(Planes);
    put16(66, BytesPerLine());
    if (!Data.empty()) {
      for (const std::uint8_t b : Data) out.push_back(b);
    } else {
      const std::vector<std::uint8_t> blank(std::size_t(BytesPerLine()), 0);
      for (std::size_t i = 0; i < std::size_t(Height) * Planes; ++i) {
        const auto& line = Lines.empty() ? blank : Lines[i];
        if (Encoding == 0) {
          out.insert(out.end(), line.begin(), line.end());
          continue;
        }
        AppendRuns(out, line);
      }
    }
    out.insert(out.end(), Tail.begin(), Tail.end());
    return out;
  }
};

}  // namespace tintavo::test
