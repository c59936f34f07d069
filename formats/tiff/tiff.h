#pragma once

// The TIFF reader, and the probes content detection asks. The structure of
// TIFF files lives in formats/tiff_structure, and what other files read from
// embedded TIFF structures (EXIF blocks, thumbnails, records) in
// formats/metadata.

#include <cstdint>
#include <memory>

#include "image/bitmap.h"
#include "image/mask.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// The switches TIFFReadStream takes besides the reader contract.
struct TTiffReadOptions {
  // Offsets count from the stream's position at entry (embedded TIFF data);
  // otherwise from 0.
  bool FromCurrentPosition = false;
  // Build no alpha mask.
  bool IgnoreAlpha = false;
  // The picture is an EXIF thumbnail: larger than 400 pixels a side is
  // refused, and the buffer starts out zeroed.
  bool ThumbnailMode = false;
};

// Reads page `params->TiffImageIndex` (or its sub-image `TiffSubIndex`, or
// the one tile `TiffTileIndex`) into `bitmap`. `imageCountOut` gets the
// number of pages in the main chain. With `params` null only the pages are
// counted; `bitmap` may then be null too. `mask` receives the transparency
// (created when the picture has alpha and none was passed). A page that does
// not exist leaves the buffer alone and is not a failure.
void TIFFReadStream(image::TIEBitmap* bitmap, io::TIEStream& stream, int& imageCountOut,
                    image::TIOParamsVals* params, io::TIEProgressRec& progress, bool preview,
                    std::unique_ptr<image::TIEMask>& mask, const TTiffReadOptions& options = {});

// Pages in the main directory chain. Restores the position.
int TIFFImageCount(io::TIEStream& stream);

// Probes; each restores the stream position.
// A TIFF header whose first directory has a width and a height.
bool IsTIFFStream(io::TIEStream& stream);
// A camera raw file in TIFF clothing (DNG, colour-filter or linear raw data,
// TIFF/EP with a small first image).
bool IsCameraRawTIFF(io::TIEStream& stream);
// An HD Photo file (little-endian TIFF structure with its own tags).
bool IsHDPhotoStream(io::TIEStream& stream);
// What content detection calls TIFF: IsTIFFStream and not IsCameraRawTIFF.
bool IsPlainTIFFStream(io::TIEStream& stream);

// The loading front's read step for type 1.
void TIFFReadStep(io::TIEReadContext& context);

}  // namespace tintavo::formats
