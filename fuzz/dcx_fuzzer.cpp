// Arbitrary bytes as DCX files (type 19) through the DCX loader, which hands pages to the PCX reader.
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, 19);
  return 0;
}
