// Arbitrary bytes as a lossless JPEG fragment through the DICOM reader's
// decoder alone.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/dicom/dicom_lossless.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::formats::dicom_detail::TLosslessImage image;
  // The reader's budget: at most eight samples per byte of the fragment.
  const std::int64_t budget = std::int64_t(size) * 8 + 4096;
  tintavo::formats::dicom_detail::DecodeLosslessJpeg(std::span<const std::uint8_t>(data, size), budget, image);
  return 0;
}
