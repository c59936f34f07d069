#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "image/settings.h"

namespace tintavo::formats {

// TIFF LZW (compression 5) decoder state for one strip or tile: codes of 9 to
// 12 bits, most significant bit first, the width growing one code early
// (at 511, 1023, 2047), 256 = Clear, 257 = end of information. With
// FillOrder 2 the bits of every byte are reversed before codes are read.
// Old-style streams (codes least significant bit first, widened without
// the early change) are told by their first two bytes and read as well.
//
// Rows come out of NextRow() one at a time, each exactly `rowLength` bytes.
// A row cut short by an end-of-information code or by a code above the next
// free one is delivered with its missing bytes 0; a row that gets no byte
// before the end of information, and codes running past the chunk's end
// (never read outside it), fail the row as Truncated. An
// invalid code after Clear or a dictionary of more than 4096 entries fails
// as InvalidData.
class TTiffLzwState final : public image::TTiffLzwRows {
 public:
  TTiffLzwState(std::span<const std::uint8_t> chunk, std::size_t rowLength, int fillOrder);
  ~TTiffLzwState() override;
  TTiffLzwState(const TTiffLzwState&) = delete;
  TTiffLzwState& operator=(const TTiffLzwState&) = delete;

  std::span<const std::uint8_t> NextRow() override;
  TStatus Status() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The pack-wide TIFF LZW decoder (the `TiffLzwDecoder` hook's default): a
// new TTiffLzwState over one chunk.
std::unique_ptr<image::TTiffLzwRows> TiffLzwDecode(std::span<const std::uint8_t> chunk,
                                                   std::size_t rowLength, int fillOrder);

// Makes TiffLzwDecode the pack-wide default TIFF LZW decoder (the parameters
// record copies it into TiffLzwDecoder on every reset). Called at start-up.
void InstallTiffLzwHooks();

}  // namespace tintavo::formats
