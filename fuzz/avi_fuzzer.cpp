// Arbitrary bytes as AVI files (type 15) through the video loader.
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, 15);
  return 0;
}
