// Arbitrary bytes as Windows metafiles through the metafile loader.
#include "fuzz/harness.h"
#include "image/settings.h"
#include "io/file_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every record costs up to a whole raster: smaller rasters let the fuzzer
  // reach more records per second without changing what is played.
  tintavo::image::GlobalSettings().MetafileMaxSide = 1024;
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftWMF);
  return 0;
}
