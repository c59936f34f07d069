// Arbitrary bytes through the TIFF loader: header and BigTIFF, directory
// chains, value access, EXIF and GPS directories, strips and tiles with every
// compression and row layout.
#include "fuzz/harness.h"

namespace {
constexpr int kTiffType = 1;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, kTiffType);
  return 0;
}
