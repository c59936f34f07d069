#pragma once

// SGI's log-luminance codings of high-dynamic-range pictures: LogL (one
// 16-bit log luminance per pixel) and the 32-bit LogLuv (that luminance and
// 8-bit u′, v′ chromaticity indices), run-length coded byte plane by byte
// plane, row by row. Pixels come out as display values: XYZ through the
// BT.709 primaries, clamped to 0 … 1, with a square-root (gamma 2) curve.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tintavo::formats::tiff_detail {

// One row of `pixels` pixels of `bytesPerPixel` (2: LogL, 4: LogLuv)
// bytes each from `data` at `pos` (which advances): the most significant
// byte plane first, each a sequence of runs (a count byte ≥ 128 repeats the
// next byte count − 126 times) and literals (a count byte < 128 followed by
// that many bytes). The values are written little-endian to `out`. False
// when the data ends before the row is complete (what came first stays).
bool DecodeSgiLogRow(std::span<const std::uint8_t> data, std::size_t& pos, std::size_t pixels, int bytesPerPixel,
                     std::uint8_t* out);

// A 16-bit log luminance (sign bit, 15 bits of 256ths of a stop from 2^−64)
// as a display gray level.
std::uint8_t LogLToGray(std::uint16_t logL);

// A 32-bit LogLuv pixel as display blue, green, red.
void LogLuvToBgr(std::uint32_t luv, std::uint8_t* bgr);

}  // namespace tintavo::formats::tiff_detail
