#pragma once

#include <memory>

#include "image/bitmap.h"
#include "image/params/fields.h"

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

  static constexpr int FileTypes[] = {io::ftJPEG, io::ftTIFF, io::ftRAW, io::ftHDP};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"ExifPresent", &TIOExifGroup::ExifPresent},
        TIOField{"ExifXResolution", &TIOExifGroup::ExifXResolution},
        TIOField{"ExifYResolution", &TIOExifGroup::ExifYResolution},
        TIOField{"ExifOrientation", &TIOExifGroup::ExifOrientation},
        TIOField{"ExifThumbnail", &TIOExifGroup::ExifThumbnail},
    };
  }
};

}  // namespace tintavo::image
