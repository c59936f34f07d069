// Arbitrary bytes as PCX pictures (type 4) through the PCX loader.
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, 4);
  return 0;
}
