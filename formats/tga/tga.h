#pragma once

#include <memory>

#include "image/bitmap.h"
#include "image/mask.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads a Targa image starting at the stream's position into `bitmap` (ie1g
// for 1 bit per pixel, else ie24RGB). Alpha from 32-bit pixels or 32-bit
// colour-map entries comes back in `mask` (8 bits, nil when every value is 0)
// unless `ignoreAlpha` is set. An unsupported image type or depth sets
// Aborting; a header shorter than 18 bytes raises EReadError.
void TGAReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview, std::unique_ptr<image::TIEMask>& mask,
                   bool ignoreAlpha);

// Content test: image type 1, 2, 3, 9, 10 or 11, colour map type 0 or 1,
// depth 1, 4, 8, 16, 24 or 32 and a non-zero size. Restores the position.
bool IsTGAStream(io::TIEStream& stream);

}  // namespace tintavo::formats
