#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "tests/support/temp_dir.h"

namespace tintavo::test {

// A picture as red, green, blue, alpha samples per pixel, row by row, in
// 8 bits (or 16 bits, `Deep`), to compare a reader's decode with an outside
// decoder's.
struct RgbaPixels {
  int Width = 0;
  int Height = 0;
  bool Deep = false;
  std::vector<std::uint16_t> Samples;
};

// A PAM (RGB, RGB_ALPHA, GRAYSCALE) or binary PPM or PGM file, maxval 255 or 65535
// (16-bit samples are big-endian). With `top8`, 16-bit samples keep their
// top 8 bits.
inline RgbaPixels ReadNetpbm(const std::string& path, bool top8 = true) {
  const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
  RgbaPixels out;
  std::size_t pos = 2;
  int depth = 3;
  int maxval = 255;
  auto word = [&]() {
    while (pos < bytes.size() && std::isspace(bytes[pos])) ++pos;
    std::string w;
    while (pos < bytes.size() && !std::isspace(bytes[pos])) w += static_cast<char>(bytes[pos++]);
    return w;
  };
  if (bytes.size() < 2) return out;
  if (bytes[1] == '7') {
    for (std::string w = word(); !w.empty() && w != "ENDHDR"; w = word()) {
      if (w == "WIDTH") out.Width = std::stoi(word());
      if (w == "HEIGHT") out.Height = std::stoi(word());
      if (w == "DEPTH") depth = std::stoi(word());
      if (w == "MAXVAL") maxval = std::stoi(word());
      if (w == "TUPLTYPE") word();
    }
  } else {
    if (bytes[1] == '5') depth = 1;
    out.Width = std::stoi(word());
    out.Height = std::stoi(word());
    maxval = std::stoi(word());
  }
  ++pos;
  const bool wide = maxval > 255;
  out.Deep = wide && !top8;
  const std::size_t sampleBytes = wide ? 2 : 1;
  auto sample = [&](std::size_t at) -> std::uint16_t {
    if (at + sampleBytes > bytes.size()) return 0;
    if (!wide) return bytes[at];
    const std::uint16_t v = static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
    return top8 ? static_cast<std::uint16_t>(v >> 8) : v;
  };
  const std::uint16_t opaque = out.Deep ? 65535 : 255;
  for (int i = 0; i < out.Width * out.Height; ++i, pos += sampleBytes * static_cast<std::size_t>(depth)) {
    for (int c = 0; c < 3; ++c) out.Samples.push_back(sample(pos + sampleBytes * (depth < 3 ? 0 : c)));
    out.Samples.push_back(depth == 4 || depth == 2 ? sample(pos + sampleBytes * (depth - 1)) : opaque);
  }
  return out;
}

// The loaded buffer (ie24RGB or ieRGB48, with or without an alpha plane) in
// the same form; alpha is opaque without an alpha plane.
inline RgbaPixels FromBuffer(image::TIEBitmap& bitmap) {
  RgbaPixels out{bitmap.Width(), bitmap.Height(), bitmap.PixelFormat() == image::ieRGB48, {}};
  image::TIEBitmap* alpha = bitmap.HasAlphaPlane() ? bitmap.AlphaPlane() : nullptr;
  for (int y = 0; y < out.Height; ++y) {
    const std::uint8_t* row = bitmap.Scanline(y);
    for (int x = 0; x < out.Width; ++x) {
      if (out.Deep) {
        const std::uint8_t* p = row + x * 6;
        for (int c = 0; c < 3; ++c) out.Samples.push_back(static_cast<std::uint16_t>(p[2 * c] | p[2 * c + 1] << 8));
        out.Samples.push_back(alpha != nullptr ? static_cast<std::uint16_t>(alpha->Scanline(y)[x] * 257) : 65535);
      } else {
        out.Samples.push_back(row[x * 3 + 2]);
        out.Samples.push_back(row[x * 3 + 1]);
        out.Samples.push_back(row[x * 3]);
        out.Samples.push_back(alpha != nullptr ? alpha->Scanline(y)[x] : 255);
      }
    }
  }
  return out;
}

// Rows [0, rows) equal, pixel by pixel; colour ignored where both are fully
// transparent (encoders may store anything there).
inline void ExpectSameRows(const RgbaPixels& got, const RgbaPixels& want, int rows, const std::string& what) {
  ASSERT_EQ(got.Width, want.Width) << what;
  ASSERT_EQ(got.Deep, want.Deep) << what;
  ASSERT_GE(got.Height, rows) << what;
  ASSERT_GE(want.Height, rows) << what;
  int mismatches = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < got.Width; ++x) {
      const std::size_t i = (std::size_t(y) * got.Width + x) * 4;
      const bool clear = got.Samples[i + 3] == 0 && want.Samples[i + 3] == 0;
      for (int c = clear ? 3 : 0; c < 4; ++c)
        if (got.Samples[i + c] != want.Samples[i + c] && ++mismatches <= 5)
          ADD_FAILURE() << what << ": pixel " << x << "," << y << " channel " << c << " is " << got.Samples[i + c]
                        << ", expected " << want.Samples[i + c];
    }
  EXPECT_EQ(mismatches, 0) << what;
}

inline void ExpectSamePixels(const RgbaPixels& got, const RgbaPixels& want, const std::string& what) {
  ASSERT_EQ(got.Height, want.Height) << what;
  ExpectSameRows(got, want, want.Height, what);
}

}  // namespace tintavo::test
