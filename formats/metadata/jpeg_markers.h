#pragma once

// What a JPEG stream carries besides its pixels: the ICC profile spread over
// APP2 segments, and IPTC, EXIF and XMP from the saved markers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/stream.h"

namespace tintavo::formats {

// Walks the segments from the stream's position up to the frame header and
// joins the "ICC_PROFILE" APP2 chunks in sequence order. Only a complete
// sequence 1 … count gives a profile. The position is restored.
std::optional<std::vector<std::uint8_t>> ScanIccProfile(io::TIEStream& stream);

// The XMP packet of an APP1 payload, or nothing when it is not an XMP segment.
std::optional<std::string> XmpFromApp1(std::span<const std::uint8_t> payload);

// IPTC, EXIF and XMP from the saved markers into the record.
void CollectMarkerMetadata(image::TIEBitmap& bitmap, image::TIOParamsVals& params);

}  // namespace tintavo::formats
