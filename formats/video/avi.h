#pragma once

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// Opens the AVI file that starts at the stream's position, takes its first
// video stream and decodes frame `params.ImageIndex` into `bitmap`, top row
// first: ie1g for 1-bit streams, ie24RGB (palette applied) for every other.
// AviFrameCount and AviFrameDelay describe the stream. A file without a
// video stream, with a codec FFmpeg lacks, a frame over the limits or a frame
// that does not decode sets Aborting with the reason (FFmpeg's own message
// where it gave one). A frame index outside the stream leaves the buffer with
// its previous picture and the load succeeds. The caller's stream stays open.
// With `preview` only the parameters are filled.
void AVIReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview);

// True when the stream starts with "RIFF", a length and "AVI "; the position
// is kept.
bool IsAVIStream(io::TIEStream& stream);

// The frame count of the first video stream (0 when the file has none or
// does not open); the position is kept.
int AVIImageCount(io::TIEStream& stream);

}  // namespace tintavo::formats
