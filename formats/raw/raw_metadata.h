#pragma once

#include <cstdint>
#include <span>

#include "image/params.h"

namespace tintavo::formats::raw_detail {

// The metadata of a camera raw file held in `file`: the EXIF data and the
// smaller of the first two pages of a TIFF structure found in the first
// 128 KiB, or else the CIFF heap of a Canon CRW file (texts, image size,
// the smallest embedded JPEG as the thumbnail, two arrays as maker-note tags
// 1 and 4).
void ReadRawMetadata(std::span<const std::uint8_t> file, image::TIOParamsVals& params);

}  // namespace tintavo::formats::raw_detail
