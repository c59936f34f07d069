// Arbitrary bytes through the GIF loader: image 0, and the image the last
// byte names, so that later frames are composed over earlier ones too.
#include <span>

#include "fuzz/harness.h"
#include "io/errors.h"
#include "io/image_io.h"
#include "io/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftGIF);
  if (size == 0) return 0;
  tintavo::io::TImageIO loader;
  loader.Params().SetImageIndex(data[size - 1] % 8);
  tintavo::io::TIEMemoryStream stream(std::span<const std::uint8_t>(data, size));
  try {
    loader.LoadStreamAs(stream, tintavo::io::ftGIF);
  } catch (const tintavo::io::EIEError&) {
  }
  return 0;
}
