#pragma once

#include "image/params/fields.h"

namespace tintavo::image {

// AVI group: what the video path learns about the first video stream.
// Loads do not reset it; an open sets the frame count to 0 until the stream
// is known.
struct TIOAviGroup {
  // The stream's length in frames.
  int AviFrameCount = 0;
  // Milliseconds per frame: Trunc(1000 ÷ (rate ÷ scale)).
  int AviFrameDelay = 0;

  void ResetGroup() { *this = TIOAviGroup{}; }
  void ResetGroupForLoad() {}

  static constexpr int FileTypes[] = {ftAVI};
  static constexpr auto Fields() {
    return std::tuple{TIOField{"AviFrameCount", &TIOAviGroup::AviFrameCount},
                      TIOField{"AviFrameDelay", &TIOAviGroup::AviFrameDelay}};
  }
};

}  // namespace tintavo::image
