#pragma once

#include <memory>

#include "image/bitmap.h"

namespace tintavo::image {

// EXIF and GPS group. The reset sets numbers to −1 (or their stated default),
// texts to empty and frees the thumbnail.
struct TIOExifGroup {
  bool ExifPresent = false;
  double ExifXResolution = -1.0;
  double ExifYResolution = -1.0;
  int ExifOrientation = 1;
  // Filled only when an EXIF block carries a thumbnail and it was asked for.
  std::unique_ptr<TIEBitmap> ExifThumbnail;

  TIOExifGroup() = default;
  TIOExifGroup(const TIOExifGroup& other) { *this = other; }
  TIOExifGroup& operator=(const TIOExifGroup& other);

  void ResetExifGroup();
  void ResetGroup() { ResetExifGroup(); }
  void ResetGroupForLoad() { ResetExifGroup(); }
};

}  // namespace tintavo::image
