#pragma once

#include <string>
#include <vector>

#include "image/params/fields.h"
#include "image/pixel_format.h"
#include "image/settings.h"

namespace tintavo::image {

// GIF group. A read sets only what it finds; the rest keeps the values of an
// earlier read (the per-load reset empties the comments only).
struct TIOGifGroup {
  int GifImageIndex = 0;
  int GifImageCount = 0;
  std::string GifVersion = "GIF89a";
  int GifScreenWidth = 0;
  int GifScreenHeight = 0;
  // Set only when the file has a global colour table.
  TColor GifBackground = 0;
  int GifAspect = 0;
  // Position of the loaded image on the logical screen (0, 0 once composed).
  int GifLeft = 0;
  int GifTop = 0;
  // Hundredths of a second.
  int GifDelay = 0;
  bool GifTransparent = false;
  TColor GifTransparentColor = 0;
  bool GifInterlaced = false;
  // 0..7; 2 (restore to background) once composed.
  int GifDisposal = 2;
  std::vector<std::string> GifComments;
  TGifLzwDecodeProc GifLzwDecoder = nullptr;

  void ResetGroup() {
    *this = TIOGifGroup{};
    GifLzwDecoder = GlobalSettings().GifLzwDecoder;
  }
  void ResetGroupForLoad() { GifComments.clear(); }

  static constexpr int FileTypes[] = {ftGIF};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"GifImageIndex", &TIOGifGroup::GifImageIndex},
        TIOField{"GifImageCount", &TIOGifGroup::GifImageCount},
        TIOField{"GifVersion", &TIOGifGroup::GifVersion},
        TIOField{"GifScreenWidth", &TIOGifGroup::GifScreenWidth},
        TIOField{"GifScreenHeight", &TIOGifGroup::GifScreenHeight},
        TIOField{"GifBackground", &TIOGifGroup::GifBackground},
        TIOField{"GifAspect", &TIOGifGroup::GifAspect},
        TIOField{"GifLeft", &TIOGifGroup::GifLeft},
        TIOField{"GifTop", &TIOGifGroup::GifTop},
        TIOField{"GifDelay", &TIOGifGroup::GifDelay},
        TIOField{"GifTransparent", &TIOGifGroup::GifTransparent},
        TIOField{"GifTransparentColor", &TIOGifGroup::GifTransparentColor},
        TIOField{"GifInterlaced", &TIOGifGroup::GifInterlaced},
        TIOField{"GifDisposal", &TIOGifGroup::GifDisposal},
        TIOField{"GifComments", &TIOGifGroup::GifComments},
        // GifLzwDecoder is a hook the front installs, not a fact about the file.
    };
  }
};

}  // namespace tintavo::image
