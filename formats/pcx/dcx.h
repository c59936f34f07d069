#pragma once

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads page DcxImageIndex (clamped to the pages present and written back
// through SetImageIndex) of a multi-page PCX file.
void DCXReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview);

// True when the stream starts with the DCX magic and every page offset of its
// table lies inside the stream. Restores the position.
bool IsDCXStream(io::TIEStream& stream);

// The number of pages in the offset table (at most 1024). Restores the position.
int DCXImageCount(io::TIEStream& stream);

}  // namespace tintavo::formats
