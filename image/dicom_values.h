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

// The modality rescale of a data set's gray samples as its image description
// gives it: nothing when it has neither slope nor intercept (not a DICOM
// picture, or one without a rescale).
struct TDicomRescale {
  double Slope = 1.0;
  double Intercept = 0.0;
  // Pixel Representation 1: 16-bit words are two's complement.
  bool SignedSamples = false;

  double Apply(double stored) const { return stored * Slope + Intercept; }
};
std::optional<TDicomRescale> DicomRescaleOf(const TIOParamsVals& params);

}  // namespace tintavo::image
