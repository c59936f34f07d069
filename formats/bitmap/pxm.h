#pragma once

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads a portable bitmap, graymap or pixmap ("P1" … "P6", plain or raw)
// from the stream's position. Header comments go to params.PxmComments.
void PXMReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview);

// Content test: a "P1" … "P6" magic followed by a positive width and height.
// Restores the position.
bool IsPXMStream(io::TIEStream& stream);

}  // namespace tintavo::formats
