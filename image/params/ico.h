/*
 * Holds what the ICO and CUR readers use and report: the entry to load, the background painted
 * under transparent pixels, each entry's size and depth, and the cursor hot spot. The per-load
 * reset does nothing, so values persist across loads until ResetGroup is called.
 */
#pragma once

#include <array>
#include <utility>

#include "image/params/fields.h"
#include "image/pixel_format.h"

namespace tintavo::image {

// ICO and CUR groups.
struct TIOIcoGroup {
  // Both per-entry arrays have exactly this many slots.
  static constexpr int kIcoListSize = 16;

  int IcoImageIndex = 0;
  int CurImageIndex = 0;
  // Painted under transparent pixels.
  TColor IcoBackground = 0xFFFFFF;
  TColor CurBackground = 0xFFFFFF;
  // The directory's entry sizes and depths, by entry position.
  std::array<std::pair<int, int>, kIcoListSize> IcoSizes = {std::pair{64, 64}};
  // Only the first slot starts at 8; aggregate initialisation zeroes the other fifteen, just as
  // IcoSizes holds {0, 0} after its first {64, 64}.
  std::array<int, kIcoListSize> IcoBitCounts = {8};
  int CurHotSpotX = 0;
  int CurHotSpotY = 0;

  void ResetGroup() { *this = TIOIcoGroup{}; }
  void ResetGroupForLoad() {}

  static constexpr int FileTypes[] = {ftICO, ftCUR};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"IcoImageIndex", &TIOIcoGroup::IcoImageIndex},
        TIOField{"CurImageIndex", &TIOIcoGroup::CurImageIndex},
        TIOField{"IcoBackground", &TIOIcoGroup::IcoBackground},
        TIOField{"CurBackground", &TIOIcoGroup::CurBackground},
        TIOField{"IcoSizes", &TIOIcoGroup::IcoSizes},
        TIOField{"IcoBitCounts", &TIOIcoGroup::IcoBitCounts},
        TIOField{"CurHotSpotX", &TIOIcoGroup::CurHotSpotX},
        TIOField{"CurHotSpotY", &TIOIcoGroup::CurHotSpotY},
    };
  }
};

}  // namespace tintavo::image
