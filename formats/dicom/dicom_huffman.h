#pragma once

// The Huffman codes of a JPEG table segment as both of the reader's own JPEG
// decoders (lossless and 12-bit DCT) look them up: canonical codes assigned
// length by length from the segment's 16 counts, codes of up to
// kHuffmanLookBits bits found in one table lookup, longer ones by length.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace tintavo::formats::dicom_detail {

inline constexpr int kHuffmanLookBits = 9;

template <std::size_t MaxSymbols>
struct THuffmanCodes {
  bool Defined = false;
  std::array<std::uint8_t, MaxSymbols> Values{};
  // Per code length, the largest code and where its symbols start.
  std::array<std::int32_t, 18> MaxCode{};
  std::array<std::int32_t, 17> ValueOffset{};
  // Codes of up to kHuffmanLookBits bits: length << 8 | symbol, 0 = longer.
  std::array<std::uint16_t, 1 << kHuffmanLookBits> Look{};
};

// Fills `codes` from the segment's counts and its `total` symbols (the sum of
// the counts); false when there are too many symbols or the codes over-fill
// their lengths.
template <std::size_t MaxSymbols>
bool BuildHuffmanCodes(const std::uint8_t counts[16], const std::uint8_t* values, int total,
                       THuffmanCodes<MaxSymbols>& codes) {
  codes = THuffmanCodes<MaxSymbols>{};
  if (total < 0 || total > static_cast<int>(MaxSymbols)) return false;
  std::copy(values, values + total, codes.Values.begin());
  std::int32_t code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    codes.ValueOffset[len] = k - code;
    for (int i = 0; i < counts[len - 1]; ++i, ++code, ++k) {
      if (k >= total) return false;
      if (len > kHuffmanLookBits) continue;
      const int shift = kHuffmanLookBits - len;
      const int first = code << shift;
      for (int j = 0; j < (1 << shift) && first + j < (1 << kHuffmanLookBits); ++j)
        codes.Look[static_cast<std::size_t>(first + j)] = static_cast<std::uint16_t>((len << 8) | values[k]);
    }
    codes.MaxCode[len] = counts[len - 1] ? code - 1 : -1;
    // A code that no longer fits its length means a table that over-fills.
    if (code > (1 << len)) return false;
    code <<= 1;
  }
  codes.MaxCode[17] = 0x7FFFFFFF;
  codes.Defined = true;
  return true;
}

}  // namespace tintavo::formats::dicom_detail
