#pragma once

#include "image/params/fields.h"

namespace tintavo::image {

// JPEG XL group. Every read fills it afresh; an ICC profile goes to the
// record's input profile.
struct TIOJxlGroup {
  // Bits per colour sample and per alpha sample (0 without alpha) as coded.
  int JxlBitsPerSample = 0;
  int JxlAlphaBits = 0;
  // Samples are floating point (exponent bits above zero).
  bool JxlFloat = false;
  // Coded without loss of the original colour profile (modular or lossless).
  bool JxlOriginalProfile = false;
  bool JxlAnimated = false;
  // Frames of an animation; 1 for a still picture.
  int JxlFrameCount = 0;

  void ResetGroup() { *this = TIOJxlGroup{}; }
  void ResetGroupForLoad() { *this = TIOJxlGroup{}; }

  static constexpr int FileTypes[] = {ftJXL};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"JxlBitsPerSample", &TIOJxlGroup::JxlBitsPerSample},
        TIOField{"JxlAlphaBits", &TIOJxlGroup::JxlAlphaBits},
        TIOField{"JxlFloat", &TIOJxlGroup::JxlFloat},
        TIOField{"JxlOriginalProfile", &TIOJxlGroup::JxlOriginalProfile},
        TIOField{"JxlAnimated", &TIOJxlGroup::JxlAnimated},
        TIOField{"JxlFrameCount", &TIOJxlGroup::JxlFrameCount},
    };
  }
};

}  // namespace tintavo::image
