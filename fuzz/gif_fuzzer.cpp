// Arbitrary bytes through the GIF loader: image 0, and the image the last
// byte names, so that later frames are composed over earlier ones too.
#include "fuzz/harness.h"
#include "io/file_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftGIF);
  if (size == 0) return 0;
  const int frame = data[size - 1] % 8;
  if (frame != 0) tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftGIF, frame);
  return 0;
}
