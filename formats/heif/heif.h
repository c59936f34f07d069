#pragma once

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads the HEIF file (HEIC or AVIF) that starts at the stream's current
// position into `bitmap` and describes it in `params`. ImageIndex 0 is the
// primary image, 1 … the other top-level images in file order. ie24RGB with
// the top 8 bits of every sample and alpha in the alpha plane, or ieRGB48
// with NativePixelFormat when samples have more than 8 bits. The rotation,
// mirroring and cropping the file names are applied by libheif. ICC or nclx
// colour information and the EXIF block go to the record. A bad,
// over-limit or cut file sets Aborting with libheif's message. With
// `preview` only the parameters are filled.
void HEIFReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                    io::TIEProgressRec& progress, bool preview);


// Top-level images; 0 when the stream cannot be read. The position is
// restored.
int HEIFImageCount(io::TIEStream& stream);

// An ISO file-type box naming a HEIF brand; the position is restored.
bool IsHEIFStream(io::TIEStream& stream);

}  // namespace tintavo::formats
