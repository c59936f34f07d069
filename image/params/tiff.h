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

  static constexpr int FileTypes[] = {io::ftTIFF};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"TiffImageIndex", &TIOTiffGroup::TiffImageIndex},
        TIOField{"TiffImageCount", &TIOTiffGroup::TiffImageCount},
        TIOField{"TiffOrientation", &TIOTiffGroup::TiffOrientation},
        TIOField{"TiffAdjustOrientation", &TIOTiffGroup::TiffAdjustOrientation},
        TIOField{"TiffDocumentName", &TIOTiffGroup::TiffDocumentName},
        TIOField{"TiffImageDescription", &TIOTiffGroup::TiffImageDescription},
        TIOField{"TiffPageName", &TIOTiffGroup::TiffPageName},
    };
  }
};

}  // namespace tintavo::image
