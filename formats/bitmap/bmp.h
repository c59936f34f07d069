#pragma once

#include <cstdint>
#include <memory>

#include "image/bitmap.h"
#include "image/mask.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads a Windows or OS/2 bitmap from the stream's position into `bitmap`.
// `size` is the bitmap's byte count in the stream (0 or less: unknown, the
// file header's size is used). `preview` fills the parameters only;
// `headerless` (or params.HeaderlessResource) means the info header comes
// first. For 32-bit pixels, unless `ignoreAlpha`, the fourth bytes come back
// in `mask` (nil when they carry no transparency). A bad file sets Aborting.
void BMPReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, std::int32_t size, bool preview, bool headerless,
                   std::unique_ptr<image::TIEMask>& mask, bool ignoreAlpha);

// Content test: more than 14 bytes from the position and "BM" first.
// Restores the position.
bool IsBMPStream(io::TIEStream& stream);

}  // namespace tintavo::formats
