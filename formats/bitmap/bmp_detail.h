#pragma once

// What the bitmap reader's files share: the header record, the coding
// codes, and the row decoder whose plain, bit-field and run-length paths live
// in bmp_rows.cpp and bmp_rle.cpp. Private to formats/bitmap.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/bitmap.h"
#include "image/mask.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats::bmp_detail {

constexpr int kFileHeaderSize = 14;
constexpr std::uint16_t kBmSignature = 0x4D42;  // "BM"
constexpr int kMaxColors = 256;

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;
// Windows: JPEG or PNG data in place of the pixels; OS/2 2.x headers use 4
// for 24-bit run-length data.
constexpr std::uint32_t kBiJpeg = 4;
constexpr std::uint32_t kBiPng = 5;
constexpr std::uint32_t kBiAlphaBitfields = 6;
constexpr std::uint32_t kBiOs2Rle24 = 4;

struct BmpHeader {
  std::uint32_t HeaderSize = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;  // magnitude
  bool TopDown = false;
  int Bits = 0;
  std::uint32_t Compression = kBiRgb;
  std::uint32_t ImageSize = 0;
  bool Core = false;
  std::array<std::uint32_t, 3> Masks{};  // red, green, blue
  std::uint32_t AlphaMask = 0;           // declared by V3 and later headers or compression 6
  bool Os2 = false;                      // an OS/2 2.x header, whose compression codes differ

  bool HasBitfields() const { return Compression == kBiBitfields || Compression == kBiAlphaBitfields; }
};

// The depths a bitmap can have; any other makes no picture.
inline bool KnownDepth(int bits) {
  return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// How a 1-bit file's two-entry table maps onto the picture.
enum class MonoTable { AsRead, Inverted, Coloured };

// What the headers say beyond BmpHeader: where the bitmap ends and where its
// pixels start.
struct HeaderResult {
  BmpHeader Header;
  std::int64_t Size = 0;         // the bitmap's byte count, or 0
  std::uint32_t DataOffset = 0;  // from the start of the bitmap, or 0
};

// Reads the file header, info header, colour table and masks; fills the
// parameters and leaves the stream at the pixels. False (with Aborting set)
// when the file cannot be a bitmap.
bool ReadBmpHeaders(io::TIEStream& stream, image::TIOParamsVals& params, io::TIEProgressRec& progress, bool headerless,
                    std::int64_t start, HeaderResult& out);

// Decodes the pixels after the headers into the allocated buffer, a path at
// a time: stored rows and bit fields (bmp_rows.cpp), run-length codes
// (bmp_rle.cpp).
class BmpDecoder {
 public:
  BmpDecoder(io::TIEStream& stream, image::TIEBitmap& bitmap, const image::TIOParamsVals& params,
             io::TIEProgressRec& progress, const BmpHeader& header)
      : stream_(stream),
        bitmap_(bitmap),
        progress_(progress),
        h_(header),
        width_(static_cast<int>(header.Width)),
        height_(static_cast<int>(header.Height)),
        stride_(image::RowBytesFor(header.Width, header.Bits)) {
    lut_.fill(image::TRGB{});
    const int count = std::min(params.ColorMapCount, kMaxColors);
    for (int i = 0; i < count; ++i) lut_[i] = params.ColorMap[i];
  }

  // Buffer row of the i-th row in file order.
  int RowOf(int fileRow) const { return h_.TopDown ? fileRow : height_ - 1 - fileRow; }

  void Plain1(MonoTable table);
  void Plain2(bool native);
  void Plain4(bool native);
  void Plain8(bool native);
  void Bits24();
  void Bits32(image::TIEMask* mask, bool& anyNonZero, bool& anyNotOpaque);
  // 16- or 32-bit pixels through red, green, blue (and alpha) masks.
  void Masked(const std::array<std::uint32_t, 4>& masks, image::TIEMask* mask, bool& anyNonZero, bool& anyNotOpaque);
  void RunLength(std::int64_t dataSize, bool fourBit, bool native);
  void RunLength24(std::int64_t dataSize);
  template <class Run, class Copy>
  void RunLengthCodes(std::int64_t dataSize, std::size_t valueBytes, int bitsPerPixel, Run run, Copy copy);

 private:
  // Reads one file row into rowBuffer_; returns the bytes delivered.
  std::int64_t ReadRow() {
    rowBuffer_.resize(static_cast<std::size_t>(stride_));
    return stream_.Read(rowBuffer_.data(), stride_);
  }
  // Whole pixels of `bits` bits in `bytes` bytes, at most the width.
  int PixelsIn(std::int64_t bytes, int bits) const {
    return static_cast<int>(std::min<std::int64_t>(width_, bytes * 8 / bits));
  }
  void PutColour(std::uint8_t* row, int x, image::TRGB c) {
    row[3 * x] = c.b;
    row[3 * x + 1] = c.g;
    row[3 * x + 2] = c.r;
  }

  io::TIEStream& stream_;
  image::TIEBitmap& bitmap_;
  io::TIEProgressRec& progress_;
  const BmpHeader& h_;
  int width_;
  int height_;
  std::int64_t stride_;
  std::array<image::TRGB, kMaxColors> lut_;
  std::vector<std::uint8_t> rowBuffer_;
};

}  // namespace tintavo::formats::bmp_detail
