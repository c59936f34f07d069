#pragma once

// Loading TIFF files for the tests: the reader on a file or on bytes, and the
// result as 8-bit RGBA rows.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_lzw.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::test {

// The pack-wide LZW decoder, as the loading front installs it at start-up;
// records made afterwards take it over.
inline const bool kTiffHooksInstalled = (formats::InstallTiffLzwHooks(), true);

inline std::string TiffFixture(const std::string& name) { return std::string(TINTAVO_FIXTURES) + "/tiff/" + name; }

struct TiffLoad {
  image::TIEBitmap Bitmap;
  image::TIOParamsVals Params;
  std::unique_ptr<image::TIEMask> Mask;
  bool Aborting = false;
  int Count = 0;
  image::TIEFailure Failure;
};

// Reads `stream` as the loading front does (offsets from the position).
inline void ReadTiff(io::TIEStream& stream, TiffLoad& load, bool preview = false,
                     formats::TTiffReadOptions options = {.FromCurrentPosition = true}) {
  if (load.Bitmap.Location() != image::ieInMemory) load.Bitmap.SetLocation(image::ieInMemory);
  io::TIEProgressRec progress;
  progress.Aborting = &load.Aborting;
  progress.Failure = &load.Failure;
  formats::TIFFReadStream(&load.Bitmap, stream, load.Count, &load.Params, progress, preview, load.Mask, options);
}

inline void ReadTiffFile(const std::string& path, TiffLoad& load, bool preview = false) {
  io::TIEWideFileStream file(path);
  io::TIEBufferedReadStream stream(file, 8192);
  ReadTiff(stream, load, preview);
}

inline void ReadTiffBytes(const std::vector<std::uint8_t>& bytes, TiffLoad& load, bool preview = false) {
  io::TIEMemoryStream stream(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  ReadTiff(stream, load, preview);
}

// The buffer as 8-bit red, green, blue, alpha, top row first; alpha 255
// without a mask.
inline std::vector<std::uint8_t> Rgba(TiffLoad& load) {
  image::TIEBitmap copy;
  copy.SetLocation(image::ieInMemory);
  copy.Assign(load.Bitmap);
  if (copy.PixelFormat() != image::ie24RGB) copy.ChangePixelFormat(image::ie24RGB);
  const int w = copy.Width(), h = copy.Height();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = copy.Scanline(y);
    for (int x = 0; x < w; ++x) {
      std::uint8_t* o = &out[(static_cast<std::size_t>(y) * w + x) * 4];
      o[0] = row[3 * x + 2], o[1] = row[3 * x + 1], o[2] = row[3 * x];
      o[3] = load.Mask ? static_cast<std::uint8_t>(load.Mask->GetPixel(x, y)) : 255;
    }
  }
  return out;
}

}  // namespace tintavo::test
