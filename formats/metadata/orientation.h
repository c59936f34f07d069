#pragma once

// The TIFF/EXIF orientation value applied to a decoded picture.

#include "image/bitmap.h"
#include "image/mask.h"

namespace tintavo::formats {

// Turns `bitmap` (and its alpha plane) into top-left orientation from the
// TIFF/EXIF orientation value (1 … 8; others leave it alone).
void ApplyOrientation(image::TIEBitmap& bitmap, int orientation);
// The same for a transparency mask.
void ApplyOrientation(image::TIEMask& mask, int orientation);

}  // namespace tintavo::formats
