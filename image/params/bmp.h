#pragma once

#include <cstdint>

#include "image/params/fields.h"

namespace tintavo::image {

// BMP group.
struct TIOBmpGroup {
  // 2: 12-byte core header, 1: 40-byte header, 3: 64-byte header, 0: any other.
  std::uint8_t BmpHeaderKind = 1;
  // 1 when the pixels were run-length coded (8- or 4-bit), 0 when stored plainly.
  std::uint8_t BmpRunLength = 0;
  // The BMP loader asks for the fourth byte of 32-bit pixels as alpha.
  bool BmpUseAlpha = false;

  void ResetGroup() { *this = TIOBmpGroup{}; }
  void ResetGroupForLoad() {}

  static constexpr int FileTypes[] = {ftBMP};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"BmpHeaderKind", &TIOBmpGroup::BmpHeaderKind},
        TIOField{"BmpRunLength", &TIOBmpGroup::BmpRunLength},
        TIOField{"BmpUseAlpha", &TIOBmpGroup::BmpUseAlpha},
    };
  }
};

}  // namespace tintavo::image
