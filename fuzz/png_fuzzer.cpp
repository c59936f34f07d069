// Arbitrary bytes through the PNG loader: libpng's errors, short
// reads and every transformation path must end in Aborting, never a crash.
#include "fuzz/harness.h"
#include "io/file_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftPNG);
  return 0;
}
