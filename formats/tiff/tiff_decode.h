#pragma once

// Strip and tile decoding: from the chunks a directory names to rows of the
// image buffer.

#include <string>

#include "formats/tiff_structure/tiff_directory.h"
#include "formats/tiff/tiff_vars.h"
#include "image/bitmap.h"
#include "io/progress.h"

namespace tintavo::formats::tiff_detail {

// The strip layout, contiguous or separate planes.
void DecodeStrips(TTIFFVars& vars, image::TIEBitmap& bitmap, io::TIEProgressRec& progress);
// The tiled layout; with vars.TileIndex ≥ 0 only that tile, into a buffer of
// the tile's size.
void DecodeTiles(TTIFFVars& vars, image::TIEBitmap& bitmap, io::TIEProgressRec& progress);
// Old-style JPEG (compression 6): the buffer is sized by this step.
void DecodeOldJpeg(const TIFFDirectory& dir, TTIFFVars& vars, image::TIEBitmap& bitmap,
                   io::TIEProgressRec& progress);

// Why this directory's pixels have no decoding path into a buffer of
// `format` ("compression 34925", "12-bit float samples"), or empty.
std::string UnsupportedLayout(const TTIFFVars& vars, image::TIEPixelKind format);

// Bytes of one decompressed row of `width` pixels with `samples` samples.
std::int64_t ChunkRowLength(const TTIFFVars& vars, std::int64_t width, int samples);

}  // namespace tintavo::formats::tiff_detail
