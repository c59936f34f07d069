// Arbitrary bytes through the WebP loader: the first frame, and the frame the
// last byte names, so that later animation frames are composed too.
#include <span>

#include "fuzz/harness.h"
#include "io/errors.h"
#include "io/image_io.h"
#include "io/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftWEBP);
  if (size == 0) return 0;
  tintavo::io::TImageIO loader;
  // The same cap as the harness's own load.
  loader.Params().Limits.MaxBufferBytes = std::int64_t(384) << 20;
  loader.Params().SetImageIndex(data[size - 1] % 4);
  tintavo::io::TIEMemoryStream stream(std::span<const std::uint8_t>(data, size));
  try {
    loader.LoadStreamAs(stream, tintavo::io::ftWEBP);
  } catch (const tintavo::io::EIEError&) {
  }
  return 0;
}
