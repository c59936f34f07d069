// Arbitrary bytes as Targa files (type 11) through the TGA loader, alpha mask included.
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, 11);
  return 0;
}
