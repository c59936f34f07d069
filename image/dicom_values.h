#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "image/params.h"

namespace tintavo::image {

// A decimal string element (DS) of the data set: text padded with spaces,
// maybe several values separated by backslashes; `index` picks one.
std::optional<double> DicomDecimal(const TIOParamsVals& params, std::uint16_t group, std::uint16_t element,
                                   int index = 0);
// A code string element (CS, LO) with its padding removed; empty when absent.
std::string DicomText(const TIOParamsVals& params, std::uint16_t group, std::uint16_t element);
// An unsigned short element (US), little-endian as the record keeps it.
std::optional<unsigned> DicomUnsigned(const TIOParamsVals& params, std::uint16_t group, std::uint16_t element);

}  // namespace tintavo::image
