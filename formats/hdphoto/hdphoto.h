#pragma once

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads frame `params.ImageIndex` of the HD Photo file that starts at the
// stream's position into `bitmap`: black-and-white as ie1g, everything else
// as ie24RGB with any alpha dropped, or, with `params.NativePixelFormat`,
// 8- and 16-bit gray, 48-bit colour and CMYK in their own formats. Fills the
// record from the file's TIFF-structured directory and the frame. jxrlib
// decodes in a child process of its own, so a damaged file only sets
// Aborting with a reason. With `preview` only the record is filled. A cut
// file keeps the rows its bytes decide, shows `background` below them and
// reports itself truncated.
void HDPReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview, image::TColor background = 0);
// The front's read step: HDPReadStream with the front's background.
void HDPReadStep(io::TIEReadContext& context);

// Content probe: a little-endian TIFF structure whose first directory holds
// the HD Photo tags (size, pixel format, image data). Restores the position.
bool IsHDPhotoStream(io::TIEStream& stream);

// Frames in an HD Photo stream: 1 for a file whose directory describes an
// HD Photo picture (jxrlib reads one frame per file), else 0. Restores the
// position.
int HDPImageCount(io::TIEStream& stream);

}  // namespace tintavo::formats
