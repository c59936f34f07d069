#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tintavo::formats {

// PackBits (Apple's run-length coding, used by TIFF, PSD and DICOM RLE):
// a count byte n, then n+1 literal bytes for n in 0…127, or one byte
// repeated 1−n times for n in −127…−1; −128 is skipped. Decodes `in` into
// `out` until `out` is full or `in` ends, and returns the number of input
// bytes used. Output that the input does not reach is left as it was.
struct TPackBitsResult {
  std::size_t Consumed = 0;  // bytes of `in` used
  std::size_t Written = 0;   // bytes of `out` filled
};
TPackBitsResult UnpackBits(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace tintavo::formats
