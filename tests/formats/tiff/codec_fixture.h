/*
 * Reads a whole TIFF file into memory and pulls from its first directory only the tags that say
 * how the strips are coded and where they lie, so a codec test can hand a strip's raw bytes
 * straight to a decoder. LoadTiffFixture fills a TiffFixture by walking that directory with a
 * bounds-checked reader that follows the file's byte order. Strip and Row then return views into
 * the fixture's own Bytes, so they stay valid only while the fixture lives unchanged.
 */
#pragma once

// A few lines of TIFF parsing for the codec tests: the tags that say how a
// fixture's strips are coded and the strips' raw bytes, so the decoders can
// be run on data libtiff wrote without going through our own TIFF reader.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tintavo::testing {

// An int field keeps its initial value when the file lacks that tag; a tag with several values,
// such as BitsPerSample per sample, keeps only its first, while both strip vectors keep every
// value.
struct TiffFixture {
  std::vector<std::uint8_t> Bytes;
  int Width = 0;
  int Height = 0;
  int BitsPerSample = 1;
  int SamplesPerPixel = 1;
  int Compression = 1;
  int Photometric = 0;
  int FillOrder = 1;
  int T4Options = 0;
  int Predictor = 1;
  int RowsPerStrip = 0;
  std::vector<std::uint32_t> StripOffsets;
  std::vector<std::uint32_t> StripByteCounts;

  // Bytes per uncoded row, rounded up to whole bytes: 61 pixels of 3 × 8 bits give (1464 + 7) / 8
  // = 183, and 61 one-bit pixels give 8.
  std::size_t RowLength() const {
    return (static_cast<std::size_t>(Width) * SamplesPerPixel * BitsPerSample + 7) / 8;
  }
  std::span<const std::uint8_t> Strip(std::size_t i) const {
    // at() throws std::out_of_range for a strip index the tags do not list.
    return std::span<const std::uint8_t>(Bytes).subspan(StripOffsets.at(i), StripByteCounts.at(i));
  }
  // Uncompressed single-strip data (a reference file): row y.
  std::span<const std::uint8_t> Row(int y) const {
    // Row y starts y whole rows past the first strip's offset, which holds only while every row
    // sits in that one uncompressed strip.
    return std::span<const std::uint8_t>(Bytes).subspan(StripOffsets.at(0) + RowLength() * static_cast<std::size_t>(y),
                                                        RowLength());
  }
};

inline TiffFixture LoadTiffFixture(const std::string& path) {
  TiffFixture f;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  f.Bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const auto& b = f.Bytes;
  if (b.size() < 8) throw std::runtime_error("short file " + path);
  // Any first byte other than 'I' is read as big-endian, and the magic number is not checked.
  const bool little = b[0] == 'I';
  const auto at = [&](std::size_t o, int n) -> std::uint32_t {
    if (o + static_cast<std::size_t>(n) > b.size()) throw std::runtime_error("bad offset in " + path);
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t byte = b[o + static_cast<std::size_t>(i)];
      // Little-endian puts byte i at bits 8i, big-endian puts the first byte highest: bytes 01 02
      // read as 0x0201 or 0x0102.
      v |= little ? byte << (8 * i) : byte << (8 * (n - 1 - i));
    }
    return v;
  };
  // The first directory's offset is at byte 4; no later directory is followed.
  const std::size_t ifd = at(4, 4);
  const std::uint32_t entries = at(ifd, 2);
  for (std::uint32_t e = 0; e < entries; ++e) {
    const std::size_t entry = ifd + 2 + e * 12;
    const std::uint32_t tag = at(entry, 2);
    const std::uint32_t type = at(entry + 2, 2);
    const std::uint32_t count = at(entry + 4, 4);
    const int size = type == 3 ? 2 : 4;
    // Values that fit in four bytes (one or two SHORTs, one LONG) sit in the entry itself at entry
    // + 8; larger ones are read from the offset stored there.
    const std::size_t data = count * static_cast<std::uint32_t>(size) <= 4 ? entry + 8 : at(entry + 8, 4);
    std::vector<std::uint32_t> values;
    // Only SHORT and LONG tags get values; any other type leaves the list empty and is skipped
    // below.
    for (std::uint32_t i = 0; i < count && (type == 3 || type == 4); ++i) values.push_back(at(data + i * size, size));
    if (values.empty()) continue;
    switch (tag) {
      case 256: f.Width = static_cast<int>(values[0]); break;
      case 257: f.Height = static_cast<int>(values[0]); break;
      case 258: f.BitsPerSample = static_cast<int>(values[0]); break;
      case 259: f.Compression = static_cast<int>(values[0]); break;
      case 262: f.Photometric = static_cast<int>(values[0]); break;
      case 266: f.FillOrder = static_cast<int>(values[0]); break;
      case 273: f.StripOffsets = values; break;
      case 277: f.SamplesPerPixel = static_cast<int>(values[0]); break;
      case 278: f.RowsPerStrip = static_cast<int>(values[0]); break;
      case 279: f.StripByteCounts = values; break;
      case 292: f.T4Options = static_cast<int>(values[0]); break;
      case 317: f.Predictor = static_cast<int>(values[0]); break;
      default: break;
    }
  }
  // A missing RowsPerStrip (0) or one above Height means one strip holds all the rows.
  if (f.RowsPerStrip == 0 || f.RowsPerStrip > f.Height) f.RowsPerStrip = f.Height;
  return f;
}

}  // namespace tintavo::testing
