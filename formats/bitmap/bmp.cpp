#include "formats/bitmap/bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "formats/codecs/stream_cursor.h"
#include "formats/jpeg/jpeg.h"
#include "image/limits.h"
#include "formats/png/png.h"
#include "image/settings.h"
#include "io/byte_reader.h"

namespace tintavo::formats {
namespace {

using image::TIEBitmap;
using image::TIEMask;
using image::TIEPixelKind;
using image::TIOParamsVals;
using image::TRGB;
using io::TIEProgressRec;
using io::TIEStream;
using io::TSeekOrigin;

constexpr int kFileHeaderSize = 14;
constexpr std::uint16_t kBmSignature = 0x4D42;  // "BM"
constexpr std::uint32_t kCoreHeaderSize = 12;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kV2HeaderSize = 52;  // the first size with room for the red, green, blue masks
constexpr std::uint32_t kV3HeaderSize = 56;  // the first size with room for the alpha mask too
constexpr std::uint32_t kOs2V2HeaderSize = 64;
constexpr std::uint32_t kOs2ShortHeaderSize = 16;
constexpr int kInfoArea = 64;
constexpr int kMaxColors = 256;
// Deflate's best (1032 bytes from one) at one bit a pixel is about 8,256
// pixels a byte; counted generously for codings we cannot decode.
constexpr std::int64_t kUnknownCodingPixelsPerByte = 65536;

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

constexpr TRGB kWhite{255, 255, 255};
constexpr TRGB kBlack{0, 0, 0};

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

enum class Path { None, Bits1, Bits2, Plain4, Rle4, Plain8, Rle8, Bits16, Bits24, Rle24, Bits32, Embedded };

// The depths a bitmap can have; any other makes no picture.
bool KnownDepth(int bits) {
  return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

bool EmbedsCodedPicture(const BmpHeader& h) {
  return !h.Os2 && !h.Core && (h.Compression == kBiJpeg || h.Compression == kBiPng);
}

Path ChoosePath(const BmpHeader& h) {
  if (EmbedsCodedPicture(h)) return Path::Embedded;
  switch (h.Bits) {
    case 1:
      return h.Compression == kBiRgb ? Path::Bits1 : Path::None;
    case 2:
      return h.Compression == kBiRgb ? Path::Bits2 : Path::None;
    case 4:
      return h.Compression == kBiRgb ? Path::Plain4 : h.Compression == kBiRle4 ? Path::Rle4 : Path::None;
    case 8:
      return h.Compression == kBiRgb ? Path::Plain8 : h.Compression == kBiRle8 ? Path::Rle8 : Path::None;
    case 16:
      return Path::Bits16;
    case 24:
      return h.Os2 && h.Compression == kBiOs2Rle24 ? Path::Rle24 : Path::Bits24;
    case 32:
      return Path::Bits32;
    default:
      return Path::None;
  }
}

// How a 1-bit file's two-entry table maps onto the picture.
enum class MonoTable { AsRead, Inverted, Coloured };

MonoTable JudgeMonoTable(const TIOParamsVals& params) {
  // A one-entry table still names a colour; the missing entry is black.
  if (params.ColorMapCount < 2) return MonoTable::Coloured;
  const TRGB e0 = params.ColorMap[0];
  const TRGB e1 = params.ColorMap[1];
  if (e0 == kBlack && e1 == kWhite) return MonoTable::AsRead;
  // A white-black table means a set bit is black; ie1g wants set = white.
  if (e0 == kWhite && e1 == kBlack) return MonoTable::Inverted;
  // Any other pair of colours cannot be shown in black and white.
  return MonoTable::Coloured;
}

// Pixels per metre to dots per inch, rounded to nearest with halves to even,
// in exact integer arithmetic: dpi = ppm × 127 / 5000.
int PixelsPerMetreToDpi(std::int32_t ppm) {
  const std::int64_t num = std::int64_t(ppm < 0 ? -std::int64_t(ppm) : ppm) * 127;
  std::int64_t q = num / 5000;
  const std::int64_t r = num % 5000;
  if (r > 2500 || (r == 2500 && (q & 1) != 0)) ++q;
  return static_cast<int>(ppm < 0 ? -q : q);
}

// Length of the run of set bits starting at the mask's lowest set bit.
int MaskRunLength(std::uint32_t mask) {
  if (mask == 0) return 0;
  while ((mask & 1) == 0) mask >>= 1;
  int n = 0;
  while ((mask & 1) != 0) {
    ++n;
    mask >>= 1;
  }
  return n;
}

// One bit-field channel: where its mask starts, how wide it is, and its
// values widened to 8 bits by repeating their bits (5-bit 31 gives 255,
// 4-bit 15 gives 255), or cut to their top 8 bits when wider.
class MaskChannel {
 public:
  MaskChannel() = default;
  explicit MaskChannel(std::uint32_t mask) {
    width_ = MaskRunLength(mask);
    if (width_ == 0) return;
    shift_ = std::countr_zero(mask);
    field_ = width_ >= 32 ? 0xFFFFFFFFu : (1u << width_) - 1;
    if (width_ <= 8)
      for (std::uint32_t v = 0; v <= field_; ++v) widened_[v] = Widen(v, width_);
  }
  bool Present() const { return width_ > 0; }
  std::uint8_t Of(std::uint32_t pixel) const {
    const std::uint32_t v = (pixel >> shift_) & field_;
    return width_ <= 8 ? widened_[v] : static_cast<std::uint8_t>(v >> (width_ - 8));
  }

 private:
  static std::uint8_t Widen(std::uint32_t v, int width) {
    int at = 8 - width;
    std::uint32_t out = v << at;
    while (at > 0) {
      at -= width;
      out |= at >= 0 ? v << at : v >> -at;
    }
    return static_cast<std::uint8_t>(out);
  }

  int width_ = 0;
  int shift_ = 0;
  std::uint32_t field_ = 0;
  std::array<std::uint8_t, 256> widened_{};
};

// Before each plain row: reports the rounded percentage when it changed and
// says whether to go on.
class RowProgress {
 public:
  RowProgress(TIEProgressRec& progress, int height) : progress_(progress), height_(height) {}
  bool Continue(int rowsDone) {
    const int percent = static_cast<int>(std::nearbyint(rowsDone * 100.0 / height_));
    if (percent != last_) {
      last_ = percent;
      progress_.Report(percent);
    }
    return !progress_.IsAborting();
  }

 private:
  TIEProgressRec& progress_;
  int height_;
  int last_ = -1;
};

class BmpDecoder {
 public:
  BmpDecoder(TIEStream& stream, TIEBitmap& bitmap, const TIOParamsVals& params, TIEProgressRec& progress,
             const BmpHeader& header)
      : stream_(stream),
        bitmap_(bitmap),
        progress_(progress),
        h_(header),
        width_(static_cast<int>(header.Width)),
        height_(static_cast<int>(header.Height)),
        stride_(image::RowBytesFor(header.Width, header.Bits)) {
    lut_.fill(TRGB{});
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
  void Bits32(TIEMask* mask, bool& anyNonZero, bool& anyNotOpaque);
  // 16- or 32-bit pixels through red, green, blue (and alpha) masks.
  void Masked(const std::array<std::uint32_t, 4>& masks, TIEMask* mask, bool& anyNonZero, bool& anyNotOpaque);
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
  void PutColour(std::uint8_t* row, int x, TRGB c) {
    row[3 * x] = c.b;
    row[3 * x + 1] = c.g;
    row[3 * x + 2] = c.r;
  }

  TIEStream& stream_;
  TIEBitmap& bitmap_;
  TIEProgressRec& progress_;
  const BmpHeader& h_;
  int width_;
  int height_;
  std::int64_t stride_;
  std::array<TRGB, kMaxColors> lut_;
  std::vector<std::uint8_t> rowBuffer_;
};

void BmpDecoder::Plain1(MonoTable table) {
  RowProgress rows(progress_, height_);
  const std::int64_t packed = (std::int64_t(width_) + 7) / 8;
  for (int i = 0; i < height_; ++i) {
    if (!rows.Continue(i)) return;
    const std::int64_t got = ReadRow();
    std::uint8_t* out = bitmap_.Scanline(RowOf(i));
    if (table == MonoTable::Coloured) {
      const int n = PixelsIn(got, 1);
      for (int x = 0; x < n; ++x) PutColour(out, x, lut_[(rowBuffer_[x >> 3] >> (7 - (x & 7))) & 1]);
    } else {
      const std::int64_t n = std::min(got, packed);
      if (table == MonoTable::Inverted)
        for (std::int64_t b = 0; b < n; ++b) out[b] = static_cast<std::uint8_t>(~rowBuffer_[b]);
      else
        std::memcpy(out, rowBuffer_.data(), static_cast<std::size_t>(n));
    }
    if (got < stride_) return;
  }
}

void BmpDecoder::Plain2(bool native) {
  RowProgress rows(progress_, height_);
  for (int i = 0; i < height_; ++i) {
    if (!rows.Continue(i)) return;
    const std::int64_t got = ReadRow();
    std::uint8_t* out = bitmap_.Scanline(RowOf(i));
    const int n = PixelsIn(got, 2);
    for (int x = 0; x < n; ++x) {
      const std::uint8_t index = (rowBuffer_[x >> 2] >> (6 - 2 * (x & 3))) & 3;
      if (native)
        out[x] = index;
      else
        PutColour(out, x, lut_[index]);
    }
    if (got < stride_) return;
  }
}

void BmpDecoder::Plain4(bool native) {
  RowProgress rows(progress_, height_);
  for (int i = 0; i < height_; ++i) {
    if (!rows.Continue(i)) return;
    const std::int64_t got = ReadRow();
    std::uint8_t* out = bitmap_.Scanline(RowOf(i));
    const int n = PixelsIn(got, 4);
    for (int x = 0; x < n; ++x) {
      const std::uint8_t b = rowBuffer_[x >> 1];
      const std::uint8_t index = (x & 1) ? (b & 0x0F) : (b >> 4);
      if (native)
        out[x] = index;
      else
        PutColour(out, x, lut_[index]);
    }
    if (got < stride_) return;
  }
}

void BmpDecoder::Plain8(bool native) {
  RowProgress rows(progress_, height_);
  for (int i = 0; i < height_; ++i) {
    const std::int64_t got = ReadRow();
    if (!rows.Continue(i)) return;
    std::uint8_t* out = bitmap_.Scanline(RowOf(i));
    const int n = PixelsIn(got, 8);
    if (native)
      std::memcpy(out, rowBuffer_.data(), static_cast<std::size_t>(n));
    else
      for (int x = 0; x < n; ++x) PutColour(out, x, lut_[rowBuffer_[x]]);
    if (got < stride_) return;
  }
}

void BmpDecoder::Masked(const std::array<std::uint32_t, 4>& masks, TIEMask* mask, bool& anyNonZero,
                        bool& anyNotOpaque) {
  const MaskChannel red(masks[0]), green(masks[1]), blue(masks[2]), alphaChannel(masks[3]);
  const int bytes = h_.Bits / 8;
  RowProgress rows(progress_, height_);
  for (int i = 0; i < height_; ++i) {
    if (!rows.Continue(i)) return;
    const std::int64_t got = ReadRow();
    const int row = RowOf(i);
    std::uint8_t* out = bitmap_.Scanline(row);
    std::uint8_t* alpha = mask != nullptr && alphaChannel.Present() ? mask->RowAddress(row) : nullptr;
    const int n = PixelsIn(got, h_.Bits);
    const std::uint8_t* in = rowBuffer_.data();
    for (int x = 0; x < n; ++x, in += bytes) {
      std::uint32_t v = in[0] | (std::uint32_t(in[1]) << 8);
      if (bytes == 4) v |= (std::uint32_t(in[2]) << 16) | (std::uint32_t(in[3]) << 24);
      out[3 * x] = blue.Of(v);
      out[3 * x + 1] = green.Of(v);
      out[3 * x + 2] = red.Of(v);
      if (alpha != nullptr) {
        const std::uint8_t a = alphaChannel.Of(v);
        alpha[x] = a;
        anyNonZero |= a != 0;
        anyNotOpaque |= a != 255;
      }
    }
    if (got < stride_) return;
  }
}

void BmpDecoder::Bits24() {
  RowProgress rows(progress_, height_);
  const bool direct = bitmap_.RowBytes() >= stride_;
  for (int i = 0; i < height_; ++i) {
    if (!rows.Continue(i)) return;
    std::uint8_t* out = bitmap_.Scanline(RowOf(i));
    std::int64_t got;
    if (direct) {
      got = stream_.Read(out, stride_);
    } else {
      got = ReadRow();
      std::memcpy(out, rowBuffer_.data(), static_cast<std::size_t>(PixelsIn(got, 24)) * 3);
    }
    if (got < stride_) return;
  }
}

void BmpDecoder::Bits32(TIEMask* mask, bool& anyNonZero, bool& anyNotOpaque) {
  RowProgress rows(progress_, height_);
  for (int i = 0; i < height_; ++i) {
    if (!rows.Continue(i)) return;
    const std::int64_t got = ReadRow();
    const int row = RowOf(i);
    std::uint8_t* out = bitmap_.Scanline(row);
    std::uint8_t* alpha = mask != nullptr ? mask->RowAddress(row) : nullptr;
    const int n = PixelsIn(got, 32);
    const std::uint8_t* in = rowBuffer_.data();
    for (int x = 0; x < n; ++x, in += 4) {
      out[3 * x] = in[0];
      out[3 * x + 1] = in[1];
      out[3 * x + 2] = in[2];
      if (alpha != nullptr) {
        alpha[x] = in[3];
        anyNonZero |= in[3] != 0;
        anyNotOpaque |= in[3] != 255;
      }
    }
    if (got < stride_) return;
  }
}

// Run-length data is read from the stream in windows of this size: at most
// the data's size, never more than a window and one code in memory.
constexpr std::size_t kRunLengthWindow = std::size_t(1) << 18;

// Run-length codes shared by the 4-, 8- and 24-bit kinds: runs are fills and
// literal stretches copies, cut at the right edge once per code (writers
// code the row padding as pixels too, and it must not land on the last
// column). `run(row, x, count, value)` and `copy(row, x, count, bytes)`
// write `count` pixels at column x; a literal stretch of n pixels takes
// `bitsPerPixel` × n bits, rounded up to whole bytes.
template <class Run, class Copy>
void BmpDecoder::RunLengthCodes(std::int64_t dataSize, std::size_t valueBytes, int bitsPerPixel, Run run,
                                Copy copy) {
  TStreamCursor src(stream_, kRunLengthWindow, dataSize);
  std::int64_t k = height_ - 1;  // file row counter
  std::int64_t x = 0;
  std::uint8_t* row = bitmap_.Scanline(RowOf(0));
  auto moveTo = [&](std::int64_t counter) { row = bitmap_.Scanline(RowOf(static_cast<int>(height_ - 1 - counter))); };
  auto room = [&](std::int64_t n) { return x >= width_ ? std::int64_t(0) : std::min<std::int64_t>(n, width_ - x); };

  for (;;) {
    if (src.Want(2) < 2) return;
    const std::uint8_t n = src.Data()[0];
    if (n > 0) {
      if (src.Want(1 + valueBytes) < 1 + valueBytes) return;
      run(row, x, room(n), src.Data() + 1);
      x += n;
      src.Skip(1 + valueBytes);
      continue;
    }
    const std::uint8_t v = src.Data()[1];
    src.Skip(2);
    switch (v) {
      case 0:  // end of line
        if (--k < 0) return;
        x = 0;
        moveTo(k);
        progress_.Report(static_cast<int>(double(height_ - 1 - k) * progress_.StepPercent));
        if (progress_.IsAborting()) return;
        break;
      case 1:  // end of bitmap
        return;
      case 2:  // delta: dx columns right, dy rows further in file order
        if (src.Want(2) < 2) return;
        x += src.Data()[0];
        k -= src.Data()[1];
        src.Skip(2);
        // A delta past the last row ends the picture; nothing lies beyond it.
        if (k < 0) return;
        moveTo(k);
        break;
      default: {  // literal run of v pixels, padded to an even byte count
        const std::size_t bytes = (std::size_t(v) * bitsPerPixel + 7) / 8;
        const std::size_t had = std::min(src.Want(bytes + (bytes & 1)), bytes);
        // Data that ends inside the stretch still gives its whole pixels.
        const std::int64_t pixels = had == bytes ? v : std::int64_t(had * 8 / bitsPerPixel);
        copy(row, x, room(pixels), src.Data());
        x += pixels;
        if (had < bytes) return;
        src.Skip(bytes + (bytes & 1));
        break;
      }
    }
  }
}

void BmpDecoder::RunLength(std::int64_t dataSize, bool fourBit, bool native) {
  if (fourBit) {
    // Two indices a byte, high nibble first; runs alternate the pair.
    auto put = [&](std::uint8_t* row, std::int64_t col, std::uint8_t index) {
      if (native)
        row[col] = index;
      else
        PutColour(row, static_cast<int>(col), lut_[index]);
    };
    RunLengthCodes(
        dataSize, 1, 4,
        [&](std::uint8_t* row, std::int64_t x, std::int64_t count, const std::uint8_t* value) {
          for (std::int64_t j = 0; j < count; ++j) put(row, x + j, (j & 1) ? (*value & 0x0F) : (*value >> 4));
        },
        [&](std::uint8_t* row, std::int64_t x, std::int64_t count, const std::uint8_t* bytes) {
          for (std::int64_t j = 0; j < count; ++j) {
            const std::uint8_t b = bytes[j / 2];
            put(row, x + j, (j & 1) ? (b & 0x0F) : (b >> 4));
          }
        });
    return;
  }
  RunLengthCodes(
      dataSize, 1, 8,
      [&](std::uint8_t* row, std::int64_t x, std::int64_t count, const std::uint8_t* value) {
        if (native) {
          std::memset(row + x, *value, static_cast<std::size_t>(count));
          return;
        }
        const TRGB c = lut_[*value];
        std::uint8_t* out = row + 3 * x;
        for (std::int64_t j = 0; j < count; ++j, out += 3) {
          out[0] = c.b;
          out[1] = c.g;
          out[2] = c.r;
        }
      },
      [&](std::uint8_t* row, std::int64_t x, std::int64_t count, const std::uint8_t* bytes) {
        if (native) {
          std::memcpy(row + x, bytes, static_cast<std::size_t>(count));
          return;
        }
        std::uint8_t* out = row + 3 * x;
        for (std::int64_t j = 0; j < count; ++j, out += 3) {
          const TRGB c = lut_[bytes[j]];
          out[0] = c.b;
          out[1] = c.g;
          out[2] = c.r;
        }
      });
}

// OS/2's 24-bit run-length data: the codes of the 8-bit kind, with blue,
// green, red in place of each index.
void BmpDecoder::RunLength24(std::int64_t dataSize) {
  RunLengthCodes(
      dataSize, 3, 24,
      [&](std::uint8_t* row, std::int64_t x, std::int64_t count, const std::uint8_t* bgr) {
        for (std::int64_t j = 0; j < count; ++j) std::memcpy(row + 3 * (x + j), bgr, 3);
      },
      [&](std::uint8_t* row, std::int64_t x, std::int64_t count, const std::uint8_t* bytes) {
        std::memcpy(row + 3 * x, bytes, static_cast<std::size_t>(count) * 3);
      });
}

// What the headers say beyond BmpHeader: where the bitmap ends and where its
// pixels start.
struct HeaderResult {
  BmpHeader Header;
  std::int64_t Size = 0;         // the bitmap's byte count, or 0
  std::uint32_t DataOffset = 0;  // from the start of the bitmap, or 0
};

void FailTruncated(TIEProgressRec& progress, const char* where) {
  progress.Fail(image::TIEFailureKind::Truncated, std::string("file ends inside the ") + where);
}

// The 14-byte file header ("BM", file size, pixel offset); a headerless
// bitmap (an icon's or a resource's) takes its size from the stream.
bool ReadFileHeader(TIEStream& stream, TIEProgressRec& progress, bool headerless, HeaderResult& out) {
  if (headerless) {
    const std::int64_t whole = stream.Size();
    if (out.Size <= 0 && whole != 0) out.Size = whole;
    out.DataOffset = 0;
    return true;
  }
  std::array<std::uint8_t, kFileHeaderSize> file{};
  if (stream.Read(file.data(), kFileHeaderSize) != kFileHeaderSize) {
    FailTruncated(progress, "file header");
    return false;
  }
  if (io::U16LEAt(file, 0) != kBmSignature) {
    progress.Fail(image::TIEFailureKind::InvalidData, "no BM signature");
    return false;
  }
  const std::uint32_t fileSize = io::U32LEAt(file, 2);
  if (out.Size <= 0 && fileSize != 0) out.Size = fileSize;
  out.DataOffset = io::U32LEAt(file, 10);
  return true;
}

// Fields of an info header other than the size: core headers store 16-bit
// sides and always run bottom-up; the others store signed 32-bit ones.
struct InfoFields {
  std::int32_t PpmX = 0;
  std::int32_t PpmY = 0;
  std::uint32_t ColorsUsed = 0;
};

bool ReadInfoHeader(TIEStream& stream, TIOParamsVals& params, TIEProgressRec& progress, BmpHeader& h,
                    InfoFields& fields) {
  std::array<std::uint8_t, 4> sizeField{};
  if (stream.Read(sizeField.data(), 4) != 4) {
    FailTruncated(progress, "info header");
    return false;
  }
  stream.Seek(-4, TSeekOrigin::Current);
  params.FreeColorMap();
  h.HeaderSize = io::U32LEAt(sizeField, 0);

  std::array<std::uint8_t, kInfoArea> area{};
  if (h.HeaderSize == kCoreHeaderSize) {
    if (stream.Read(area.data(), kCoreHeaderSize) != kCoreHeaderSize) {
      FailTruncated(progress, "info header");
      return false;
    }
    h.Core = true;
    h.Width = io::U16LEAt(area, 4);
    h.Height = io::U16LEAt(area, 6);
    h.Bits = io::U16LEAt(area, 10);
  } else {
    const std::int64_t want = std::min<std::uint32_t>(h.HeaderSize, kInfoArea);
    if (stream.Read(area.data(), want) != want) {
      FailTruncated(progress, "info header");
      return false;
    }
    if (h.HeaderSize > kInfoArea) stream.Seek(std::int64_t(h.HeaderSize) - kInfoArea, TSeekOrigin::Current);
    h.Width = io::I32LEAt(area, 4);
    const std::int32_t height = io::I32LEAt(area, 8);
    h.TopDown = height < 0;
    h.Height = height < 0 ? -std::int64_t(height) : height;
    h.Bits = io::U16LEAt(area, 14);
    h.Compression = io::U32LEAt(area, 16);
    h.ImageSize = io::U32LEAt(area, 20);
    fields.PpmX = io::I32LEAt(area, 24);
    fields.PpmY = io::I32LEAt(area, 28);
    fields.ColorsUsed = io::U32LEAt(area, 32);
    if (fields.ColorsUsed > kMaxColors) fields.ColorsUsed = 0;
    // Longer headers carry the bit-field masks themselves, with the pixels
    // (not the masks) right after the header.
    if (h.HeaderSize >= kV2HeaderSize)
      h.Masks = {io::U32LEAt(area, 40), io::U32LEAt(area, 44), io::U32LEAt(area, 48)};
    // OS/2 2.x headers run 16 to 64 bytes; Windows ones are 40, 52, 56 or longer.
    h.Os2 = h.HeaderSize == kOs2V2HeaderSize || (h.HeaderSize >= kOs2ShortHeaderSize && h.HeaderSize < kInfoHeaderSize);
    if (h.HeaderSize >= kV3HeaderSize && !h.Os2) h.AlphaMask = io::U32LEAt(area, 52);
  }
  if (h.Height > INT32_MAX) {
    progress.Fail(image::TIEFailureKind::InvalidData, "height out of range");
    return false;
  }
  return true;
}

// The parameters the info header decides: header kind, size, resolution.
void PublishParameters(const BmpHeader& h, const InfoFields& fields, TIOParamsVals& params) {
  switch (h.HeaderSize) {
    case kCoreHeaderSize:
      params.BmpHeaderKind = 2;
      break;
    case kInfoHeaderSize:
      params.BmpHeaderKind = 1;
      break;
    case kOs2V2HeaderSize:
      params.BmpHeaderKind = 3;
      break;
    default:
      params.BmpHeaderKind = 0;
  }
  params.Width = params.SourceWidth = static_cast<int>(h.Width);
  params.Height = params.SourceHeight = static_cast<int>(h.Height);
  const int defaultX = image::GlobalSettings().DefaultDpiX;
  const int defaultY = image::GlobalSettings().DefaultDpiY;
  if (h.Core) {
    params.SetDpiX(defaultX);
    params.SetDpiY(defaultY);
  } else {
    const int dx = PixelsPerMetreToDpi(fields.PpmX);
    const int dy = PixelsPerMetreToDpi(fields.PpmY);
    params.SetDpiX(dx == 0 ? defaultX : dx);
    params.SetDpiY(dy == 0 ? defaultY : dy);
  }
}

// The parameters of the coding, once the colour table and masks are read:
// image count, run-length coding, samples.
void PublishCoding(const BmpHeader& h, TIOParamsVals& params) {
  params.SetImageCount(1);
  if (h.Compression == kBiRgb || h.Compression == kBiBitfields)
    params.BmpRunLength = 0;
  else if (h.Compression == kBiRle8 || h.Compression == kBiRle4 || (h.Os2 && h.Compression == kBiOs2Rle24))
    params.BmpRunLength = 1;

  switch (h.Bits) {
    case 1:
    case 2:
    case 4:
    case 8:
      params.BitsPerSample = h.Bits;
      params.SamplesPerPixel = 1;
      break;
    case 16:
      params.BitsPerSample = 5;
      params.SamplesPerPixel = 3;
      break;
    case 24:
      params.BitsPerSample = 8;
      params.SamplesPerPixel = 3;
      break;
    case 32:
      params.BitsPerSample = 8;
      params.SamplesPerPixel = 4;
      break;
    default:
      break;
  }
}

// The bit-field masks a 40-byte header keeps right after itself (three, or
// four with compression 6), then the colour table: core tables hold 3-byte
// entries, the others 4-byte ones.
bool ReadTableAndMasks(TIEStream& stream, TIEProgressRec& progress, BmpHeader& h, const InfoFields& fields,
                       TIOParamsVals& params) {
  if (h.HasBitfields() && !h.Os2 && h.HeaderSize < kV2HeaderSize) {
    std::array<std::uint8_t, 16> masks{};
    const std::int64_t want = h.Compression == kBiAlphaBitfields ? 16 : 12;
    if (stream.Read(masks.data(), want) != want) {
      FailTruncated(progress, "bit-field masks");
      return false;
    }
    h.Masks = {io::U32LEAt(masks, 0), io::U32LEAt(masks, 4), io::U32LEAt(masks, 8)};
    if (want == 16) h.AlphaMask = io::U32LEAt(masks, 12);
  }
  int entries = 0;
  if (h.Core) {
    if (KnownDepth(h.Bits) && h.Bits <= 8) entries = 1 << h.Bits;
  } else {
    entries = static_cast<int>(fields.ColorsUsed);
    if (entries == 0 && KnownDepth(h.Bits) && h.Bits <= 8) entries = 1 << h.Bits;
  }
  if (entries > 0) {
    const int entrySize = h.Core ? 3 : 4;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(entries * entrySize));
    if (stream.Read(table.data(), std::int64_t(table.size())) != std::int64_t(table.size())) {
      FailTruncated(progress, "colour table");
      return false;
    }
    std::vector<TRGB> map(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i)
      map[i] = TRGB{table[i * entrySize], table[i * entrySize + 1], table[i * entrySize + 2]};
    params.SetColorMap(map.data(), entries);
  }
  return true;
}

// Reads the file header, info header, colour table and masks; fills the
// parameters and leaves the stream at the pixels. False (with Aborting set)
// when the file cannot be a bitmap.
bool ReadBmpHeaders(TIEStream& stream, TIOParamsVals& params, TIEProgressRec& progress, bool headerless,
                    std::int64_t start, HeaderResult& out) {
  if (!ReadFileHeader(stream, progress, headerless, out)) return false;
  InfoFields fields;
  if (!ReadInfoHeader(stream, params, progress, out.Header, fields)) return false;
  PublishParameters(out.Header, fields, params);
  if (!ReadTableAndMasks(stream, progress, out.Header, fields, params)) return false;
  PublishCoding(out.Header, params);
  if (out.DataOffset != 0) stream.Seek(start + out.DataOffset, TSeekOrigin::Begin);
  return true;
}

// How the file's pixels become the buffer's: the decoding path, the
// buffer's pixel format, the red, green, blue, alpha masks of 16- and
// 32-bit pixels, and whether there is alpha.
struct BmpLayout {
  Path Decoder = Path::None;
  MonoTable Mono = MonoTable::AsRead;
  TIEPixelKind Format = image::ie24RGB;
  std::array<std::uint32_t, 4> Masks{};
  bool ThroughMasks = false;  // else 32-bit pixels are blue, green, red, alpha bytes
  bool WantAlpha = false;
};

constexpr std::array<std::uint32_t, 3> kMasks555 = {0x7C00, 0x03E0, 0x001F};
constexpr std::array<std::uint32_t, 3> kMasks888 = {0xFF0000, 0x00FF00, 0x0000FF};
constexpr std::uint32_t kFourthByte = 0xFF000000;

// Bit fields come from the header; plain 16-bit pixels are 5-5-5 and plain
// 32-bit ones blue, green, red bytes. A header that declares an alpha mask
// gets its alpha whatever the caller asks; without one, a 32-bit file's
// fourth bytes are alpha only when the caller wants them.
void ChooseMasks(const BmpHeader& h, bool ignoreAlpha, BmpLayout& layout) {
  std::array<std::uint32_t, 3> colour = h.Bits == 16 ? kMasks555 : kMasks888;
  if (h.HasBitfields() && (h.Masks[0] | h.Masks[1] | h.Masks[2]) != 0) colour = h.Masks;
  std::uint32_t alpha = h.AlphaMask;
  if (alpha == 0 && h.Bits == 32 && !ignoreAlpha) alpha = kFourthByte;
  if (h.Bits == 16) alpha &= 0xFFFF;
  layout.Masks = {colour[0], colour[1], colour[2], alpha};
  layout.WantAlpha = alpha != 0;
  layout.ThroughMasks = h.Bits == 16 || colour != kMasks888 || (alpha != 0 && alpha != kFourthByte);
}

BmpLayout ChooseBmpLayout(const BmpHeader& h, const TIOParamsVals& params, bool ignoreAlpha) {
  BmpLayout layout;
  layout.Decoder = ChoosePath(h);
  layout.Mono = layout.Decoder == Path::Bits1 ? JudgeMonoTable(params) : MonoTable::AsRead;
  if (h.Bits == 1 && layout.Mono != MonoTable::Coloured)
    layout.Format = image::ie1g;
  else if ((h.Bits == 2 || h.Bits == 4 || h.Bits == 8) && params.NativePixelFormat)
    layout.Format = image::ie8p;
  if (layout.Decoder == Path::Bits16 || layout.Decoder == Path::Bits32) ChooseMasks(h, ignoreAlpha, layout);
  return layout;
}

// Refuses pictures the file or the caller's limits cannot back before
// asking for their memory, then allocates the buffer. Stored rows need one
// whole row and a fair share of the rest; run-length data can end the
// picture or jump over most of it with a delta, so it gets the sparse share.
// Depths and codings without a decoder (JPEG or PNG inside, depth 0 or 2)
// still need their data behind them: no coding packs more than
// kUnknownCodingPixelsPerByte pixels into a byte.
bool AllocateBuffer(const BmpHeader& h, const BmpLayout& layout, std::int64_t remaining, std::int64_t codedSize,
                    TIEBitmap& bitmap, const TIOParamsVals& params, TIEProgressRec& progress) {
  if (h.Width > INT32_MAX) {
    progress.Fail(image::TIEFailureKind::OverLimit, "picture wider than a buffer can be");
    return false;
  }
  const Path path = layout.Decoder;
  const std::int64_t stride = image::RowBytesFor(h.Width, h.Bits);
  const bool plain = path == Path::Bits1 || path == Path::Bits2 || path == Path::Plain4 || path == Path::Plain8 ||
                     path == Path::Bits16 || path == Path::Bits24 || path == Path::Bits32;
  const std::int64_t pixels = image::BytesOf(h.Width, h.Height);
  const bool backed = plain                ? image::PlainFileCanBack(stride, h.Height, remaining)
                      : path == Path::None ? image::FileCanBack(pixels, remaining, kUnknownCodingPixelsPerByte)
                                           : image::SparseFileCanBack(pixels, codedSize);
  const std::int64_t bufferBytes =
      image::BytesOf(h.Height, image::RowBytesFor(h.Width, image::PixelKindBits(layout.Format)) +
                                   (layout.WantAlpha ? image::RowBytesFor(h.Width, 8) : 0));
  if (!params.Limits.Allows(h.Width, h.Height, bufferBytes)) {
    progress.Fail(image::TIEFailureKind::OverLimit, "picture exceeds the load's limits");
    return false;
  }
  if (!backed) {
    progress.Fail(image::TIEFailureKind::OverLimit, "file is far too short for the picture it announces");
    return false;
  }
  if (!KnownDepth(h.Bits)) {
    progress.Fail(image::TIEFailureKind::InvalidData, "no bitmap has " + std::to_string(h.Bits) + " bits a pixel");
    return false;
  }
  if (!bitmap.Allocate(static_cast<int>(h.Width), static_cast<int>(h.Height), layout.Format) ||
      bitmap.BitCount() != image::PixelKindBits(layout.Format)) {
    progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the picture");
    return false;
  }
  if (layout.Format == image::ie8p) {
    for (int i = 0; i < params.ColorMapCount; ++i)
      bitmap.SetPaletteEntry(i, image::RGBToColor(params.ColorMap[i]));
  }
  return true;
}

// Decodes the rows along the chosen path.
void DecodeBmpRows(TIEStream& stream, TIEBitmap& bitmap, const TIOParamsVals& params, TIEProgressRec& progress,
                   const BmpHeader& h, const BmpLayout& layout, std::int64_t codedSize,
                   std::unique_ptr<TIEMask>& mask) {
  const bool native = params.NativePixelFormat;
  BmpDecoder decoder(stream, bitmap, params, progress, h);
  switch (layout.Decoder) {
    case Path::Bits1:
      decoder.Plain1(layout.Mono);
      break;
    case Path::Bits2:
      decoder.Plain2(native);
      break;
    case Path::Plain4:
      decoder.Plain4(native);
      break;
    case Path::Rle4:
      decoder.RunLength(codedSize, true, native);
      break;
    case Path::Plain8:
      decoder.Plain8(native);
      break;
    case Path::Rle8:
      decoder.RunLength(codedSize, false, native);
      break;
    case Path::Bits24:
      decoder.Bits24();
      break;
    case Path::Rle24:
      decoder.RunLength24(codedSize);
      break;
    case Path::Bits16:
    case Path::Bits32: {
      if (layout.WantAlpha) {
        if (!mask) mask = std::make_unique<TIEMask>();
        if (!mask->Allocate(bitmap.Width(), bitmap.Height(), 8)) {
          mask.reset();
          progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the picture's alpha");
          return;
        }
        mask->Fill(255);
      }
      bool anyNonZero = false, anyNotOpaque = false;
      if (layout.ThroughMasks)
        decoder.Masked(layout.Masks, layout.WantAlpha ? mask.get() : nullptr, anyNonZero, anyNotOpaque);
      else
        decoder.Bits32(layout.WantAlpha ? mask.get() : nullptr, anyNonZero, anyNotOpaque);
      // All-zero fourth bytes are padding, not transparency; all-255 ones
      // carry nothing either.
      if (layout.WantAlpha && (!anyNonZero || !anyNotOpaque)) mask.reset();
      break;
    }
    case Path::None:
    case Path::Embedded:
      // Codings without a decoder keep the buffer as allocated.
      break;
  }
}

}  // namespace

void BMPReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressRec& progress,
                   std::int32_t size, bool preview, bool headerless, std::unique_ptr<TIEMask>& mask,
                   bool ignoreAlpha) {
  const std::int64_t start = stream.Position();
  HeaderResult hr;
  hr.Size = size;
  if (!ReadBmpHeaders(stream, params, progress, headerless || params.HeaderlessResource, start, hr)) return;
  const BmpHeader& h = hr.Header;

  const std::int64_t position = stream.Position();
  const std::int64_t remaining = std::max<std::int64_t>(0, stream.Size() - position);
  std::int64_t codedSize = hr.Size >= 1 ? start + hr.Size - position : std::int64_t(h.ImageSize);
  codedSize = std::clamp<std::int64_t>(codedSize, 0, remaining);

  if (h.Width == 0 || h.Height == 0) preview = true;
  if (preview) return;
  if (h.Width < 0) {
    progress.Fail(image::TIEFailureKind::InvalidData, "negative width");
    return;
  }

  const BmpLayout layout = ChooseBmpLayout(h, params, ignoreAlpha);
  if (layout.Decoder == Path::Embedded) {
    // The pixels are a whole JPEG or PNG file; its own reader sizes the buffer.
    if (h.Compression == kBiJpeg)
      JPEGReadStream(stream, bitmap, params, progress, false);
    else
      PNGReadStream(stream, bitmap, params, progress, false);
    return;
  }
  if (!AllocateBuffer(h, layout, remaining, codedSize, bitmap, params, progress)) return;
  progress.Begin(static_cast<int>(h.Height));
  DecodeBmpRows(stream, bitmap, params, progress, h, layout, codedSize, mask);
}

bool IsBMPStream(TIEStream& stream) {
  const std::int64_t start = stream.Position();
  if (stream.Size() - start <= kFileHeaderSize) return false;
  std::array<std::uint8_t, 2> sig{};
  const bool ok = stream.Read(sig.data(), 2) == 2 && io::U16LEAt(sig, 0) == kBmSignature;
  stream.SetPosition(start);
  return ok;
}

}  // namespace tintavo::formats
