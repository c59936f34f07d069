// Arbitrary bytes through the camera raw loader: LibRaw's identification and
// unpacking on hostile headers, then our processing of what it unpacked.
#include "fuzz/harness.h"
#include "io/file_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftRAW);
  return 0;
}
