#include "formats/bitmap/bmp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "image/limits.h"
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
constexpr std::uint32_t kOs2V2HeaderSize = 64;
constexpr int kInfoArea = 64;
constexpr int kMaxColors = 256;

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;

constexpr TRGB kWhite{255, 255, 255};
constexpr TRGB kBlack{0, 0, 0};

struct BmpHeader {
  std::uint32_t headerSize = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // magnitude
  bool topDown = false;
  int bits = 0;
  std::uint32_t compression = kBiRgb;
  std::uint32_t imageSize = 0;
  bool core = false;
  std::array<std::uint32_t, 3> masks{};  // red, green, blue
};

enum class Path { None, Bits1, Plain4, Rle4, Plain8, Rle8, Bits16, Bits24, Bits32 };

Path ChoosePath(const BmpHeader& h) {
  switch (h.bits) {
    case 1:
      return h.compression == kBiRgb ? Path::Bits1 : Path::None;
    case 4:
      return h.compression == kBiRgb ? Path::Plain4 : h.compression == kBiRle4 ? Path::Rle4 : Path::None;
    case 8:
      return h.compression == kBiRgb ? Path::Plain8 : h.compression == kBiRle8 ? Path::Rle8 : Path::None;
    case 16:
      return Path::Bits16;
    case 24:
      return Path::Bits24;
    case 32:
      return Path::Bits32;
    default:
      return Path::None;
  }
}

// How a 1-bit file's two-entry table maps onto the picture.
enum class MonoTable { AsRead, Inverted, Coloured };

