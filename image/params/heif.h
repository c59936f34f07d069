#pragma once

#include "image/params/fields.h"

#include <cstdint>
#include <vector>

namespace tintavo::image {

// HEIF group (HEIC and AVIF). Every read fills it afresh; an ICC profile goes
// to the record's input profile.
struct TIOHeifGroup {
  // The image is coded with AV1 (AVIF); otherwise HEVC.
  bool HeifAvif = false;
  // Bits per luma sample as coded (8, 10 or 12).
  int HeifBitsPerSample = 0;
  bool HeifHasAlpha = false;
  // Top-level images in the file.
  int HeifImageCount = 0;
  // nclx colour description (ISO/IEC 23091-2 code points), when the file has one.
  bool HeifNclx = false;
  int HeifColourPrimaries = 0;
  int HeifTransfer = 0;
  int HeifMatrix = 0;
  bool HeifFullRange = false;
  // The EXIF block as stored (after libheif's offset word, a TIFF structure).
  std::vector<std::uint8_t> HeifExif;

  void ResetGroup() { *this = TIOHeifGroup{}; }
  void ResetGroupForLoad() { *this = TIOHeifGroup{}; }

  static constexpr int FileTypes[] = {ftHEIF};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"HeifAvif", &TIOHeifGroup::HeifAvif},
        TIOField{"HeifBitsPerSample", &TIOHeifGroup::HeifBitsPerSample},
        TIOField{"HeifHasAlpha", &TIOHeifGroup::HeifHasAlpha},
        TIOField{"HeifImageCount", &TIOHeifGroup::HeifImageCount},
        TIOField{"HeifNclx", &TIOHeifGroup::HeifNclx},
        TIOField{"HeifColourPrimaries", &TIOHeifGroup::HeifColourPrimaries},
        TIOField{"HeifTransfer", &TIOHeifGroup::HeifTransfer},
        TIOField{"HeifMatrix", &TIOHeifGroup::HeifMatrix},
        TIOField{"HeifFullRange", &TIOHeifGroup::HeifFullRange},
        TIOField{"HeifExif", &TIOHeifGroup::HeifExif},
    };
  }
};

}  // namespace tintavo::image
