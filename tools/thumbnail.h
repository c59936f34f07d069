#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/image_io.h"

namespace tintavo::tools {

// Loads `file` into the front's buffer, upright, by the fastest route its
// reader offers to a picture whose longer side is still at least `size`: an
// embedded thumbnail (EXIF in JPEG, the camera's preview in a raw, the
// PSD's own) when it is large enough, JPEG's DCT scaling, a camera raw at
// half size, a metafile drawn at the size; else the whole picture. False when the load failed (Aborting,
// the reason in the front's Failure).
bool LoadForThumbnail(io::TImageIO& io, const std::string& file, int size);

// 8-bit pixels, 3 (RGB) or 4 (RGBA) channels, rows of Width × Channels.
struct TPixels {
  int Width = 0;
  int Height = 0;
  int Channels = 3;
  std::vector<std::uint8_t> Data;
};

// The picture scaled down so that its longer side is at most `size`, each
// output pixel the mean of the source area it covers (colour weighted by
// alpha, so transparent pixels lend no colour to their neighbours). A
// picture already small enough comes back as it is; nothing is enlarged.
TPixels FitWithin(const TPixels& source, int size);

}  // namespace tintavo::tools
