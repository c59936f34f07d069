#pragma once

#include "image/pixel_format.h"

namespace tintavo::image {

// ICO and CUR groups.
struct TIOIcoGroup {
  int IcoImageIndex = 0;
  int CurImageIndex = 0;
  TColor IcoBackground = 0;
  TColor CurBackground = 0;
  int CurHotSpotX = 0;
  int CurHotSpotY = 0;

  void ResetGroup() { *this = TIOIcoGroup{}; }
  void ResetGroupForLoad() {}
};

}  // namespace tintavo::image
