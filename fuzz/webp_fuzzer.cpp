// Arbitrary bytes through the WebP loader: the first frame, and the frame the
// last byte names, so that later animation frames are composed too.
#include "fuzz/harness.h"
#include "io/file_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftWEBP);
  if (size > 0) tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftWEBP, data[size - 1] % 4);
  return 0;
}
