#pragma once

// TIFF structures inside other files: camera raw containers, HD Photo files
// and the EXIF blocks of JPEG, WebP and HEIF files.

#include <cstdint>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats {

// Offset (from the current position) of the first TIFF header within
// 128 KiB, or −1. Restores the position.
std::int64_t FindTIFFHeader(io::TIEStream& stream);

// Reads the metadata of the TIFF structure at the current position into
// `params` and puts the smaller of the first two pages' thumbnails into
// `params.ExifThumbnail`. Restores the position. True when a thumbnail was
// stored.
bool ReadTIFFThumbnail(io::TIEStream& stream, image::TIOParamsVals& params);

// The record of the TIFF structure at the current position, no pixels.
// Restores the position. False when the read failed.
bool ReadTIFFParams(io::TIEStream& stream, image::TIOParamsVals& params);

// The one read of the TIFF decoder the metadata needs, for the structure at
// the stream's position (its offsets count from there), alpha ignored: with
// `thumbnail`, the picture of page `params.TiffImageIndex` under the rules
// for EXIF thumbnails (at most 400 pixels a side, a zeroed buffer); without,
// the record alone. Failures set Aborting through `progress`; an exception a
// stream raises passes on.
//
// The TIFF reader defines it (formats/tiff/tiff.cpp). It is declared here so
// that the metadata and the readers that carry TIFF structures reach the TIFF
// decoder without including the TIFF reader.
void ReadEmbeddedTIFF(image::TIEBitmap& bitmap, io::TIEStream& stream, image::TIOParamsVals& params,
                      io::TIEProgressRec& progress, bool thumbnail);

}  // namespace tintavo::formats
