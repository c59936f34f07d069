// Arbitrary bytes through the JPEG 2000 loader (types 13 and 14, which read
// the same content): forged headers must fail before OpenJPEG allocates for
// them, and OpenJPEG's failures must end in Aborting, never a crash.
#include "fuzz/harness.h"

namespace {
constexpr int kJp2FileType = 13;
constexpr int kJ2kFileType = 14;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, size % 2 == 0 ? kJp2FileType : kJ2kFileType);
  return 0;
}
