#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "image/bitmap.h"
#include "image/limits.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads the JP2 file or JPEG 2000 code stream that starts at the stream's
// current position into `bitmap` (ie24RGB, or ie1g for 1-bit gray; a
// component the channel definitions mark as opacity becomes the alpha
// plane; CIELab is converted to RGB, other non-RGB colour boxes are
// refused) and describes it in `params`. Both kinds of content are accepted whatever the
// caller's file type. The stream is only read, never closed. A bad,
// unsupported or cut file sets Aborting with a reason; OpenJPEG's own
// messages become that reason. With `preview` only the parameters are filled.
void J2000ReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                     io::TIEProgressRec& progress, bool preview);

// One component of a JP2 file or JPEG 2000 code stream as the integers it
// codes, for callers that need more than the reader's 8 bits (the DICOM
// reader's 12- and 16-bit frames, which it windows itself).
struct TJ2000Samples {
  // The image area; a sub-sampled or offset component is laid onto it the
  // way the reader draws it.
  int Width = 0;
  int Height = 0;
  int Precision = 0;  // bits per sample as coded, 1 to 32
  bool Signed = false;
  int Components = 0;  // how many the file holds
  int Component = 0;   // the one taken: the first colour (not opacity) component
  // Width × Height samples, row after row, within the precision's range
  // (negative ones for a signed component); empty after a header-only read.
  std::vector<std::int32_t> Values;
};

// Decodes the component a gray picture draws from the JP2 file or code
// stream at the stream's position, bounded by `limits` as the reader is.
// With `headerOnly` nothing is decoded: only the description is filled.
// The stream is left wherever OpenJPEG stopped reading. False with Aborting
// set and a reason on failure.
bool J2000ReadSamples(io::TIEStream& stream, const image::TIELimits& limits, io::TIEProgressRec& progress,
                      bool headerOnly, TJ2000Samples& samples);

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
