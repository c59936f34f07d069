// Arbitrary bytes through the JPEG loader: the buffered stream, the stream
// source and error handling around libjpeg, markers, ICC, IPTC and XMP.
#include "fuzz/harness.h"
#include "io/file_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tintavo::fuzz::FuzzLoad(data, size, tintavo::io::ftJPEG);
  return 0;
}
