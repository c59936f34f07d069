#pragma once

#include <cstdint>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// The eight bytes every PNG stream starts with (ICO entries too, when they
// hold a PNG).
inline constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// The probe accepts a stream on the signature's first four bytes.
inline constexpr int kPngProbeSignatureBytes = 4;

// Reads the PNG image that starts at the stream's current position into
// `bitmap` and describes it in `params`. Transparency goes straight into the
// bitmap's alpha plane. A bad or cut file sets Aborting and keeps the rows
// decoded so far. With `preview` only the parameters are filled.
void PNGReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview);

// The loading front's read step for type 8: the front's background goes in
// as the default for PngBackground, and PngBackground comes back out as the
// front's background, so only a file with bKGD changes it.
void PNGReadStep(io::TIEReadContext& context);

// True when the stream starts with the PNG signature; the position is kept.
bool IsPNGStream(io::TIEStream& stream);

}  // namespace tintavo::formats
