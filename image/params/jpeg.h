#pragma once

#include <cstdint>
#include <vector>

#include "image/params/fields.h"

namespace tintavo::image {

// One saved JPEG marker: its code (0xFE for COM, 0xE0 + n for APPn) and data.
struct TIEMarker {
  std::uint8_t Type = 0;
  std::vector<std::uint8_t> Data;
  friend bool operator==(const TIEMarker&, const TIEMarker&) = default;
};
using TIEMarkerList = std::vector<TIEMarker>;

// The colour space a JPEG file was stored in.
enum TJpegColorSpace : int {
  kJpegColorRGB = 0,
  kJpegColorGray = 1,
  kJpegColorYCbCr = 2,
  kJpegColorCMYK = 3,
  kJpegColorYCCK = 4,
};

// Inverse DCT used while decoding.
enum TJpegDctMethod : int {
  kJpegDctSlowInteger = 0,
  kJpegDctFastInteger = 1,
  kJpegDctFloat = 2,
};

// Decoding size: automatic (from a requested Width × Height), or a fixed
// fraction of the stored size.
enum TJpegScale : int {
  kJpegScaleAuto = 0,
  kJpegScaleFull = 1,
  kJpegScaleHalf = 2,
  kJpegScaleQuarter = 3,
  kJpegScaleEighth = 4,
};

// JPEG group.
struct TIOJpegGroup {
  TJpegColorSpace JpegColorSpace = kJpegColorYCbCr;
  TJpegDctMethod JpegDctMethod = kJpegDctSlowInteger;
  TJpegScale JpegScale = kJpegScaleFull;
  // Denominator the last read decoded at: 1, 2, 4 or 8.
  int JpegScaleUsed = 1;
  bool JpegProgressive = false;
  // COM and APPn markers in file order, without the leading JFIF APP0.
  TIEMarkerList JpegMarkers;
  // Warnings the codec emitted during the last read, and the last one's code.
  int JpegWarningCount = 0;
  int JpegWarningCode = 0;
  bool JpegAdjustOrientation = false;
  bool JpegWantExifThumbnail = false;

  void ResetGroup() { *this = TIOJpegGroup{}; }
  void ResetGroupForLoad() { JpegMarkers.clear(); }

  static constexpr int FileTypes[] = {ftJPEG};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"JpegColorSpace", &TIOJpegGroup::JpegColorSpace},
        TIOField{"JpegDctMethod", &TIOJpegGroup::JpegDctMethod},
        TIOField{"JpegScale", &TIOJpegGroup::JpegScale},
        TIOField{"JpegScaleUsed", &TIOJpegGroup::JpegScaleUsed},
        TIOField{"JpegProgressive", &TIOJpegGroup::JpegProgressive},
        TIOField{"JpegMarkers", &TIOJpegGroup::JpegMarkers},
        TIOField{"JpegWarningCount", &TIOJpegGroup::JpegWarningCount},
        TIOField{"JpegWarningCode", &TIOJpegGroup::JpegWarningCode},
        TIOField{"JpegAdjustOrientation", &TIOJpegGroup::JpegAdjustOrientation},
        TIOField{"JpegWantExifThumbnail", &TIOJpegGroup::JpegWantExifThumbnail},
    };
  }
};

}  // namespace tintavo::image
