// Arbitrary bytes through the TIFF LZW decoder. Byte 0: FillOrder (bit 7)
// and, with byte 1, the row length (1 … 32768); the rest is one chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "formats/tiff/tiff_lzw.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int fillOrder = (data[0] & 0x80) ? 2 : 1;
  const std::size_t rowLength = ((std::size_t{data[0]} & 0x7F) << 8 | data[1]) + 1;
  // An exact-size copy: a read past the chunk is caught by the sanitizer.
  const std::vector<std::uint8_t> chunk(data + 2, data + size);
  tintavo::formats::TTiffLzwState lzw(chunk, rowLength, fillOrder);
  for (int row = 0; row < 1 << 16; ++row) {
    const auto bytes = lzw.NextRow();
    if (bytes.empty()) break;
    if (bytes.size() != rowLength) std::abort();
  }
  return 0;
}
