#pragma once

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads the WebP file that starts at the stream's current position into
// `bitmap` (ie24RGB; transparency into its alpha plane) and describes it in
// `params`: lossy, lossless, and animations, whose frame ImageIndex comes
// back composed on the canvas as a player shows it. ICC, EXIF and XMP chunks
// go into the record. A bad, over-limit or cut file sets Aborting with a
// reason; a cut still picture keeps the rows decoded so far. With `preview`
// only the parameters are filled.
void WEBPReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                    io::TIEProgressRec& progress, bool preview);


// Frames of an animation, 1 for a still picture, 0 when the stream holds no
// WebP picture. Walks the chunk headers only; the position is restored.
int WEBPImageCount(io::TIEStream& stream);

// "RIFF", a size and "WEBP"; the position is restored.
bool IsWEBPStream(io::TIEStream& stream);

}  // namespace tintavo::formats
