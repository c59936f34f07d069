#pragma once

#include <memory>
#include <optional>

#include "image/bitmap.h"
#include "image/layers.h"
#include "image/mask.h"
#include "image/params.h"
#include "image/settings.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::io {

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

// What the loading front hands to a format's read step: the reader contract
// (stream, buffer, parameters with their limits, progress with the failure
// flag and reason) and the front's background colour. A reader never sees
// the front itself; steps around its read are properties of its row in the
// format table.
struct TIEReadContext {
  TIEStream& Stream;
  TIEBitmap& Bitmap;
  TIOParamsVals& Params;
  TIEProgressRec& Progress;
  // The front's background colour when the read starts.
  image::TColor Background = 0;
  // A background colour the file names (PNG bKGD, a GIF's screen colour);
  // the front takes it over after the read.
  std::optional<image::TColor> NewBackground;
  // Transparency returned by the reader; the front loads it into the alpha
  // plane and frees it.
  std::unique_ptr<TIEMask> Mask;
  // The layers of the view the picture goes to, for layered documents;
  // the front empties them before every load. Null when no one keeps layers.
  image::TIELayerList* Layers = nullptr;
  // The attached view's layers, for the formats that can return layers when
  // asked (PSD); null when the front has no view or the view keeps none.
  image::TIELayerList* ViewLayers = nullptr;
  // Only the header is wanted: the record filled, no pixels. Readers that
  // cannot stop there read the whole picture.
  bool Preview = false;
};

// The front's read step of a reader with the standard shape and no switches
// of its own: the context's stream, buffer, record, progress and Preview.
template <void (*ReadStream)(TIEStream&, TIEBitmap&, TIOParamsVals&, TIEProgressRec&, bool)>
void ReadStepOf(TIEReadContext& context) {
  ReadStream(context.Stream, context.Bitmap, context.Params, context.Progress, context.Preview);
}

// After every read a resolution below 2 DPI becomes the pack's default.
inline void ApplyDefaultDpi(TIOParamsVals& params) {
  if (params.DpiX < 2) params.SetDpiX(image::GlobalSettings().DefaultDpiX);
  if (params.DpiY < 2) params.SetDpiY(image::GlobalSettings().DefaultDpiY);
}

}  // namespace tintavo::io
