// Arbitrary bytes through the PNG loader (type 8): libpng's errors, short
// reads and every transformation path must end in Aborting, never a crash.
#include "fuzz/harness.h"

namespace {
constexpr int kPngFileType = 8;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, kPngFileType);
  return 0;
}
