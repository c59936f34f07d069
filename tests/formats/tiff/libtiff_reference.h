#pragma once

// libtiff's own decode of a TIFF file through its RGBA interface (what
// tiff2rgba shows), and a comparison of the reader's pixels against it.

#include <tiffio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/formats/tiff/tiff_test_support.h"

namespace tintavo::test {

struct LibtiffImage {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Rgba;
};

// False when libtiff cannot read the file (or, unless `anySampleFormat`,
// when its samples are not unsigned integers: the RGBA interface reads
// signed and float samples as unsigned bits).
inline bool ReadWithLibtiff(const std::string& path, LibtiffImage& out, bool anySampleFormat = false) {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  if (sampleFormat != SAMPLEFORMAT_UINT && !anySampleFormat) {
    TIFFClose(tif);
    return false;
  }
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  const int ok = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  if (!ok) return false;
  out.Width = static_cast<int>(w);
  out.Height = static_cast<int>(h);
  out.Rgba.resize(raster.size() * 4);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    out.Rgba[4 * i] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    out.Rgba[4 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
    out.Rgba[4 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
    out.Rgba[4 * i + 3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
  }
  return true;
}

// The file loads with no failure at all, every alpha value is libtiff's and
// every colour channel of an opaque pixel is within `tolerance` of libtiff's
// (libtiff premultiplies the colours of translucent pixels); returns the
// largest colour difference seen.
inline int ExpectLoadMatchesLibtiff(const std::string& path, int tolerance) {
  LibtiffImage reference;
  EXPECT_TRUE(ReadWithLibtiff(path, reference, true)) << "libtiff cannot read it";
  TiffLoad load;
  ReadTiffFile(path, load);
  EXPECT_FALSE(load.Aborting) << load.Failure.Text;
  EXPECT_EQ(load.Failure.Kind, image::TIEFailureKind::None) << load.Failure.Text;
  if (load.Aborting || reference.Rgba.empty()) return -1;
  EXPECT_EQ(load.Bitmap.Width(), reference.Width);
  EXPECT_EQ(load.Bitmap.Height(), reference.Height);
  if (load.Bitmap.Width() != reference.Width || load.Bitmap.Height() != reference.Height) return -1;
  const std::vector<std::uint8_t> ours = Rgba(load);
  int worst = 0, reported = 0;
  for (std::size_t i = 0; i < ours.size(); i += 4) {
    const std::uint8_t alpha = reference.Rgba[i + 3];
    const int x = static_cast<int>((i / 4) % static_cast<std::size_t>(reference.Width));
    const int y = static_cast<int>((i / 4) / static_cast<std::size_t>(reference.Width));
    if (ours[i + 3] != alpha && reported++ < 3)
      ADD_FAILURE() << "pixel " << x << "," << y << " alpha: ours " << int(ours[i + 3]) << ", libtiff " << int(alpha);
    if (alpha != 255) continue;
    for (int c = 0; c < 3; ++c) {
      const int d = std::abs(ours[i + c] - reference.Rgba[i + c]);
      worst = std::max(worst, d);
      if (d > tolerance && reported++ < 3)
        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": ours " << int(ours[i + c]) << ", libtiff "
                      << int(reference.Rgba[i + c]);
    }
  }
  return worst;
}

}  // namespace tintavo::test
