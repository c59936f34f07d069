#pragma once

#include <optional>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/params.h"

namespace tintavo::image {

// What one pixel holds in the file's own terms, beyond the 8-bit colour the
// view shows: 16-bit samples, a gray level, a palette index, CMYK ink, a
// float, L*a*b*, or a DICOM stored value with its rescaled value.
struct TNativeValue {
  std::string Kind;            // "16-bit", "16-bit gray", "gray", "index", "CMYK", "float", "Lab", "DICOM"
  std::vector<double> Values;  // in the order the text shows them
  std::string Text;            // "16-bit 51400,25700,12850"
};

// The native value at (x, y) of `native`, a buffer loaded with
// NativePixelFormat on, and its record. Nothing for pixels outside the
// buffer and for layouts whose pixels are the 8-bit colour itself (24- and
// 32-bit RGB, 1-bit).
std::optional<TNativeValue> NativeValueAt(TIEBitmap& native, const TIOParamsVals& params, int x, int y);

}  // namespace tintavo::image
