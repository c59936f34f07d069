// Arbitrary bytes as a JPEG stream through the DICOM reader's own DCT
// decoder (12-bit and 8-bit sequential frames) alone.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/dicom/dicom_jpeg12.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::formats::dicom_detail::TJpeg12Image image;
  tintavo::formats::dicom_detail::DecodeJpeg12(std::span<const std::uint8_t>(data, size), 1 << 24, image);
  return 0;
}
