#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tintavo::formats {

// CCITT fax decoders for TIFF compressions 2 (Modified Huffman run-length),
// 3 (Group 3, one- or two-dimensional) and 4 (Group 4). Each decodes one row
// into `row`: one bit per pixel, most significant bit first, 1 = white and
// 0 = black. The row is set to white first and black runs are cleared in it;
// the caller inverts where the photometric interpretation needs it.
//
// Common rules:
// - `row` (and `referenceRow`) must hold ceil(width / 8) bytes; a shorter
//   span limits the width to what it holds. Nothing is written past it.
// - `chunk` is the whole strip or tile; bits are never read past its end. A
//   position at or past the end reads as an end of line, so a chunk that
//   ends inside a row leaves the rest of that row white.
// - `fillOrder` is the file's FillOrder: 2 means the bits of each byte are
//   stored least significant first.
// - Corrupt data never fails: unknown bit patterns are skipped, a row ends at
//   the width, at an end of line or at the end of the chunk.
// The code tables are built on first use, once, thread-safely.

// Group 3 one-dimensional (Modified Huffman) row starting at bit `bitPos` of
// the chunk. Returns the bit position after the row's last code.
std::size_t FaxDecode1D(std::span<std::uint8_t> row, std::span<const std::uint8_t> chunk, int fillOrder,
                        std::size_t bitPos, int width);

// Compression 2: one Modified Huffman row starting at bit 0 of `data` (the
// chunk from the row's first byte on). Returns the bytes used, rounded up to
// whole bytes: the next row starts that many bytes further.
std::size_t FaxDecodeRunLength(std::span<std::uint8_t> row, std::span<const std::uint8_t> data, int fillOrder,
                               int width);

// Two-dimensional row (Group 3 2-D or Group 4) starting at bit `bitPos`,
// coded against `referenceRow` (the previous row; all white at the start of
// a chunk). With `eolHandling` (Group 3 2-D, or Group 4 with T4Options bit 2)
// end-of-line codes with fill bits are recognised and a tag bit after an EOL
// at a row's start switches that row to one-dimensional coding. The decoded
// row is also copied into `referenceRow` for the next call. Returns the bit
// position after the row.
std::size_t FaxDecode2D(std::span<std::uint8_t> row, std::span<const std::uint8_t> chunk, bool eolHandling,
                        int fillOrder, std::size_t bitPos, std::span<std::uint8_t> referenceRow, int width);

}  // namespace tintavo::formats
