#pragma once

#include "image/params/fields.h"

namespace tintavo::image {

// How the JPEG 2000 reader read the colour components.
enum TIOJ2000ColorSpace : int {
  kJ2000ColorNone = 0,  // nothing read yet, or a colour space the reader has no path for
  kJ2000ColorGray = 1,
  kJ2000ColorRGB = 2,
  kJ2000ColorYCbCr = 3,
};

// JPEG 2000 group.
struct TIOJ2000Group {
  // The file is a bare code stream rather than a JP2 file.
  bool J2000CodeStream = false;
  // The colour space the components were read in: the file's own, or for a
  // file that names none (bare code streams, ICC-described JP2 files) RGB
  // with three or more components and gray with fewer.
  TIOJ2000ColorSpace J2000ColorSpace = kJ2000ColorNone;
  // Components in the file as decoded (a JP2 palette expands to its columns
  // only after decoding; a preview counts the stored ones).
  int J2000ComponentCount = 0;

  void ResetGroup() { *this = TIOJ2000Group{}; }
  void ResetGroupForLoad() { *this = TIOJ2000Group{}; }

  static constexpr int FileTypes[] = {ftJP2, ftJ2K};
  static constexpr auto Fields() {
    return std::tuple{TIOField{"J2000CodeStream", &TIOJ2000Group::J2000CodeStream},
                      TIOField{"J2000ColorSpace", &TIOJ2000Group::J2000ColorSpace},
                      TIOField{"J2000ComponentCount", &TIOJ2000Group::J2000ComponentCount}};
  }
};

}  // namespace tintavo::image
