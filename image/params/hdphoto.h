#pragma once

#include <string>

#include "image/params/fields.h"

namespace tintavo::image {

// HD Photo group. Every read fills it afresh.
struct TIOHdpGroup {
  // The frame's pixel format as stored ("24bppBGR", "48bppRGB",
  // "32bppBGRA" …): what the file holds before the buffer's conversion.
  std::string HdpPixelFormat;

  void ResetGroup() { *this = TIOHdpGroup{}; }
  void ResetGroupForLoad() { *this = TIOHdpGroup{}; }

  static constexpr int FileTypes[] = {ftHDP};
  static constexpr auto Fields() { return std::tuple{TIOField{"HdpPixelFormat", &TIOHdpGroup::HdpPixelFormat}}; }
};

}  // namespace tintavo::image
