#pragma once

#include "image/bitmap.h"
#include "image/pixel_format.h"
#include "io/progress.h"

namespace tintavo::formats {

// Sizes the buffer for a picture a codec library is about to decode into:
// width × height of `format`, with an alpha plane (not all opaque) or
// without one. A buffer that does not come out as asked (no memory, or a
// storage that holds another format) fails the load as over a limit.
bool AllocatePicture(image::TIEBitmap& bitmap, int width, int height, image::TIEPixelKind format, bool withAlpha,
                     io::TIEProgressRec& progress);

}  // namespace tintavo::formats
