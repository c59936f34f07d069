#pragma once

#include <array>

#include "image/file_types.h"

namespace tintavo::qtplugin {

// The file types the plugin offers to Qt programs: those that neither Qt
// itself nor its usual image-format plugins read. PNG, JPEG, GIF, BMP, the
// netpbm family, icons and cursors, TIFF, WebP, HEIF and JPEG XL are left to
// them, by name and by content alike, so that installing this plugin never
// changes how a program reads a file it could read before.
inline constexpr std::array<int, 14> kClaimedFileTypes = {
    image::ftDICOM, image::ftEMF, image::ftWMF, image::ftPSD, image::ftPCX, image::ftDCX, image::ftTGA,
    image::ftHDP,   image::ftJP2, image::ftJ2K, image::ftRAW, image::ftLYR, image::ftWBMP, image::ftAVI,
};

inline constexpr bool IsClaimed(int fileType) {
  for (const int claimed : kClaimedFileTypes)
    if (claimed == fileType) return true;
  return false;
}

// Types whose files carry no signature (TGA, WBMP: a few header fields any
// file may happen to satisfy) are claimed by name only, never by content, so
// that a Qt program never shows an unknown file as a picture of noise.
inline constexpr bool IsClaimedByContent(int fileType) {
  return IsClaimed(fileType) && fileType != image::ftTGA && fileType != image::ftWBMP;
}

// The key a program passes to QImageReader to read any file through this
// plugin, whatever its type (a TIFF that Qt's own plugin cannot decode).
inline constexpr const char* kGenericKey = "tintavo";

}  // namespace tintavo::qtplugin
