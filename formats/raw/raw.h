#pragma once

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads a camera raw file (offsets count from the stream's first byte):
// LibRaw identifies the camera and unpacks the sensor data (in a child
// process); white balance, bilinear demosaicing, conversion to RGB and the
// luminance-driven output curve are ours. Without a white balance switch the
// shot's white balance and the camera-to-sRGB matrix apply; with one, the
// camera's own colours stay. The result is ie24RGB (ieRGB48 with
// NativePixelFormat), one pixel smaller on every side than the camera's
// output size. Layouts our demosaicing has no pattern table for (X-Trans,
// Leaf's 16 × 16, Foveon) are developed by LibRaw at their full size. With
// `RawEmbeddedThumbnail` the file's preview is delivered instead when there
// is one. With `preview` only the metadata, `RawCamera` and the sizes are
// filled. An unknown camera sets Aborting and leaves the buffer alone.
void RAWReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview);

// True when LibRaw identifies a camera and its unpacking routine. Restores
// the position.
bool IsRAWStream(io::TIEStream& stream);

}  // namespace tintavo::formats
