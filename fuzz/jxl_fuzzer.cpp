// Arbitrary bytes through the JPEG XL loader: the first frame, and the frame the
// last byte names, so that animation frames after the first are skipped to.
#include "fuzz/harness.h"
#include "io/file_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftJXL);
  if (size > 0) tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftJXL, data[size - 1] % 4);
  return 0;
}
