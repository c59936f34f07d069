// Arbitrary bytes through the JPEG loader: the buffered stream, the stream
// source and error handling around libjpeg, markers, ICC, IPTC and XMP.
#include "fuzz/harness.h"

namespace {
constexpr int kJpegType = 3;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, kJpegType);
  return 0;
}
