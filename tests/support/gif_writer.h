#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tintavo::testing {

using Rgb = std::array<std::uint8_t, 3>;

// LZW-compresses GIF indices the way a plain encoder does: a clear code
// first, code sizes growing once the decoder's table reaches 2^s entries, and
// (unless told otherwise) a clear code as soon as the 4096-entry table is full.
// Returns the packed data bytes (without sub-block framing).
std::vector<std::uint8_t> GifLzwEncode(const std::vector<std::uint8_t>& indices, int minCodeSize,
                                       bool clearWhenFull = true);

// Packs codes of the given widths least significant bit first.
std::vector<std::uint8_t> PackCodes(const std::vector<std::pair<int, int>>& codesAndWidths);

// Length-prefixed sub-blocks of at most 255 bytes, ended by a zero length.
std::vector<std::uint8_t> SubBlocks(const std::vector<std::uint8_t>& data);

// Indices in file order for an interlaced image stored row by row.
std::vector<std::uint8_t> InterlaceRows(const std::vector<std::uint8_t>& indices, int width, int height);

struct GifImage {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  // Row by row, width × height; the writer interlaces them when asked.
  std::vector<std::uint8_t> Indices;
  std::vector<Rgb> LocalTable;  // empty: none
  bool Interlaced = false;
  // A graphic control block before the image.
  bool Control = false;
  int Disposal = 0;
  int Delay = 0;
  bool Transparent = false;
  int TransparentIndex = 0;
  // When set, these bytes (minimum code size and sub-blocks) replace the
  // encoded data.
  std::vector<std::uint8_t> RawData;
};

// Builds a GIF file block by block.
class GifWriter {
 public:
  GifWriter(int screenWidth, int screenHeight, std::vector<Rgb> globalTable = {}, int backgroundIndex = 0,
            const std::string& version = "GIF89a");

  GifWriter& Image(const GifImage& image);
  GifWriter& Comment(const std::vector<std::string>& subBlocks);
  // An application extension with one sub-block (never read by the reader).
  GifWriter& Application(const std::string& identifier);
  GifWriter& Raw(const std::vector<std::uint8_t>& bytes);
  GifWriter& Trailer();
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  void Put16(int value);
  void PutTable(const std::vector<Rgb>& table);

  std::vector<std::uint8_t> bytes_;
  int globalTableBits_ = 0;
};

// Table size bits (n + 1) for a table of `count` entries, padded to a power of 2.
int GifTableBits(std::size_t count);

}  // namespace tintavo::testing
