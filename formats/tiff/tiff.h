#pragma once

// The TIFF reader and the TIFF structure helpers other readers use: the
// camera raw reader (header search, thumbnails), the HD Photo reader (the
// parameters-only read), the JPEG reader (EXIF blocks, orientation) and
// content detection (the probes).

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

// Turns `bitmap` (and its alpha plane) into top-left orientation from the
// TIFF/EXIF orientation value (1 … 8; others leave it alone).
void ApplyOrientation(image::TIEBitmap& bitmap, int orientation);
// The same for a transparency mask.
void ApplyOrientation(image::TIEMask& mask, int orientation);

// Reads the EXIF block of a JPEG APP1 segment ("Exif\0\0" then a TIFF
// structure) into the record's EXIF group and its thumbnail. False only when
// the block does not start with "Exif".
bool ReadExifBlock(const std::uint8_t* data, std::size_t length, image::TIOParamsVals& params);

// The same for an EXIF block that may lack the "Exif\0\0" lead: WebP and
// HEIF files store the bare TIFF structure, though some writers keep it.
void ReadExifTiff(const std::uint8_t* data, std::size_t length, image::TIOParamsVals& params);

// The loading front's read step for type 1.
void TIFFReadStep(io::TIEReadContext& context);

}  // namespace tintavo::formats