MonoTable JudgeMonoTable(const TIOParamsVals& params) {
  if (params.ColorMapCount < 2) return MonoTable::AsRead;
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

// Right shift by `s`, or left shift by −s; shifts of 32 or more give 0.
std::uint32_t ShiftRight(std::uint32_t v, int s) {
  if (s >= 32 || s <= -32) return 0;
  return s >= 0 ? v >> s : v << -s;
}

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
        width_(static_cast<int>(header.width)),
        height_(static_cast<int>(header.height)),
        stride_(image::RowBytesFor(header.width, header.bits)) {
    lut_.fill(TRGB{});
    const int count = std::min(params.ColorMapCount, kMaxColors);
    for (int i = 0; i < count; ++i) lut_[i] = params.ColorMap[i];
  }

  // Buffer row of the i-th row in file order.
  int RowOf(int fileRow) const { return h_.topDown ? fileRow : height_ - 1 - fileRow; }

  void Plain1(MonoTable table);
  void Plain4(bool native);
  void Plain8(bool native);
  void Bits16();
  void Bits24();
  void Bits32(TIEMask* mask, bool& anyNonZero, bool& anyNotOpaque);
  void RunLength(std::int64_t dataSize, bool fourBit, bool native);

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

void BmpDecoder::Bits16() {
  // Plain 16-bit pixels are 5-5-5; bit fields bring their own masks.
  std::uint32_t rm = 0x7C00, gm = 0x03E0, bm = 0x001F;
  if (h_.compression == kBiBitfields) {
    rm = h_.masks[0];
    gm = h_.masks[1];
    bm = h_.masks[2];
  }
  const int nr = MaskRunLength(rm), ng = MaskRunLength(gm), nb = MaskRunLength(bm);
  const int rs = nr + ng + nb - 8, gs = ng + nb - 8, bs = nb - 8;
  RowProgress rows(progress_, height_);
  for (int i = 0; i < height_; ++i) {
    if (!rows.Continue(i)) return;
    const std::int64_t got = ReadRow();
    std::uint8_t* out = bitmap_.Scanline(RowOf(i));
    const int n = PixelsIn(got, 16);
    for (int x = 0; x < n; ++x) {
      const std::uint32_t v = rowBuffer_[2 * x] | (std::uint32_t(rowBuffer_[2 * x + 1]) << 8);
      out[3 * x + 2] = static_cast<std::uint8_t>(ShiftRight(v & rm, rs));
      out[3 * x + 1] = static_cast<std::uint8_t>(ShiftRight(v & gm, gs));
      out[3 * x] = static_cast<std::uint8_t>(ShiftRight(v & bm & 0xFF, bs));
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

void BmpDecoder::RunLength(std::int64_t dataSize, bool fourBit, bool native) {
  const std::vector<std::uint8_t> data = stream_.ReadBytes(dataSize);
  std::size_t p = 0;
  std::int64_t k = height_ - 1;  // file row counter
  std::int64_t x = 0;
  std::uint8_t* row = bitmap_.Scanline(RowOf(0));
  auto put = [&](std::uint8_t index) {
    // Pixels past the right edge are dropped: writers code the row padding
    // as pixels too, and it must not land on the last column.
    const std::int64_t col = x++;
    if (col >= width_) return;
    if (native)
      row[col] = index;
    else
      PutColour(row, static_cast<int>(col), lut_[index]);
  };
  auto moveTo = [&](std::int64_t counter) { row = bitmap_.Scanline(RowOf(static_cast<int>(height_ - 1 - counter))); };

  while (p + 2 <= data.size()) {
    const std::uint8_t n = data[p];
    const std::uint8_t v = data[p + 1];
    p += 2;
    if (n > 0) {
      if (fourBit) {
        for (int j = 0; j < n; ++j) put((j & 1) ? (v & 0x0F) : (v >> 4));
      } else {
        for (int j = 0; j < n; ++j) put(v);
      }
      continue;
    }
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
        if (p + 2 > data.size()) return;
        x += data[p];
        k -= data[p + 1];
        p += 2;
        // A delta past the last row ends the picture; nothing lies beyond it.
        if (k < 0) return;
        moveTo(k);
        break;
      default: {  // absolute run of v pixels, padded to an even byte count
        const std::size_t bytes = fourBit ? (v + 1u) / 2u : v;
        const std::size_t avail = std::min(bytes, data.size() - p);
        if (fourBit) {
          const std::size_t nibbles = std::min<std::size_t>(v, avail * 2);
          for (std::size_t j = 0; j < nibbles; ++j) {
            const std::uint8_t b = data[p + j / 2];
            put((j & 1) ? (b & 0x0F) : (b >> 4));
          }
        } else {
          for (std::size_t j = 0; j < avail; ++j) put(data[p + j]);
        }
        if (avail < bytes) return;
        p += bytes + (bytes & 1);
        break;
      }
    }
  }
}

// Reads the file header, info header, colour table and masks; fills the
// parameters. False (with Aborting set) when the file cannot be a bitmap.
struct HeaderResult {
  BmpHeader header;
  std::int64_t size = 0;        // the bitmap's byte count, or 0
  std::uint32_t dataOffset = 0;  // from the start of the bitmap, or 0
};

bool ReadBmpHeaders(TIEStream& stream, TIOParamsVals& params, TIEProgressRec& progress, bool headerless,
                    std::int64_t start, HeaderResult& out) {
  BmpHeader& h = out.header;
  if (!headerless) {
    std::array<std::uint8_t, kFileHeaderSize> file{};
    if (stream.Read(file.data(), kFileHeaderSize) != kFileHeaderSize || io::U16LEAt(file, 0) != kBmSignature) {
      progress.Abort();
      return false;
    }
    const std::uint32_t fileSize = io::U32LEAt(file, 2);
    if (out.size <= 0 && fileSize != 0) out.size = fileSize;
    out.dataOffset = io::U32LEAt(file, 10);
  } else {
    const std::int64_t whole = stream.Size();
    if (out.size <= 0 && whole != 0) out.size = whole;
    out.dataOffset = 0;
  }

  std::array<std::uint8_t, 4> sizeField{};
  if (stream.Read(sizeField.data(), 4) != 4) {
    progress.Abort();
    return false;
  }
  stream.Seek(-4, TSeekOrigin::Current);
  params.FreeColorMap();
  h.headerSize = io::U32LEAt(sizeField, 0);

  std::array<std::uint8_t, kInfoArea> area{};
  std::int32_t ppmX = 0, ppmY = 0;
  std::uint32_t colorsUsed = 0;
  if (h.headerSize == kCoreHeaderSize) {
    if (stream.Read(area.data(), kCoreHeaderSize) != kCoreHeaderSize) {
      progress.Abort();
      return false;
    }
    h.core = true;
    h.width = io::U16LEAt(area, 4);
    h.height = io::U16LEAt(area, 6);  // core bitmaps always run bottom-up
    h.bits = io::U16LEAt(area, 10);
  } else {
    const std::int64_t want = std::min<std::uint32_t>(h.headerSize, kInfoArea);
    if (stream.Read(area.data(), want) != want) {
      progress.Abort();
      return false;
    }
    if (h.headerSize > kInfoArea) stream.Seek(std::int64_t(h.headerSize) - kInfoArea, TSeekOrigin::Current);
    h.width = io::I32LEAt(area, 4);
    const std::int32_t height = io::I32LEAt(area, 8);
    h.topDown = height < 0;
    h.height = height < 0 ? -std::int64_t(height) : height;
    h.bits = io::U16LEAt(area, 14);
    h.compression = io::U32LEAt(area, 16);
    h.imageSize = io::U32LEAt(area, 20);
    ppmX = io::I32LEAt(area, 24);
    ppmY = io::I32LEAt(area, 28);
    colorsUsed = io::U32LEAt(area, 32);
    if (colorsUsed > kMaxColors) colorsUsed = 0;
    // Longer headers carry the bit-field masks themselves, with the pixels
    // (not the masks) right after the header.
    if (h.headerSize >= kV2HeaderSize)
      h.masks = {io::U32LEAt(area, 40), io::U32LEAt(area, 44), io::U32LEAt(area, 48)};
  }
  if (h.height > INT32_MAX) {
    progress.Abort();
    return false;
  }

  switch (h.headerSize) {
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
  params.Width = params.SourceWidth = static_cast<int>(h.width);
  params.Height = params.SourceHeight = static_cast<int>(h.height);
  const int defaultX = image::GlobalSettings().DefaultDpiX;
  const int defaultY = image::GlobalSettings().DefaultDpiY;
  if (h.core) {
    params.SetDpiX(defaultX);
    params.SetDpiY(defaultY);
  } else {
    const int dx = PixelsPerMetreToDpi(ppmX);
    const int dy = PixelsPerMetreToDpi(ppmY);
    params.SetDpiX(dx == 0 ? defaultX : dx);
    params.SetDpiY(dy == 0 ? defaultY : dy);
  }

  // Colour table: core tables hold 3-byte entries, the others 4-byte ones.
  int entries = 0;
  if (h.core) {
    if (h.bits <= 8) entries = 1 << h.bits;
  } else {
    entries = static_cast<int>(colorsUsed);
    if (entries == 0 && h.bits <= 8) entries = 1 << h.bits;
  }
  if (entries > 0) {
    const int entrySize = h.core ? 3 : 4;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(entries * entrySize));
    if (stream.Read(table.data(), std::int64_t(table.size())) != std::int64_t(table.size())) {
      progress.Abort();
      return false;
    }
    std::vector<TRGB> map(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i)
      map[i] = TRGB{table[i * entrySize], table[i * entrySize + 1], table[i * entrySize + 2]};
    params.SetColorMap(map.data(), entries);
  }

  if (h.compression == kBiBitfields && h.headerSize < kV2HeaderSize) {
    std::array<std::uint8_t, 12> masks{};
    if (stream.Read(masks.data(), 12) != 12) {
      progress.Abort();
      return false;
    }
    h.masks = {io::U32LEAt(masks, 0), io::U32LEAt(masks, 4), io::U32LEAt(masks, 8)};
  }

  params.SetImageCount(1);
  if (h.compression == kBiRgb || h.compression == kBiBitfields)
    params.BmpRunLength = 0;
  else if (h.compression == kBiRle8 || h.compression == kBiRle4)
    params.BmpRunLength = 1;

  switch (h.bits) {
    case 1:
    case 4:
    case 8:
      params.BitsPerSample = h.bits;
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

  if (out.dataOffset != 0) stream.Seek(start + out.dataOffset, TSeekOrigin::Begin);
  return true;
}

}  // namespace

void BMPReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressRec& progress,
                   std::int32_t size, bool preview, bool headerless, std::unique_ptr<TIEMask>& mask,
                   bool ignoreAlpha) {
  const std::int64_t start = stream.Position();
  HeaderResult hr;
  hr.size = size;
  if (!ReadBmpHeaders(stream, params, progress, headerless || params.HeaderlessResource, start, hr)) return;
  const BmpHeader& h = hr.header;

  const std::int64_t position = stream.Position();
  const std::int64_t remaining = std::max<std::int64_t>(0, stream.Size() - position);
  std::int64_t codedSize = hr.size >= 1 ? start + hr.size - position : std::int64_t(h.imageSize);
  codedSize = std::clamp<std::int64_t>(codedSize, 0, remaining);

  if (h.width == 0 || h.height == 0) preview = true;
  if (preview) return;
  if (h.width < 0) {
    progress.Fail(image::TIEFailureKind::InvalidData, "negative width");
    return;
  }

  const Path path = ChoosePath(h);
  const bool native = params.NativePixelFormat;
  const MonoTable mono = path == Path::Bits1 ? JudgeMonoTable(params) : MonoTable::AsRead;
  TIEPixelKind format = image::ie24RGB;
  if (h.bits == 1 && mono != MonoTable::Coloured)
    format = image::ie1g;
  else if ((h.bits == 4 || h.bits == 8) && native)
    format = image::ie8p;
  const bool wantAlpha = path == Path::Bits32 && !ignoreAlpha;

  // Refuse pictures the file cannot back before asking for their memory.
  // Stored rows need one whole row and a fair share of the rest; run-length
  // data can end the picture or jump over most of it with a delta, and
  // depths without a decoder write nothing, so both get the sparse share.
  if (h.width > INT32_MAX) {
    progress.Fail(image::TIEFailureKind::OverLimit, "picture wider than a buffer can be");
    return;
  }
  const std::int64_t stride = image::RowBytesFor(h.width, h.bits);
  const bool plain = path == Path::Bits1 || path == Path::Plain4 || path == Path::Plain8 ||
                     path == Path::Bits16 || path == Path::Bits24 || path == Path::Bits32;
  const std::int64_t pixels = image::BytesOf(h.width, h.height);
  const bool backed = plain ? image::PlainFileCanBack(stride, h.height, remaining)
                            : image::SparseFileCanBack(pixels, path == Path::None ? remaining : codedSize);
  const std::int64_t bufferBytes =
      image::BytesOf(h.height, image::RowBytesFor(h.width, image::PixelKindBits(format)) +
                                   (wantAlpha ? image::RowBytesFor(h.width, 8) : 0));
  if (!params.Limits.Allows(h.width, h.height, bufferBytes)) {
    progress.Fail(image::TIEFailureKind::OverLimit, "picture exceeds the load's limits");
    return;
  }
  if (!backed) {
    progress.Fail(image::TIEFailureKind::OverLimit, "file is far too short for the picture it announces");
    return;
  }

  const int width = static_cast<int>(h.width);
  const int height = static_cast<int>(h.height);
  if (!bitmap.Allocate(width, height, format) || bitmap.BitCount() != image::PixelKindBits(format)) {
    progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the picture");
    return;
  }
  progress.Begin(height);

  if (format == image::ie8p) {
    for (int i = 0; i < params.ColorMapCount; ++i)
      bitmap.SetPaletteEntry(i, image::RGBToColor(params.ColorMap[i]));
  }

  BmpDecoder decoder(stream, bitmap, params, progress, h);
  switch (path) {
    case Path::Bits1:
      decoder.Plain1(mono);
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
    case Path::Bits16:
      decoder.Bits16();
      break;
    case Path::Bits24:
      decoder.Bits24();
      break;
    case Path::Bits32: {
      if (wantAlpha) {
        if (!mask) mask = std::make_unique<TIEMask>();
        if (!mask->Allocate(width, height, 8)) {
          mask.reset();
          progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the picture's alpha");
          return;
        }
        mask->Fill(255);
      }
      bool anyNonZero = false, anyNotOpaque = false;
      decoder.Bits32(wantAlpha ? mask.get() : nullptr, anyNonZero, anyNotOpaque);
      // All-zero fourth bytes are padding, not transparency; all-255 ones
      // carry nothing either.
      if (wantAlpha && (!anyNonZero || !anyNotOpaque)) mask.reset();
      break;
    }
    case Path::None:
      // Depths and codings without a decoder keep the buffer as allocated.
      break;
  }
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
