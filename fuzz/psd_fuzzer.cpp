// Arbitrary bytes as PSD documents (type 24) through the PSD loader: header,
// resources with a JPEG thumbnail, layer records and channels, merged image.
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, 24);
  return 0;
}
