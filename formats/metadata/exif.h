#pragma once

// EXIF, GPS and the other metadata a TIFF directory carries (XP texts,
// maker note, IPTC, XMP, annotation, ICC profile), and the EXIF blocks other
// files hold: a TIFF structure behind "Exif\0\0" in JPEG APP1 segments, bare
// or with that lead in WebP and HEIF files.

#include <cstddef>
#include <cstdint>

#include "formats/tiff_structure/tiff_directory.h"
#include "image/params.h"
#include "io/stream.h"

namespace tintavo::formats {

// Reads the EXIF block of a JPEG APP1 segment ("Exif\0\0" then a TIFF
// structure) into the record's EXIF group and its thumbnail. False only when
// the block does not start with "Exif".
bool ReadExifBlock(const std::uint8_t* data, std::size_t length, image::TIOParamsVals& params);

// The same for an EXIF block that may lack the "Exif\0\0" lead: WebP and
// HEIF files store the bare TIFF structure, though some writers keep it.
void ReadExifTiff(const std::uint8_t* data, std::size_t length, image::TIOParamsVals& params);



// Fills the EXIF group and the embedded items (IPTC, XMP, annotation, ICC
// profile, maker note) from the image directory and the EXIF and GPS
// directories it points to.
void ReadTIFFMetadata(const tiff_detail::TIFFDirectory& image, image::TIOParamsVals& params);

// The first two steps of reading an EXIF block, on the TIFF structure at the
// stream's position: the parameters-only read into a temporary record, then
// its EXIF group (and the resolution where the caller has none above 1) into
// `params`. Leaves the stream anywhere.
void ReadTIFFMetadataOnly(io::TIEStream& stream, image::TIOParamsVals& params);

}  // namespace tintavo::formats
