#pragma once

#include <memory>

#include "image/bitmap.h"
#include "image/mask.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads the icon entry IcoImageIndex of an icon file (or a bare icon
// resource when params.HeaderlessResource is set). Transparency comes back
// in `mask` unless `ignoreAlpha`; a wholly opaque icon returns none. PNG
// entries go to the PNG reader and files that start with "BM" to the BMP
// reader. With `preview` only the parameters are filled.
void ICOReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview, std::unique_ptr<image::TIEMask>& mask,
                   bool ignoreAlpha);

// The cursor twin: entry CurImageIndex, hot spot into CurHotSpotX/Y, and a
// mask returned even when the cursor is wholly opaque.
void CURReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview, std::unique_ptr<image::TIEMask>& mask,
                   bool ignoreAlpha);

// Content tests: a plausible icon (type 1) or cursor (type 2) directory.
// Both restore the position.
bool IsICOStream(io::TIEStream& stream);
bool IsCURStream(io::TIEStream& stream);

// The directory's count field (no checks); the position is restored.
int ICOImageCount(io::TIEStream& stream);

}  // namespace tintavo::formats
