#pragma once

// Chunk decoding: the rows of one strip, tile or plane out of its coded
// bytes, whatever the compression, and the predictor undone on them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "formats/tiff/tiff_codecs.h"
#include "formats/tiff/tiff_vars.h"
#include "io/progress.h"

namespace tintavo::formats::tiff_detail {

// Ok: the row is there. NoData: the chunk holds nothing for it. Truncated:
// the coded data ends (or breaks) before this row; the rows before stand.
// Failed: the load failed (the reason is recorded).
enum class RowResult { Ok, NoData, Truncated, Failed };

// Compressions the chunk decoding has a decoder for (JPEG goes whole
// through the JPEG reader, old-style JPEG its own way).
bool KnownCompression(int compression);

// Decoding state of one strip, tile or plane of a strip group.
struct ChunkState {
  std::vector<std::uint8_t> Data;
  std::size_t SourcePos = 0;
  std::size_t BitPos = 0;
  std::vector<std::uint8_t> Reference;
  std::unique_ptr<TLzwRowSource> Lzw;
  bool LzwStarted = false;
  std::vector<std::uint8_t> Inflated;
  bool Inflate = false;
  // The chunk's bytes are ready for their decoder (bit order undone).
  bool Prepared = false;
  std::vector<std::uint8_t> Row;
};

// Row `r` (of `rows`) of the chunk, `rowLength` bytes decompressed. `out`
// points at it (inside the chunk or its row buffer) and may be changed in
// place.
RowResult DecompressRow(const TTIFFVars& vars, ChunkState& chunk, std::int64_t r, std::size_t rowLength, int width,
                        int rows, std::uint8_t*& out, const io::TIEProgressRec& progress);

// Horizontal differencing undone, sample by sample from the left.
void UndoPredictor(const TTIFFVars& vars, std::span<std::uint8_t> samples, int width, int samplesPerPixel);

}  // namespace tintavo::formats::tiff_detail
