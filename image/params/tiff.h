#pragma once

#include <string>

#include "image/params/fields.h"
#include "image/settings.h"

namespace tintavo::image {

// TIFF group.
struct TIOTiffGroup {
  int TiffImageIndex = 0;
  int TiffImageCount = 0;
  int TiffOrientation = 1;
  bool TiffAdjustOrientation = false;
  // The document strings.
  std::string TiffDocumentName;
  std::string TiffImageDescription;
  std::string TiffPageName;
  // Read: the SubIFDs entry to load instead of the page itself (−1 = none),
  // and a single tile to load (−1 = the whole picture).
  int TiffSubIndex = -1;
  int TiffTileIndex = -1;
  // 0 none, 1 run-length, 2 Group 3 1-D, 3 Group 3 2-D, 4 Group 4, 5 LZW,
  // 6 old JPEG, 7 JPEG, 8 PackBits, 9 Deflate (32946), 10 Deflate (8),
  // 11 any other.
  int TiffCompression = 0;
  // 0 … 6 as stored, 7 for CIELab (8).
  int TiffPhotometric = 2;
  int TiffPlanarConfig = 1;
  int TiffXPos = 0;
  int TiffYPos = 0;
  int TiffPageNumber = -1;
  int TiffPageCount = -1;
  int TiffFillOrder = 1;
  // True for "II" (little-endian) files.
  bool TiffByteOrder = true;
  // LZW decoder for compression 5; a caller may replace it. Reset to the
  // pack-wide hook; with neither set, LZW data is refused.
  TTiffLzwDecodeProc TiffLzwDecoder = nullptr;

  void ResetGroup() {
    *this = TIOTiffGroup{};
    TiffLzwDecoder = GlobalSettings().TiffLzwDecoder;
  }
  void ResetGroupForLoad() {
    TiffDocumentName.clear();
    TiffImageDescription.clear();
    TiffPageName.clear();
  }

  static constexpr int FileTypes[] = {ftTIFF};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"TiffImageIndex", &TIOTiffGroup::TiffImageIndex},
        TIOField{"TiffImageCount", &TIOTiffGroup::TiffImageCount},
        TIOField{"TiffOrientation", &TIOTiffGroup::TiffOrientation},
        TIOField{"TiffAdjustOrientation", &TIOTiffGroup::TiffAdjustOrientation},
        TIOField{"TiffDocumentName", &TIOTiffGroup::TiffDocumentName},
        TIOField{"TiffImageDescription", &TIOTiffGroup::TiffImageDescription},
        TIOField{"TiffPageName", &TIOTiffGroup::TiffPageName},
        TIOField{"TiffSubIndex", &TIOTiffGroup::TiffSubIndex},
        TIOField{"TiffTileIndex", &TIOTiffGroup::TiffTileIndex},
        TIOField{"TiffCompression", &TIOTiffGroup::TiffCompression},
        TIOField{"TiffPhotometric", &TIOTiffGroup::TiffPhotometric},
        TIOField{"TiffPlanarConfig", &TIOTiffGroup::TiffPlanarConfig},
        TIOField{"TiffXPos", &TIOTiffGroup::TiffXPos},
        TIOField{"TiffYPos", &TIOTiffGroup::TiffYPos},
        TIOField{"TiffPageNumber", &TIOTiffGroup::TiffPageNumber},
        TIOField{"TiffPageCount", &TIOTiffGroup::TiffPageCount},
        TIOField{"TiffFillOrder", &TIOTiffGroup::TiffFillOrder},
        TIOField{"TiffByteOrder", &TIOTiffGroup::TiffByteOrder},
    };
  }
};

}  // namespace tintavo::image
