#pragma once

// IPTC datasets: bare in TIFF directories and Photoshop image resources, and
// inside the Photoshop resource 0x0404 of JPEG APP13 segments.

#include <cstdint>
#include <span>

#include "image/params.h"

namespace tintavo::formats {

// Reads IPTC datasets (tag marker, record, dataset, size, data) into `list`;
// a broken dataset ends the list. TIFF files store them without the
// Photoshop resource around them.
void ParseIptcDatasets(std::span<const std::uint8_t> data, image::TIEIPTCInfoList& list);

// Parses the IPTC datasets of the Photoshop resource 0x0404 in an APP13
// payload. Returns false (and leaves `list` alone) when the payload holds no
// such resource.
bool ParseIptcFromApp13(std::span<const std::uint8_t> payload, image::TIEIPTCInfoList& list);

}  // namespace tintavo::formats
