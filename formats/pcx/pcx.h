#pragma once

#include <cstdint>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads one PCX picture that starts at the stream's position and spans `size`
// bytes from there (a DCX page passes its own size; a whole-file load passes
// the stream's size). Bad headers and failures while decoding set Aborting;
// a header shorter than 128 bytes raises EReadError.
void PCXReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview, std::int64_t size);

// Content test for a plain PCX picture: more than 128 bytes, manufacturer
// byte 0x0A and a version byte of at most 5. Restores the position.
bool IsPCXStream(io::TIEStream& stream);

}  // namespace tintavo::formats
