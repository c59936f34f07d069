#pragma once

#include <string>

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

  void ResetGroup() { *this = TIOTiffGroup{}; }
  void ResetGroupForLoad() {
    TiffDocumentName.clear();
    TiffImageDescription.clear();
    TiffPageName.clear();
  }
};

}  // namespace tintavo::image
