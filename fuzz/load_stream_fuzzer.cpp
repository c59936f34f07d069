// Arbitrary bytes through content detection and whichever loader it picks.
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, 0);
  return 0;
}
