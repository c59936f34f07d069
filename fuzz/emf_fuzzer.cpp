// Arbitrary bytes as enhanced metafiles through the metafile loader.
#include "fuzz/harness.h"
#include "io/file_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftEMF);
  return 0;
}
