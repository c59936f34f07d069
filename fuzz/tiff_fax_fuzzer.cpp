// Arbitrary bytes through the TIFF fax decoders. Byte 0: decoder (bits 0-1:
// Modified Huffman run-length, Group 3 one-dimensional, two-dimensional,
// two-dimensional with end-of-line handling) and FillOrder (bit 7); bytes
// 1-2: width (1 … 8192). The rest is one chunk, decoded row by row as the
// strip decoder does until the data is used up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "formats/tiff/tiff_fax.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int decoder = data[0] & 3;
  const int fillOrder = (data[0] & 0x80) ? 2 : 1;
  const int width = ((data[1] << 8 | data[2]) & 0x1FFF) + 1;
  const std::vector<std::uint8_t> chunk(data + 3, data + size);
  const std::size_t rowBytes = (static_cast<std::size_t>(width) + 7) / 8;
  // Guard bytes after the row and the reference row must never change.
  constexpr std::size_t kGuard = 8;
  std::vector<std::uint8_t> row(rowBytes + kGuard, 0xA5);
  std::vector<std::uint8_t> reference(rowBytes + kGuard, 0xA5);
  std::fill(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(rowBytes), std::uint8_t{0xFF});
  const std::span rowSpan(row.data(), rowBytes);
  const std::span refSpan(reference.data(), rowBytes);
  const std::size_t bits = chunk.size() * 8;
  std::size_t bitPos = 0;
  std::size_t bytePos = 0;
  for (int y = 0; y < 1 << 14; ++y) {
    if (decoder == 0) {
      if (bytePos >= chunk.size()) break;
      const std::size_t used = tintavo::formats::FaxDecodeRunLength(
          rowSpan, std::span(chunk).subspan(bytePos), fillOrder, width);
      if (used > chunk.size() - bytePos) std::abort();
      bytePos += used;
      if (used == 0) break;
    } else {
      if (bitPos >= bits) break;
      const std::size_t next =
          decoder == 1 ? tintavo::formats::FaxDecode1D(rowSpan, chunk, fillOrder, bitPos, width)
                       : tintavo::formats::FaxDecode2D(rowSpan, chunk, decoder == 3, fillOrder, bitPos, refSpan, width);
      if (next > bits) std::abort();
      bitPos = next;
    }
    for (std::size_t i = rowBytes; i < row.size(); ++i) {
      if (row[i] != 0xA5 || reference[i] != 0xA5) std::abort();
    }
  }
  return 0;
}
