// Arbitrary bytes as a lossless JPEG fragment through the DICOM reader's
// decoder alone.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/dicom/dicom_lossless.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::formats::dicom::TLosslessImage image;
  tintavo::formats::dicom::DecodeLosslessJpeg(std::span<const std::uint8_t>(data, size), 1 << 24, image);
  return 0;
}
