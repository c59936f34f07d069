#pragma once

// What the JPEG reader takes from a file besides its pixels: the ICC profile
// spread over APP2 segments, and IPTC, EXIF and XMP from the saved markers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/stream.h"

namespace tintavo::formats::jpeg_detail {

// Walks the segments from the stream's position up to the frame header and
// joins the "ICC_PROFILE" APP2 chunks in sequence order. Only a complete
// sequence 1 … count gives a profile. The position is restored.
std::optional<std::vector<std::uint8_t>> ScanIccProfile(io::TIEStream& stream);

// Parses the IPTC datasets of the Photoshop resource 0x0404 in an APP13
// payload. Returns false (and leaves `list` alone) when the payload holds no
// such resource.
bool ParseIptcFromApp13(std::span<const std::uint8_t> payload, image::TIEIPTCInfoList& list);

// Reads IPTC datasets (tag marker, record, dataset, size, data) into `list`;
// a broken dataset ends the list. TIFF files store them without the
// Photoshop resource around them.
void ParseIptcDatasets(std::span<const std::uint8_t> data, image::TIEIPTCInfoList& list);

// The XMP packet of an APP1 payload, or nothing when it is not an XMP segment.
std::optional<std::string> XmpFromApp1(std::span<const std::uint8_t> payload);

// IPTC, EXIF and XMP from the saved markers into the record.
void CollectMarkerMetadata(image::TIEBitmap& bitmap, image::TIOParamsVals& params);

}  // namespace tintavo::formats::jpeg_detail
