#pragma once

#include <array>
#include <cstdint>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads the JP2 file or JPEG 2000 code stream that starts at the stream's
// current position into `bitmap` (ie24RGB, or ie1g for 1-bit gray) and
// describes it in `params`. Both kinds of content are accepted whatever the
// caller's file type. The stream is only read, never closed. A bad,
// unsupported or cut file sets Aborting with a reason; OpenJPEG's own
// messages become that reason. With `preview` only the parameters are filled.
void J2000ReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                     io::TIEProgressRec& progress, bool preview);

// The loading front's read step for types 13 and 14.
void J2000ReadStep(io::TIEReadContext& context);

// Content probes: the 12-byte JP2 signature box; SOC followed by SIZ. The
// position is kept.
bool IsJP2Stream(io::TIEStream& stream);
bool IsJ2KStream(io::TIEStream& stream);

// The four YCbCr tables, indexed by an 8-bit chroma value: red from Cr, blue
// from Cb, and the two green terms (already negated).
struct TJ2000YCbCrTables {
  std::array<int, 256> RedFromCr{};
  std::array<int, 256> BlueFromCb{};
  std::array<int, 256> GreenFromCr{};
  std::array<int, 256> GreenFromCb{};
};
const TJ2000YCbCrTables& J2000YCbCrTables();

}  // namespace tintavo::formats
