#pragma once

#include <string>
#include <vector>

#include "image/pixel_format.h"
#include "image/settings.h"

namespace tintavo::image {

// GIF group. A read sets only what it finds; the rest keeps the values of an
// earlier read (the per-load reset empties the comments only).
struct TIOGifGroup {
  int GifImageIndex = 0;
  int GifImageCount = 0;
  std::string GifVersion = "GIF89a";
  int GifDisposal = 2;
  TColor GifBackground = 0;
  TColor GifTransparentColor = 0;
  std::vector<std::string> GifComments;
  TGifLzwDecodeProc GifLzwDecoder = nullptr;

  void ResetGroup() {
    *this = TIOGifGroup{};
    GifLzwDecoder = GlobalSettings().GifLzwDecoder;
  }
  void ResetGroupForLoad() { GifComments.clear(); }
};

}  // namespace tintavo::image
