#pragma once

#include <string>

#include "image/params/fields.h"

namespace tintavo::image {

// Camera RAW group: the settings of the raw decode (kept across loads) and
// the camera the last read identified.
struct TIORawGroup {
  // Colour-filter sensors decode at half size: each 2 × 2 cell gives one
  // pixel with all its colours, without demosaicing.
  bool RawHalfSize = false;
  // Exponent and brightness factor of the output curve.
  double RawGamma = 0.6;
  double RawBright = 1.0;
  // Extra factors on the red and blue white-balance multipliers.
  double RawRedScale = 1.0;
  double RawBlueScale = 1.0;
  // Not consulted: demosaicing is always the bilinear pass.
  bool RawQuickInterpolate = true;
  // White balance from the picture itself, or as the camera recorded it.
  bool RawAutoWhiteBalance = false;
  bool RawCameraWhiteBalance = false;
  // The two greens of an RGB filter array count as two colours.
  bool RawFourColorRGB = false;
  // Deliver the file's embedded preview instead of decoding the raw data.
  bool RawEmbeddedThumbnail = false;
  // Remap each channel so that its histogram matches the embedded preview's.
  bool RawMatchThumbnail = false;
  // Make, model and second model, each followed by a space but the last.
  std::string RawCamera;

  void ResetGroup() { *this = TIORawGroup{}; }
  void ResetGroupForLoad() { RawCamera.clear(); }

  static constexpr int FileTypes[] = {ftRAW};
  static constexpr auto Fields() {
    return std::tuple{
        TIOField{"RawHalfSize", &TIORawGroup::RawHalfSize},
        TIOField{"RawGamma", &TIORawGroup::RawGamma},
        TIOField{"RawBright", &TIORawGroup::RawBright},
        TIOField{"RawRedScale", &TIORawGroup::RawRedScale},
        TIOField{"RawBlueScale", &TIORawGroup::RawBlueScale},
        TIOField{"RawQuickInterpolate", &TIORawGroup::RawQuickInterpolate},
        TIOField{"RawAutoWhiteBalance", &TIORawGroup::RawAutoWhiteBalance},
        TIOField{"RawCameraWhiteBalance", &TIORawGroup::RawCameraWhiteBalance},
        TIOField{"RawFourColorRGB", &TIORawGroup::RawFourColorRGB},
        TIOField{"RawEmbeddedThumbnail", &TIORawGroup::RawEmbeddedThumbnail},
        TIOField{"RawMatchThumbnail", &TIORawGroup::RawMatchThumbnail},
        TIOField{"RawCamera", &TIORawGroup::RawCamera},
    };
  }
};

}  // namespace tintavo::image
