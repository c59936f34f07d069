#pragma once

// EXIF, GPS and the other metadata a TIFF directory carries.

#include "formats/tiff/tiff_directory.h"
#include "image/params.h"
#include "io/stream.h"

namespace tintavo::formats::tiff_detail {

// Fills the EXIF group and the embedded items (IPTC, XMP, annotation, ICC
// profile, maker note) from the image directory and the EXIF and GPS
// directories it points to.
void ReadTIFFMetadata(const TIFFDirectory& image, image::TIOParamsVals& params);

// The first two steps of reading an EXIF block, on the TIFF structure at the
// stream's position: the parameters-only read into a temporary record, then
// its EXIF group (and the resolution where the caller has none above 1) into
// `params`. Leaves the stream anywhere.
void ReadTIFFMetadataOnly(io::TIEStream& stream, image::TIOParamsVals& params);

}  // namespace tintavo::formats::tiff_detail
