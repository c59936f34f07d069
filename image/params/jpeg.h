#pragma once

#include <cstdint>
#include <vector>

namespace tintavo::image {

// One saved JPEG marker: its code (0xFE for COM, 0xE0 + n for APPn) and data.
struct TIEMarker {
  std::uint8_t Type = 0;
  std::vector<std::uint8_t> Data;
  friend bool operator==(const TIEMarker&, const TIEMarker&) = default;
};

// JPEG group.
struct TIOJpegGroup {
  std::vector<TIEMarker> JpegMarkers;
  bool JpegAdjustOrientation = false;
  bool JpegWantExifThumbnail = false;

  void ResetGroup() { *this = TIOJpegGroup{}; }
  void ResetGroupForLoad() { JpegMarkers.clear(); }
};

}  // namespace tintavo::image
