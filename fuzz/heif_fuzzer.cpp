// Arbitrary bytes through the HEIF loader: the primary image, and the image the
// last byte names.
#include "fuzz/harness.h"
#include "io/file_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftHEIF);
  if (size > 0) tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftHEIF, data[size - 1] % 4);
  return 0;
}
