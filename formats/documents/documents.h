#pragma once

#include <cstdint>
#include <span>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// The pack's own document formats. Layer documents (LYR) load into the
// view's layers; vector-object documents (IEV) and documents with both (ALL)
// need the vector view to draw their objects, which this program does not
// have, so they are recognised and refused.

// "IEV" and a version character from "1" to "R".
bool IsIEVStream(io::TIEStream& stream);
// The 13-byte layer-document signature and a version of at least 1.
bool IsLYRStream(io::TIEStream& stream);
// A 32-bit offset, a layer document right after it and a vector document
// at the offset.
bool IsALLStream(io::TIEStream& stream);

// Reads every layer of a layer document into the context's layers (the
// layer read last current, each at the position its record gives) and
// draws them into the buffer, layer 0 at the bottom spanning the picture,
// the others over it through their alpha: the picture the window shows
// and picks from. The record describes layer 0.
void LYRReadStep(io::TIEReadContext& context);
// Vector objects cannot be drawn here: IEV and ALL documents fail.
void IEVReadStep(io::TIEReadContext& context);

// The pack's serialisation of an image buffer, "TIEBITMAPRAW" and what
// follows, from exactly `bytes`. Fails (Aborting and a reason) on a bad or
// oversized stream.
bool ReadRawImage(std::span<const std::uint8_t> bytes, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                  io::TIEProgressRec& progress);

}  // namespace tintavo::formats
