#pragma once

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads a type-0 wireless bitmap (1 bit per pixel, 1 = white) from the
// stream's position.
void WBMPReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                    io::TIEProgressRec& progress, bool preview);

}  // namespace tintavo::formats
