/*
 * Builds GIF byte streams for reader tests. GifWriter appends blocks to one byte vector in the
 * order its methods are called. The constructor writes the signature, the screen descriptor and
 * the padded global table. Image, Comment, Application, Raw and Trailer each append one block and
 * return the writer, so calls can be chained. Image data is reordered by InterlaceRows when asked,
 * compressed by GifLzwEncode (whose codes BitPacker packs least significant bit first) and framed
 * by SubBlocks. globalTableBits_, set by the constructor, is the table size Image uses when an
 * image has no local table.
 */
#include "tests/support/gif_writer.h"

#include <algorithm>
#include <map>

namespace tintavo::testing {
namespace {

// Counts the bits needed to hold value, giving 0 for zero or negative input; for example 5 (binary
// 101) gives 3.
int BitLength(int value) {
  int bits = 0;
  while (value > 0) ++bits, value >>= 1;
  return bits;
}

// Packs codes least significant bit first into bytes. Fewer than 8 bits stay pending between
// calls, so a code of up to 25 bits still fits in the 32-bit accumulator.
class BitPacker {
 public:
  void Put(int code, int width) {
    // The new code goes above the bits still pending, and each full low byte is then moved out.
    accumulator_ |= std::uint32_t(code) << count_;
    count_ += width;
    while (count_ >= 8) {
      bytes_.push_back(static_cast<std::uint8_t>(accumulator_ & 0xFF));
      accumulator_ >>= 8;
      count_ -= 8;
    }
  }
  std::vector<std::uint8_t> Finish() {
    // A partial last byte is written with its unused high bits zero. The packer is then reset, so
    // it can be used again.
    if (count_ > 0) bytes_.push_back(static_cast<std::uint8_t>(accumulator_ & 0xFF));
    accumulator_ = 0;
    count_ = 0;
    return std::move(bytes_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t accumulator_ = 0;
  int count_ = 0;
};

}  // namespace

// The table maps a pair (code of the run so far, next pixel) to the code that stands for the
// longer run. current always holds the code of the longest run matched so far.
std::vector<std::uint8_t> GifLzwEncode(const std::vector<std::uint8_t>& indices, int minCodeSize,
                                       bool clearWhenFull) {
  // With minCodeSize 2: the clear code is 4, the end code is 5, the first free code is 6, and
  // codes start 3 bits wide.
  const int clearCode = 1 << minCodeSize;
  const int endCode = clearCode + 1;
  constexpr int kTableSize = 4096;
  BitPacker out;
  std::map<std::pair<int, int>, int> table;
  int next = endCode + 1;
  // The decoder reads each code with the width its table size asks for,
  // one entry behind the encoder.
  auto width = [&] { return std::max(BitLength(next - 1), minCodeSize + 1); };
  out.Put(clearCode, minCodeSize + 1);
  // Empty input still gives a valid stream that holds only the clear and end codes.
  if (!indices.empty()) {
    int current = indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
      const int pixel = indices[i];
      const auto found = table.find({current, pixel});
      if (found != table.end()) {
        current = found->second;
        continue;
      }
      // The width is taken before the new entry is added. With minCodeSize 2, codes stay 3 bits
      // wide until code 8 has been assigned (next is 9); then BitLength(8) gives 4.
      out.Put(current, width());
      // At 4096 entries the table is full. With clearWhenFull it resets; without it, coding goes
      // on with the frozen table and no new entries are added.
      if (next < kTableSize) {
        table[{current, pixel}] = next++;
      } else if (clearWhenFull) {
        // The clear code is written at the full 12-bit width, before next is reset.
        out.Put(clearCode, width());
        table.clear();
        next = endCode + 1;
      }
      // The pixel that broke the match starts the next run.
      current = pixel;
    }
    // Writes the code of the last unfinished run.
    out.Put(current, width());
  }
  out.Put(endCode, width());
  return out.Finish();
}

// Writes hand-chosen codes and widths unchecked, for streams the encoder would never produce.
std::vector<std::uint8_t> PackCodes(const std::vector<std::pair<int, int>>& codesAndWidths) {
  BitPacker out;
  for (const auto& [code, width] : codesAndWidths) out.Put(code, width);
  return out.Finish();
}

// For example, 600 bytes become blocks of 255, 255 and 90 bytes followed by a zero byte; empty
// data gives only the zero byte.
std::vector<std::uint8_t> SubBlocks(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> blocks;
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, data.size() - at);
    blocks.push_back(static_cast<std::uint8_t>(n));
    blocks.insert(blocks.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                  data.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  blocks.push_back(0);
  return blocks;
}

// indices must hold width × height entries. For height 5 the rows come out in the order 0, 4, 2,
// 1, 3.
std::vector<std::uint8_t> InterlaceRows(const std::vector<std::uint8_t>& indices, int width, int height) {
  std::vector<std::uint8_t> out;
  out.reserve(indices.size());
  const int starts[4] = {0, 4, 2, 1};
  const int steps[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = starts[pass]; y < height; y += steps[pass])
      out.insert(out.end(), indices.begin() + std::ptrdiff_t(y) * width,
                 indices.begin() + std::ptrdiff_t(y + 1) * width);
  return out;
}

// Gives the smallest bits of at least 1 with 2^bits ≥ count; for example 5 gives 3, and 0 or 1
// gives 1.
int GifTableBits(std::size_t count) {
  int bits = 1;
  while ((std::size_t(1) << bits) < count) ++bits;
  return bits;
}

GifWriter::GifWriter(int screenWidth, int screenHeight, std::vector<Rgb> globalTable, int backgroundIndex,
                     const std::string& version) {
  bytes_.insert(bytes_.end(), version.begin(), version.end());
  // Pads a short version with spaces and cuts a long one, so the signature is always 6 bytes.
  bytes_.resize(6, ' ');
  Put16(screenWidth);
  Put16(screenHeight);
  std::uint8_t packed = 0;
  if (!globalTable.empty()) {
    globalTableBits_ = GifTableBits(globalTable.size());
    // Sets the global table flag, with the size field n where the table has 2^(n+1) entries.
    // Colour resolution and sort bits stay zero.
    packed = static_cast<std::uint8_t>(0x80 | (globalTableBits_ - 1));
  }
  bytes_.push_back(packed);
  bytes_.push_back(static_cast<std::uint8_t>(backgroundIndex));
  bytes_.push_back(0);
  if (!globalTable.empty()) {
    // Pads the table with black entries up to the size the header declares.
    globalTable.resize(std::size_t(1) << globalTableBits_, Rgb{});
    PutTable(globalTable);
  }
}

GifWriter& GifWriter::Image(const GifImage& image) {
  if (image.Control) {
    bytes_.insert(bytes_.end(), {0x21, 0xF9, 4});
    // Disposal goes in bits 2–4 and the transparency flag in bit 0. The block ends with a zero
    // terminator.
    bytes_.push_back(static_cast<std::uint8_t>(((image.Disposal & 7) << 2) | (image.Transparent ? 1 : 0)));
    Put16(image.Delay);
    bytes_.push_back(static_cast<std::uint8_t>(image.TransparentIndex));
    bytes_.push_back(0);
  }
  bytes_.push_back(0x2C);
  Put16(image.Left);
  Put16(image.Top);
  Put16(image.Width);
  Put16(image.Height);
  std::uint8_t packed = image.Interlaced ? 0x40 : 0;
  int tableBits = globalTableBits_;
  if (!image.LocalTable.empty()) {
    tableBits = GifTableBits(image.LocalTable.size());
    // The interlace bit is kept; the local table flag and size are added, and the local size
    // replaces the global one for the code size.
    packed |= static_cast<std::uint8_t>(0x80 | (tableBits - 1));
  }
  bytes_.push_back(packed);
  if (!image.LocalTable.empty()) {
    std::vector<Rgb> table = image.LocalTable;
    table.resize(std::size_t(1) << tableBits, Rgb{});
    PutTable(table);
  }
  // Raw data skips encoding entirely, including the minimum code size byte.
  if (!image.RawData.empty()) {
    bytes_.insert(bytes_.end(), image.RawData.begin(), image.RawData.end());
    return *this;
  }
  // GIF needs a minimum code size of at least 2, so 1-bit tables and images with no table
  // (tableBits 0) both use 2.
  const int minCodeSize = std::max(2, tableBits);
  bytes_.push_back(static_cast<std::uint8_t>(minCodeSize));
  const auto ordered = image.Interlaced ? InterlaceRows(image.Indices, image.Width, image.Height) : image.Indices;
  const auto blocks = SubBlocks(GifLzwEncode(ordered, minCodeSize));
  bytes_.insert(bytes_.end(), blocks.begin(), blocks.end());
  return *this;
}

GifWriter& GifWriter::Comment(const std::vector<std::string>& subBlocks) {
  bytes_.insert(bytes_.end(), {0x21, 0xFE});
  // Each string becomes one sub-block with a one-byte length, so each should stay under 256 bytes.
  for (const auto& text : subBlocks) {
    bytes_.push_back(static_cast<std::uint8_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
  }
  bytes_.push_back(0);
  return *this;
}

GifWriter& GifWriter::Application(const std::string& identifier) {
  bytes_.insert(bytes_.end(), {0x21, 0xFF});
  bytes_.push_back(static_cast<std::uint8_t>(identifier.size()));
  bytes_.insert(bytes_.end(), identifier.begin(), identifier.end());
  // One fixed 3-byte sub-block (1, 0, 0), then the zero terminator.
  bytes_.insert(bytes_.end(), {3, 1, 0, 0, 0});
  return *this;
}

GifWriter& GifWriter::Raw(const std::vector<std::uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

GifWriter& GifWriter::Trailer() {
  bytes_.push_back(0x3B);
  return *this;
}

// Writes the value in little-endian order, low byte first.
void GifWriter::Put16(int value) {
  bytes_.push_back(static_cast<std::uint8_t>(value & 0xFF));
  bytes_.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void GifWriter::PutTable(const std::vector<Rgb>& table) {
  for (const Rgb& c : table) bytes_.insert(bytes_.end(), c.begin(), c.end());
}

}  // namespace tintavo::testing
