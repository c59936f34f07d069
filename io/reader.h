#pragma once

#include <memory>

#include "image/bitmap.h"
#include "image/mask.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::io {

class TImageIO;

using image::TIEBitmap;
using image::TIEMask;
using image::TIOParamsVals;

// The standard reader shape: (stream, buffer, parameters, progress, preview).
// Readers with transparency also take `std::unique_ptr<TIEMask>& mask`, and
// each reader adds its own switches after these.
using TIEReadFunction = void (*)(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params,
                                 TIEProgressRec& progress, bool preview);
// A content test: true when the stream holds the format. Restores the position.
using TIETryFunction = bool (*)(TIEStream& stream);
// Number of images in the stream; restores the position.
using TIEImageCountFunction = int (*)(TIEStream& stream);

// What the per-format loader hands to a format's read step (step 7 of the
// loader): the reader contract plus the front, for the few formats whose
// loader has steps of its own (BMP alpha, PNG background, GIF composition).
struct TIEReadContext {
  TIEStream& Stream;
  TIEBitmap& Bitmap;
  TIOParamsVals& Params;
  TIEProgressRec& Progress;
  TImageIO& IO;
  // Transparency returned by the reader; the front loads it into the alpha
  // plane and frees it.
  std::unique_ptr<TIEMask> Mask;
};

}  // namespace tintavo::io
