#pragma once

#include "image/bitmap.h"
#include "image/layers.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads a layered "8BPS" document from the stream's position: the merged
// image into `bitmap` (its first extra channel as alpha plane when the
// document marks it as transparency; other extra channels are ignored;
// 32-bit float samples clamped to 0–255), the resources
// (resolution, IPTC, ICC profile, JPEG thumbnail, transparent index, XMP)
// into `params`, and, when `loadLayers` is set and `layers` is given, every
// layer as a layer object instead of the merged image. A single layer is read
// into `layers` even when layers are not wanted, so that the caller can take
// its transparency. With neither `bitmap` nor `layers` only the parameters
// are read. A header outside the accepted values, a large document
// (version 2) and a depth or colour mode without a decoding path set Aborting.
// A file that ends inside the merged image keeps its rows, shows the
// background below them and loads with a truncated reason.
void PSDReadStream(io::TIEStream& stream, image::TIEBitmap* bitmap, image::TIOParamsVals& params,
                   image::TIELayerList* layers, bool loadLayers, io::TIEProgressRec& progress);

// Content test: the 26-byte header with signature "8BPS", version 1, 1 to 24
// channels, depth 1 to 32 and a colour mode below 10. Restores the position.
bool IsPSDStream(io::TIEStream& stream);

// The loading front's read step for type 24: the reader with PsdLoadLayers,
// the view's layers filled (or replaced, PsdReplaceLayers) when layers are
// asked for, else the transparency of a document's single layer as the
// buffer's alpha plane.
void PSDLoadToView(io::TIEReadContext& context);

}  // namespace tintavo::formats
