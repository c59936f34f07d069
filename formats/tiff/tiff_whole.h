#pragma once

// Compressions decoded a whole strip or tile at a time through a codec
// library: LZMA, Zstandard and WebP. The rows are then read out of the
// decoded chunk as Deflate's are.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/progress.h"

namespace tintavo::formats::tiff_detail {

// Decodes `data` into `out`, at most `expected` bytes. Data that ends early
// leaves `out` shorter (the rows it holds stand); a library that is missing
// or refuses the data fails the load.
void DecodeLzmaChunk(const std::vector<std::uint8_t>& data, std::size_t expected, std::vector<std::uint8_t>& out,
                     const io::TIEProgressRec& progress);
void DecodeZstdChunk(const std::vector<std::uint8_t>& data, std::size_t expected, std::vector<std::uint8_t>& out,
                     const io::TIEProgressRec& progress);
// A WebP picture of `width` × `rows` pixels of 3 (RGB) or 4 (RGBA) samples.
void DecodeWebpChunk(const std::vector<std::uint8_t>& data, int width, int rows, int samples,
                     std::vector<std::uint8_t>& out, const io::TIEProgressRec& progress);

}  // namespace tintavo::formats::tiff_detail
