#pragma once

#include <cstdint>
#include <vector>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/reader.h"
#include "io/stream.h"

namespace tintavo::formats {

// A metafile as loaded: the records and what its header says about its size.
struct TMetafile {
  bool Enhanced = false;
  // Enhanced: the whole file from the header record on. Placeable Windows
  // metafile: the file after the 22-byte placeable header.
  std::vector<std::uint8_t> Data;
  // Placeable header: bounding box in metafile units and units per inch.
  int BoxLeft = 0, BoxTop = 0, BoxRight = 0, BoxBottom = 0;
  int UnitsPerInch = 96;
  // Enhanced header: the frame in 0.01 mm and the reference device.
  std::int32_t FrameLeft = 0, FrameTop = 0, FrameRight = 0, FrameBottom = 0;
  std::int32_t DevicePixelsX = 0, DevicePixelsY = 0, DeviceMillimetresX = 0, DeviceMillimetresY = 0;

  // The size the picture is drawn at unless asked otherwise (96 pixels per
  // inch for Windows metafiles; the reference device for enhanced ones).
  int NaturalWidth() const;
  int NaturalHeight() const;
};

// Loads a metafile from the stream's position. A Windows metafile without
// the placeable header takes its bounds from its first SetWindowExt (and the
// SetWindowOrg before it), at 96 pixels per inch. An enhanced metafile
// shorter than its header says raises EReadError ("Stream read error"); a
// Windows metafile with neither a placeable header nor a window extent, or a
// header the player cannot use, raises EInvalidGraphic ("Metafile is not
// valid"). The loading front's step turns both into a failed load.
TMetafile LoadMetafile(io::TIEStream& stream);

// Draws the metafile into `bitmap` (ie24RGB) over `background`. `width` and
// `height` above 0 ask for that size, a negative one keeps the aspect ratio
// from the other, both negative the natural size; 0 loads nothing. With
// `withAlpha` a second rendering over the key colour (red 3, green 2,
// blue 1) gives the alpha plane: 0 where the key colour stayed. Both
// renderings are drawn into the memory that ends up holding the buffer's
// rows, so a load peaks near the buffer and its alpha plane (4 bytes a
// pixel) rather than beside whole Cairo rasters.
void MetafileRasterize(const TMetafile& metafile, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                       io::TIEProgressRec& progress, int width, int height, bool withAlpha,
                       image::TColor background);

// The loading front's metafile loader: natural size, with alpha, over the
// front's background colour. Types 9 and 10 share it; FileType says what
// the content is.
void MetafileReadStep(io::TIEReadContext& context);

// Measures the metafile only: FileType by content, natural size with no
// size limit, 8 bits × 3 samples, the default resolution, no colour map.
// Raises the same exceptions as LoadMetafile.
void MetafileReadParams(io::TIEStream& stream, image::TIOParamsVals& params);

// Content tests; both restore the position.
// A placeable Windows metafile: its key and header checksum.
bool IsWMFStream(io::TIEStream& stream);
// An enhanced metafile: more than 100 bytes, a header record (type 1) and
// the " EMF" signature at offset 40.
bool IsEMFStream(io::TIEStream& stream);

}  // namespace tintavo::formats
