#pragma once

#include "image/params/fields.h"

#include <cstdint>
#include <vector>

namespace tintavo::image {

// WebP group. Every read fills it afresh; an embedded ICC profile goes to the
// record's input profile.
struct TIOWebpGroup {
  // The first frame is coded without loss (VP8L).
  bool WebpLossless = false;
  // The file declares transparency (or is an animation, whose canvas starts
  // transparent).
  bool WebpHasAlpha = false;
  bool WebpAnimated = false;
  // Frames of an animation; 1 for a still picture.
  int WebpFrameCount = 0;
  // How often the animation plays; 0 for ever.
  int WebpLoopCount = 0;
  // Display time of the loaded frame in milliseconds (0 for a still picture).
  int WebpFrameDuration = 0;
  // The EXIF chunk as stored (a TIFF structure, maybe after "Exif\0\0").
  std::vector<std::uint8_t> WebpExif;
  // The XMP chunk as stored.
  std::vector<std::uint8_t> WebpXmp;

  void ResetGroup() { *this = TIOWebpGroup{}; }
  void ResetGroupForLoad() { *this = TIOWebpGroup{}; }

  static constexpr int FileTypes[] = {ftWEBP};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"WebpLossless", &TIOWebpGroup::WebpLossless},
        TIOField{"WebpHasAlpha", &TIOWebpGroup::WebpHasAlpha},
        TIOField{"WebpAnimated", &TIOWebpGroup::WebpAnimated},
        TIOField{"WebpFrameCount", &TIOWebpGroup::WebpFrameCount},
        TIOField{"WebpLoopCount", &TIOWebpGroup::WebpLoopCount},
        TIOField{"WebpFrameDuration", &TIOWebpGroup::WebpFrameDuration},
        TIOField{"WebpExif", &TIOWebpGroup::WebpExif},
        TIOField{"WebpXmp", &TIOWebpGroup::WebpXmp},
    };
  }
};

}  // namespace tintavo::image
