#pragma once

#include <memory>
#include <string>

#include "image/bitmap.h"
#include "image/mask.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// Walks every block of a GIF file, decodes the image numbered GifImageIndex
// into `bitmap` at its own size and reports its parameters; `imageCount`
// receives the number of image blocks. A transparent colour comes back in
// `mask` (unless ignoreAlpha). Bad files set Aborting.
void GIFReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, int& imageCount, bool ignoreAlpha,
                   std::unique_ptr<image::TIEMask>& mask, bool preview);

// The loading front's GIF read: images 0 … GifImageIndex composed on a
// canvas of the logical screen's size (a single-image file loads at its own
// size). Every image re-reads the file from its start, so the front hands it
// a stream read ahead in steps of kGifReadAhead. The background colour to
// show comes back in the context.
inline constexpr int kGifReadAhead = 1 << 16;
void GIFReadStep(io::TIEReadContext& context);

// Number of image blocks; 0 when the file cannot be read.
int GIFImageCount(const std::string& fileName);
// The same for a stream; the position is restored.
int GIFImageCount(io::TIEStream& stream);

// More than 13 bytes starting with "GIF"; the position is restored.
bool IsGIFStream(io::TIEStream& stream);

}  // namespace tintavo::formats
