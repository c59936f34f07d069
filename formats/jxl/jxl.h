#pragma once

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads the JPEG XL file (container or bare code stream) that starts at the
// stream's current position into `bitmap` and describes it in `params`:
// ie24RGB with the top 8 bits of every sample and alpha in the alpha plane,
// or ieRGB48 with NativePixelFormat when samples have more than 8 bits.
// Animation frame ImageIndex comes back composed on the canvas; the
// orientation the file names is applied. An ICC profile goes to the record.
// A bad, over-limit or cut file sets Aborting with a reason. With `preview`
// only the parameters are filled.
void JXLReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview);


// Frames of an animation, 1 for a still picture, 0 when the stream cannot be
// read. The position is restored.
int JXLImageCount(io::TIEStream& stream);

// The code stream's FF 0A or the container's signature box; the position is
// restored.
bool IsJXLStream(io::TIEStream& stream);

}  // namespace tintavo::formats
