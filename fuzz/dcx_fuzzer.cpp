// Arbitrary bytes as DCX files through the DCX loader, which hands pages to the PCX reader.
#include "fuzz/harness.h"
#include "io/file_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftDCX);
  return 0;
}
