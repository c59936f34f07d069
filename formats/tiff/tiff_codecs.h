#pragma once

// The row decoders behind compressions 2, 3, 4 (CCITT fax) and 5 (LZW), as
// the strip and tile decoding calls them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "formats/tiff/tiff_vars.h"
#include "image/limits.h"

namespace tintavo::formats::tiff_detail {

// LZW rows of one chunk.
class TLzwRowSource {
 public:
  virtual ~TLzwRowSource() = default;
  // The next row into `out`; false (with the reason) when it cannot be had.
  virtual bool NextRow(std::span<std::uint8_t> out, image::TIEFailureKind& why) = 0;
};

// True when the record or the pack has an LZW decoder.
bool HaveLzwDecoder(const image::TIOParamsVals* params);
// The decoder of the record (else the pack's) over one chunk, or null.
std::unique_ptr<TLzwRowSource> StartLzw(const TTIFFVars& vars, std::span<const std::uint8_t> chunk,
                                        std::size_t rowLength);

// One fax-coded row (compressions 2, 3, 4) of `width` pixels into `row`
// (1 = white), continuing at the chunk's byte or bit position. False when
// the chunk has no data left for the row.
bool FaxRow(const TTIFFVars& vars, std::span<const std::uint8_t> chunk, std::size_t& sourcePos, std::size_t& bitPos,
            std::vector<std::uint8_t>& reference, std::span<std::uint8_t> row, int width);

}  // namespace tintavo::formats::tiff_detail
