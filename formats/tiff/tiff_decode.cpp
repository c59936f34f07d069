#include "formats/tiff/tiff_decode.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "formats/codecs/packbits.h"
#include "formats/jpeg_codec/jpeg_decode.h"
#include "formats/tiff/tiff_codecs.h"
#include "image/convert.h"

namespace tintavo::formats::tiff_detail {
namespace {

using image::TIEBitmap;
using image::TIEFailureKind;
using image::TIEPixelKind;
using io::TIEProgressRec;

constexpr int kCompressionNone = 1;
constexpr int kCompressionRunLength = 2;
constexpr int kCompressionGroup3 = 3;
constexpr int kCompressionGroup4 = 4;
constexpr int kCompressionLzw = 5;
constexpr int kCompressionJpeg = 7;
constexpr int kCompressionDeflate = 8;
constexpr int kCompressionPackBits = 32773;
constexpr int kCompressionDeflateOld = 32946;

constexpr int kPhotometricWhiteIsZero = 0;
constexpr int kPhotometricBlackIsZero = 1;
constexpr int kPhotometricRgb = 2;
constexpr int kPhotometricPalette = 3;
constexpr int kPhotometricSeparated = 5;
constexpr int kPhotometricYCbCr = 6;
constexpr int kPhotometricCieLab = 8;

constexpr int kExtraAssociatedAlpha = 1;
constexpr int kExtraUnassociatedAlpha = 2;
constexpr int kMaxPlanes = 10;
// A coded chunk is read up to eight times its decoded size plus this (JPEG
// headers and tables, fax end-of-line codes on narrow rows).
constexpr std::int64_t kChunkExpansion = 8;
constexpr std::int64_t kChunkSlack = 4096;

// Software that stores 12-bit values in 16-bit gray samples.
constexpr std::string_view kTwelveBitSoftware = "Look@Molli v1.1";

// The row layouts the reader converts; anything else writes no rows.
enum class Layout {
  None,
  Rgb8,         // P 2, S 3 or 4, 8 bits
  RgbExtra8,    // P 2, S ≥ 5 with one ExtraSamples value per extra sample
  Rgb16,        // P 2, S 3 or 4, 16 bits
  Rgb555,       // P 2, S 1, 16 bits
  Palette1,     // P 3, S 1, 1 bit
  PaletteIndex, // P 3, S 1, 2 … 8 bits
  PaletteAlpha, // P 3, S 2, 8 bits
  Gray8,        // P 0/1, S 1, 2, 4, 7 or 8 bits
  GrayAlpha8,   // P 0/1, S ≥ 2, 8 bits
  Gray16,       // P 0/1, S 1, 16 bits
  Bilevel,      // P 0/1, S 1, 1 bit
  Cmyk8,        // P 5, S 4, 8 bits
  CmykExtra8,   // P 5, S ≥ 5, 8 bits
  Cmyk16,       // P 5, S 4, 16 bits
  Lab8,         // P 8, S 3, 8 bits
  YCbCr422,     // P 6, S 3, 8 bits, subsampling (2, 1)
};

Layout ChooseLayout(const TTIFFVars& v) {
  const int p = v.Photometric, s = v.SamplesPerPixel, b = v.BitsPerSample;
  switch (p) {
    case kPhotometricRgb:
      if (b == 8 && (s == 3 || s == 4)) return Layout::Rgb8;
      if (b == 8 && s >= 5 && v.ExtraSamplesCount == s - 3) return Layout::RgbExtra8;
      if (b == 16 && (s == 3 || s == 4)) return Layout::Rgb16;
      if (b == 16 && s == 1) return Layout::Rgb555;
      return Layout::None;
    case kPhotometricPalette:
      if (s == 1 && b == 1) return Layout::Palette1;
      if (s == 1 && b >= 2 && b <= 8) return Layout::PaletteIndex;
      if (s == 2 && b == 8) return Layout::PaletteAlpha;
      return Layout::None;
    case kPhotometricWhiteIsZero:
    case kPhotometricBlackIsZero:
      if (s == 1 && (b == 8 || b == 4 || b == 2 || b == 7)) return Layout::Gray8;
      if (s >= 2 && b == 8) return Layout::GrayAlpha8;
      if (s == 1 && b == 16) return Layout::Gray16;
      if (s == 1 && b == 1) return Layout::Bilevel;
      return Layout::None;
    case kPhotometricSeparated:
      if (b == 8 && s == 4) return Layout::Cmyk8;
      if (b == 8 && s >= 5) return Layout::CmykExtra8;
      if (b == 16 && s == 4) return Layout::Cmyk16;
      return Layout::None;
    case kPhotometricCieLab:
      return s == 3 && b == 8 ? Layout::Lab8 : Layout::None;
    case kPhotometricYCbCr:
      return s == 3 && b == 8 && v.YCbCrSubsampling[0] == 2 && v.YCbCrSubsampling[1] == 1 ? Layout::YCbCr422
                                                                                           : Layout::None;
    default:
      return Layout::None;
  }
}

int BytesPerPixel(TIEPixelKind format) { return image::PixelKindBits(format) / 8; }

constexpr std::uint8_t ReverseBits(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Built by the compiler: a table filled at start-up costs every program run,
// TIFF or not.
struct BitReversal {
  std::uint8_t Table[256] = {};
  constexpr BitReversal() {
    for (int i = 0; i < 256; ++i) Table[i] = ReverseBits(static_cast<std::uint8_t>(i));
  }
};
constexpr BitReversal kBitReversal;

enum class RowResult { Ok, NoData, Failed };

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
  std::vector<std::uint8_t> Row;
};

// The whole chunk through zlib, the output never larger than the rows the
// chunk covers. Fails the load on corrupt data, keeping what came out first.
void InflateChunk(ChunkState& chunk, std::size_t expected, const TIEProgressRec& progress) {
  chunk.Inflate = true;
  chunk.Inflated.clear();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    progress.Fail(TIEFailureKind::OverLimit, "zlib could not start");
    return;
  }
  z.next_in = chunk.Data.data();
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(chunk.Data.size(), std::numeric_limits<uInt>::max()));
  // Grown as output arrives, so a tiny chunk claiming many rows costs little.
  std::size_t step = std::max<std::size_t>((chunk.Data.size() + 255) / 256 * 256, 4096);
  int ret = Z_OK;
  while (chunk.Inflated.size() < expected) {
    const std::size_t have = chunk.Inflated.size();
    const std::size_t grow = std::min(step, expected - have);
    chunk.Inflated.resize(have + grow);
    z.next_out = chunk.Inflated.data() + have;
    z.avail_out = static_cast<uInt>(grow);
    ret = inflate(&z, Z_NO_FLUSH);
    chunk.Inflated.resize(have + (grow - z.avail_out));
    if (ret == Z_STREAM_END) break;
    if (ret == Z_BUF_ERROR && z.avail_in == 0) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) break;
    step = std::min<std::size_t>(step * 2, std::size_t{1} << 26);
  }
  if (ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_NEED_DICT || ret == Z_STREAM_ERROR) {
    progress.Fail(ret == Z_MEM_ERROR ? TIEFailureKind::OverLimit : TIEFailureKind::InvalidData,
                  std::string("Deflate data: ") + (z.msg != nullptr ? z.msg : "corrupt"));
  } else if (chunk.Inflated.size() < expected && ret != Z_STREAM_END) {
    progress.Fail(TIEFailureKind::Truncated, "Deflate data ends early");
  }
  inflateEnd(&z);
}

// One decompressed row of `rowLength` bytes of the chunk. `out` points at it
// (inside the chunk or its row buffer) and may be changed in place.
RowResult DecompressRow(const TTIFFVars& v, ChunkState& chunk, std::int64_t r, std::size_t rowLength,
                        int width, int rows, std::uint8_t*& out, const TIEProgressRec& progress) {
  if (chunk.Row.size() < rowLength) chunk.Row.assign(rowLength, 0);
  switch (v.Compression) {
    case kCompressionNone: {
      if (chunk.SourcePos >= chunk.Data.size() || chunk.Data.size() - chunk.SourcePos < rowLength)
        return RowResult::NoData;
      out = chunk.Data.data() + chunk.SourcePos;
      chunk.SourcePos += rowLength;
      if (v.FillOrder == 2 && v.BitsPerSample <= 8)
        for (std::size_t i = 0; i < rowLength; ++i) out[i] = kBitReversal.Table[out[i]];
      return RowResult::Ok;
    }
    case kCompressionRunLength:
    case kCompressionGroup3:
    case kCompressionGroup4: {
      out = chunk.Row.data();
      return FaxRow(v, chunk.Data, chunk.SourcePos, chunk.BitPos, chunk.Reference, std::span(out, rowLength), width)
                 ? RowResult::Ok
                 : RowResult::NoData;
    }
    case kCompressionLzw: {
      if (!chunk.LzwStarted) {
        chunk.LzwStarted = true;
        chunk.Lzw = StartLzw(v, chunk.Data, rowLength);
      }
      if (!chunk.Lzw) {
        progress.Fail(TIEFailureKind::MissingCodec, "no LZW decoder");
        return RowResult::Failed;
      }
      image::TIEFailureKind why = TIEFailureKind::InvalidData;
      if (!chunk.Lzw->NextRow(std::span<std::uint8_t>(chunk.Row.data(), rowLength), why)) {
        progress.Fail(why, "LZW data ends or breaks at row " + std::to_string(r + 1) + " of a chunk");
        return RowResult::Failed;
      }
      out = chunk.Row.data();
      return RowResult::Ok;
    }
    case kCompressionDeflate:
    case kCompressionDeflateOld: {
      if (!chunk.Inflate) InflateChunk(chunk, rowLength * static_cast<std::size_t>(rows), progress);
      const std::size_t at = static_cast<std::size_t>(r) * rowLength;
      if (at > chunk.Inflated.size() || chunk.Inflated.size() - at < rowLength) return RowResult::NoData;
      out = chunk.Inflated.data() + at;
      return RowResult::Ok;
    }
    case kCompressionPackBits: {
      if (chunk.SourcePos >= chunk.Data.size()) return RowResult::NoData;
      const TPackBitsResult result =
          UnpackBits(std::span<const std::uint8_t>(chunk.Data).subspan(chunk.SourcePos),
                     std::span<std::uint8_t>(chunk.Row.data(), rowLength));
      chunk.SourcePos += result.Consumed;
      out = chunk.Row.data();
      return RowResult::Ok;
    }
    default:
      // A compression without a decoder leaves the row as it is.
      out = chunk.Row.data();
      return RowResult::Ok;
  }
}

// Steps after decompression: one byte per sample for depths below 8 (1-bit
// rows stay packed), 16-bit samples in host (little-endian) order.
// `samplesPerPixel` is 1 for one plane of a planar image. Whole-byte rows
// are used in place (the row belongs to the chunk's decoding state);
// narrower samples are spread into `unpacked`.
std::span<std::uint8_t> UnpackRow(const TTIFFVars& v, Layout layout, std::uint8_t* row, std::size_t rowLength,
                                  int width, int samplesPerPixel, std::vector<std::uint8_t>& unpacked) {
  const int b = v.BitsPerSample;
  if (b == 1 || b >= 8 || layout == Layout::YCbCr422) {
    if (b == 16 && !v.LittleEndian && layout != Layout::Rgb555) {
      for (std::size_t i = 0; i + 1 < rowLength; i += 2) std::swap(row[i], row[i + 1]);
    }
    return {row, rowLength};
  }
  // Depths 2 to 7, most significant bits first.
  const std::size_t count = static_cast<std::size_t>(width) * samplesPerPixel;
  unpacked.resize(count);
  std::size_t bit = 0;
  const std::size_t totalBits = rowLength * 8;
  for (std::size_t i = 0; i < count; ++i) {
    unsigned value = 0;
    for (int k = 0; k < b; ++k, ++bit) {
      const unsigned bitValue = bit < totalBits ? (row[bit >> 3] >> (7 - (bit & 7))) & 1u : 0u;
      value = (value << 1) | bitValue;
    }
    unpacked[i] = static_cast<std::uint8_t>(value);
  }
  if (v.Photometric == kPhotometricWhiteIsZero || v.Photometric == kPhotometricBlackIsZero) {
    const int scale = b == 4 ? 17 : b == 2 ? 85 : b == 7 ? 2 : 1;
    if (scale != 1)
      for (auto& s : unpacked) s = static_cast<std::uint8_t>(s * scale);
  }
  return {unpacked.data(), unpacked.size()};
}

// Horizontal differencing undone, sample by sample from the left.
void UndoPredictor(const TTIFFVars& v, std::span<std::uint8_t> samples, int width, int samplesPerPixel) {
  if (v.Predictor != 2) return;
  if (v.Compression != kCompressionLzw && v.Compression != kCompressionDeflate &&
      v.Compression != kCompressionDeflateOld)
    return;
  const std::size_t stride = static_cast<std::size_t>(samplesPerPixel);
  if (v.BitsPerSample == 8) {
    const std::size_t n = std::min(samples.size(), static_cast<std::size_t>(width) * stride);
    for (std::size_t i = stride; i < n; ++i) samples[i] = static_cast<std::uint8_t>(samples[i] + samples[i - stride]);
  } else if (v.BitsPerSample == 16) {
    const std::size_t n = std::min(samples.size() / 2, static_cast<std::size_t>(width) * stride);
    std::uint8_t* p = samples.data();
    for (std::size_t i = stride; i < n; ++i) {
      const unsigned prev = p[2 * (i - stride)] | (p[2 * (i - stride) + 1] << 8);
      const unsigned cur = (p[2 * i] | (p[2 * i + 1] << 8)) + prev;
      p[2 * i] = static_cast<std::uint8_t>(cur);
      p[2 * i + 1] = static_cast<std::uint8_t>(cur >> 8);
    }
  }
}

std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Writes one row of samples as `width` pixels of the buffer's format into
// `dst`, and alpha into `alpha` when it is not null.
class RowWriter {
 public:
  RowWriter(const TTIFFVars& v, Layout layout, TIEPixelKind format)
      : v_(v), layout_(layout), format_(format) {
    twelveBit_ = v.Software.compare(0, kTwelveBitSoftware.size(), kTwelveBitSoftware) == 0;
    invertBilevel_ =
        (v.Photometric == kPhotometricWhiteIsZero &&
         (v.Compression == kCompressionNone || v.Compression >= kCompressionLzw)) ||
        (v.Photometric == kPhotometricBlackIsZero && v.Compression >= kCompressionRunLength &&
         v.Compression <= kCompressionGroup4);
    for (int i = 0; i < v.ExtraSamplesCount; ++i) {
      const int e = v.ExtraSamples[static_cast<std::size_t>(i)];
      if (e == kExtraAssociatedAlpha || e == kExtraUnassociatedAlpha) extraAlpha_ = true;
    }
  }

  // False when the layout has no path for this buffer format.
  bool Supported() const {
    switch (layout_) {
      case Layout::None:
        return false;
      case Layout::Bilevel:
        return format_ == image::ie1g;
      case Layout::PaletteIndex:
        return format_ == image::ie8p || format_ == image::ie24RGB;
      case Layout::Gray8:
        return format_ == image::ie8g || format_ == image::ie24RGB;
      case Layout::Gray16:
        return format_ == image::ie16gray || format_ == image::ie24RGB;
      case Layout::Rgb16:
        return format_ == image::ieRGB48 || format_ == image::ie24RGB;
      case Layout::Cmyk8:
      case Layout::CmykExtra8:
      case Layout::Cmyk16:
        return format_ == image::ieCMYK || format_ == image::ie24RGB;
      default:
        return format_ == image::ie24RGB;
    }
  }

  // Returns true when alpha was written.
  bool Write(const std::uint8_t* s, std::size_t sampleBytes, int width, std::uint8_t* dst, std::uint8_t* alpha) {
    const int spp = v_.SamplesPerPixel;
    const auto need = [&](std::size_t bytesPerPixel) {
      return std::min<std::size_t>(static_cast<std::size_t>(width), sampleBytes / bytesPerPixel);
    };
    bool wroteAlpha = false;
    switch (layout_) {
      case Layout::Rgb8: {
        const std::size_t n = need(static_cast<std::size_t>(spp));
        if (spp == 3) {
          image::RgbToBgr(s, dst, static_cast<int>(n));
          break;
        }
        for (std::size_t x = 0; x < n; ++x, s += spp, dst += 3) {
          dst[0] = s[2], dst[1] = s[1], dst[2] = s[0];
          if (spp == 4 && alpha != nullptr) alpha[x] = s[3], wroteAlpha = true;
        }
        break;
      }
      case Layout::RgbExtra8: {
        const std::size_t n = need(static_cast<std::size_t>(spp));
        const bool useAlpha = alpha != nullptr && extraAlpha_;
        for (std::size_t x = 0; x < n; ++x, s += spp, dst += 3) {
          std::uint8_t r = s[0], g = s[1], b = s[2];
          for (int e = 0; e < spp - 3; ++e) {
            const int kind = v_.ExtraSamples[static_cast<std::size_t>(e)];
            const std::uint8_t a = s[3 + e];
            if (!useAlpha) continue;
            if (kind == kExtraAssociatedAlpha) {
              alpha[x] = a, wroteAlpha = true;
              // Colours were multiplied by alpha: divide, truncating.
              const double f = std::max(a / 255.0, 1.0 / 255.0);
              r = static_cast<std::uint8_t>(std::min(255.0, r / f));
              g = static_cast<std::uint8_t>(std::min(255.0, g / f));
              b = static_cast<std::uint8_t>(std::min(255.0, b / f));
            } else if (kind == kExtraUnassociatedAlpha) {
              alpha[x] = a, wroteAlpha = true;
            }
          }
          dst[0] = b, dst[1] = g, dst[2] = r;
        }
        break;
      }
      case Layout::Rgb16: {
        const std::size_t n = need(static_cast<std::size_t>(spp) * 2);
        if (format_ == image::ieRGB48) {
          for (std::size_t x = 0; x < n; ++x, s += 2 * spp, dst += 6) std::memcpy(dst, s, 6);
        } else if (spp == 3) {
          image::ConvertRow(image::kConvertRGB48LE, s, dst, static_cast<int>(n), v_.Params);
        } else {
          for (std::size_t x = 0; x < n; ++x, s += 2 * spp, dst += 3) dst[0] = s[5], dst[1] = s[3], dst[2] = s[1];
        }
        break;
      }
      case Layout::Rgb555: {
        const std::size_t n = need(2);
        for (std::size_t x = 0; x < n; ++x, s += 2, dst += 3) {
          const unsigned w = Word(s);
          dst[2] = static_cast<std::uint8_t>(((w >> 10) & 31) * 8);
          dst[1] = static_cast<std::uint8_t>(((w >> 5) & 31) * 8);
          dst[0] = static_cast<std::uint8_t>((w & 31) * 8);
        }
        break;
      }
      case Layout::Palette1: {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(width), sampleBytes * 8);
        for (std::size_t x = 0; x < n; ++x, dst += 3) {
          const int bit = (s[x >> 3] >> (7 - (x & 7))) & 1;
          PutColor(dst, bit);
        }
        break;
      }
      case Layout::PaletteIndex: {
        const std::size_t n = need(1);
        if (format_ == image::ie8p) {
          std::memcpy(dst, s, n);
        } else {
          for (std::size_t x = 0; x < n; ++x, dst += 3) PutColor(dst, s[x]);
        }
        break;
      }
      case Layout::PaletteAlpha: {
        const std::size_t n = need(2);
        for (std::size_t x = 0; x < n; ++x, s += 2, dst += 3) {
          PutColor(dst, s[0]);
          if (alpha != nullptr) alpha[x] = s[1], wroteAlpha = true;
        }
        break;
      }
      case Layout::Gray8: {
        const std::size_t n = need(1);
        const bool invert = v_.Photometric == kPhotometricWhiteIsZero;
        if (format_ == image::ie8g) {
          // White-is-zero is stored inverted: the buffer holds black-is-zero.
          for (std::size_t x = 0; x < n; ++x) dst[x] = invert ? static_cast<std::uint8_t>(255 - s[x]) : s[x];
        } else {
          for (std::size_t x = 0; x < n; ++x, dst += 3)
            dst[0] = dst[1] = dst[2] = invert ? static_cast<std::uint8_t>(255 - s[x]) : s[x];
        }
        break;
      }
      case Layout::GrayAlpha8: {
        const std::size_t n = need(static_cast<std::size_t>(spp));
        const bool invert = v_.Photometric == kPhotometricWhiteIsZero;
        for (std::size_t x = 0; x < n; ++x, s += spp, dst += 3) {
          dst[0] = dst[1] = dst[2] = invert ? static_cast<std::uint8_t>(255 - s[0]) : s[0];
          if (alpha != nullptr) alpha[x] = s[1], wroteAlpha = true;
        }
        break;
      }
      case Layout::Gray16: {
        const std::size_t n = need(2);
        const bool invert = v_.Photometric == kPhotometricWhiteIsZero;
        const int shift = twelveBit_ ? 4 : 8;
        for (std::size_t x = 0; x < n; ++x, s += 2) {
          unsigned w = Word(s);
          if (invert) w = 65535 - w;
          if (format_ == image::ie16gray) {
            dst[0] = static_cast<std::uint8_t>(w), dst[1] = static_cast<std::uint8_t>(w >> 8);
            dst += 2;
          } else {
            dst[0] = dst[1] = dst[2] = static_cast<std::uint8_t>(w >> shift);
            dst += 3;
          }
        }
        break;
      }
      case Layout::Bilevel: {
        const std::size_t bytes = std::min<std::size_t>((static_cast<std::size_t>(width) + 7) / 8, sampleBytes);
        if (invertBilevel_)
          for (std::size_t i = 0; i < bytes; ++i) dst[i] = static_cast<std::uint8_t>(~s[i]);
        else
          std::memcpy(dst, s, bytes);
        break;
      }
      case Layout::Cmyk8:
      case Layout::CmykExtra8: {
        const std::size_t n = need(static_cast<std::size_t>(spp));
        const bool useAlpha = layout_ == Layout::CmykExtra8 && alpha != nullptr && v_.ExtraSamplesCount > 0 &&
                              v_.ExtraSamples[0] == kExtraUnassociatedAlpha;
        std::uint8_t* out = format_ == image::ieCMYK ? dst : Scratch(n * 4);
        for (std::size_t x = 0; x < n; ++x, s += spp) {
          // The buffer and the converter take ink inverted, as Adobe stores it.
          out[4 * x] = static_cast<std::uint8_t>(255 - s[0]);
          out[4 * x + 1] = static_cast<std::uint8_t>(255 - s[1]);
          out[4 * x + 2] = static_cast<std::uint8_t>(255 - s[2]);
          out[4 * x + 3] = static_cast<std::uint8_t>(255 - s[3]);
          if (useAlpha) alpha[x] = s[4], wroteAlpha = true;
        }
        if (format_ != image::ieCMYK) image::ConvertRow(image::kConvertCMYKInv, out, dst, static_cast<int>(n), v_.Params);
        break;
      }
      case Layout::Cmyk16: {
        const std::size_t n = need(8);
        std::uint8_t* out = format_ == image::ieCMYK ? dst : Scratch(n * 4);
        for (std::size_t x = 0; x < n; ++x, s += 8)
          for (int c = 0; c < 4; ++c) out[4 * x + c] = static_cast<std::uint8_t>(255 - s[2 * c + 1]);
        if (format_ != image::ieCMYK) image::ConvertRow(image::kConvertCMYKInv, out, dst, static_cast<int>(n), v_.Params);
        break;
      }
      case Layout::Lab8:
        image::ConvertRow(image::kConvertCIELab, s, dst, static_cast<int>(need(3)), v_.Params);
        break;
      case Layout::YCbCr422: {
        // Units of Y0 Y1 Cb Cr cover two pixels; an odd width drops the last
        // unit's second pixel.
        const std::size_t units = std::min<std::size_t>((static_cast<std::size_t>(width) + 1) / 2, sampleBytes / 4);
        std::uint8_t* ycc = Scratch(units * 6);
        std::size_t n = 0;
        for (std::size_t u = 0; u < units; ++u, s += 4) {
          ycc[3 * n] = s[0], ycc[3 * n + 1] = s[2], ycc[3 * n + 2] = s[3], ++n;
          if (n < static_cast<std::size_t>(width)) ycc[3 * n] = s[1], ycc[3 * n + 1] = s[2], ycc[3 * n + 2] = s[3], ++n;
        }
        image::ConvertRow(image::kConvertYCbCr, ycc, dst, static_cast<int>(n), v_.Params);
        break;
      }
      case Layout::None:
        break;
    }
    return wroteAlpha;
  }

 private:
  void PutColor(std::uint8_t* dst, unsigned index) {
    if (index < v_.ColorMap.size()) {
      const image::TRGB& c = v_.ColorMap[index];
      dst[0] = c.b, dst[1] = c.g, dst[2] = c.r;
    } else {
      dst[0] = dst[1] = dst[2] = 0;
    }
  }
  std::uint8_t* Scratch(std::size_t bytes) {
    if (scratch_.size() < bytes) scratch_.resize(bytes);
    return scratch_.data();
  }

  const TTIFFVars& v_;
  Layout layout_;
  TIEPixelKind format_;
  bool twelveBit_ = false;
  bool invertBilevel_ = false;
  bool extraAlpha_ = false;
  std::vector<std::uint8_t> scratch_;
};

// Where a chunk's rows go: the buffer rows (strips) or, for tiles, a scratch
// row of the tile's width whose visible part is copied into the buffer.
struct ChunkTarget {
  std::int64_t FirstRow = 0;
  std::int64_t Column = 0;  // in pixels
  int Width = 0;            // the chunk's width in pixels
  int Rows = 0;
};

class Decoder {
 public:
  Decoder(TTIFFVars& v, TIEBitmap& bitmap, TIEProgressRec& progress)
      : v_(v), bitmap_(bitmap), progress_(progress), layout_(ChooseLayout(v)),
        writer_(v, layout_, bitmap.PixelFormat()) {
    const int height = bitmap.Height();
    progress_.Begin(height);
    alphaWanted_ = !v.IgnoreAlpha && v.Mask != nullptr;
  }

  bool Supported() const { return writer_.Supported(); }
  TTIFFVars& Vars() { return v_; }

  // Plain 8-bit RGB rows need nothing but their red and blue traded on the
  // way into the buffer.
  bool RgbRowsNeedOnlySwap() const {
    return layout_ == Layout::Rgb8 && v_.SamplesPerPixel == 3 && v_.Predictor != 2 && !alphaWanted_ &&
           bitmap_.PixelFormat() == image::ie24RGB;
  }

  // The chunk's bytes from the stream: `count` bytes at `offset` (0 meaning
  // up to the end), never past the end of the stream. No coding needs more
  // than a few times the chunk's decoded size, so a chunk is never read
  // beyond that: many strips that each claim the whole file cost no more
  // than their pixels.
  bool ReadChunk(std::int64_t offset, std::int64_t count, std::int64_t decodedBytes, std::vector<std::uint8_t>& out) {
    const std::int64_t size = v_.Stream->Size();
    const std::int64_t at = PositionOf(v_.Base, offset);
    out.clear();
    if (offset < 0 || at < 0 || at >= size) return false;
    if (count <= 0 || count > size - at) count = size - at;
    const std::int64_t most = v_.Compression == kCompressionNone
                                  ? decodedBytes
                                  : image::BytesOf(kChunkExpansion, decodedBytes) + kChunkSlack;
    count = std::min(count, std::max<std::int64_t>(most, 1));
    out.resize(static_cast<std::size_t>(count));
    v_.Stream->SetPosition(at);
    const std::int64_t got = v_.Stream->Read(out.data(), count);
    out.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
    return !out.empty();
  }

  // One chunk of contiguous samples.
  void DecodeChunk(ChunkState& chunk, const ChunkTarget& t) {
    if (v_.Compression == kCompressionJpeg) {
      DecodeJpegChunk(chunk, t);
      return;
    }
    const std::size_t rowLength = static_cast<std::size_t>(ChunkRowLength(v_, t.Width, v_.SamplesPerPixel));
    for (int r = 0; r < t.Rows && !progress_.IsAborting(); ++r) {
      std::uint8_t* row = nullptr;
      const RowResult result = DecompressRow(v_, chunk, r, rowLength, t.Width, t.Rows, row, progress_);
      if (result == RowResult::Failed) return;
      if (result == RowResult::NoData) {
        // 1-bit pictures stop at the first row the chunk cannot fill.
        if (layout_ == Layout::Bilevel) return;
        continue;
      }
      const std::span<std::uint8_t> samples =
          UnpackRow(v_, layout_, row, rowLength, t.Width, v_.SamplesPerPixel, unpacked_);
      UndoPredictor(v_, samples, t.Width, v_.SamplesPerPixel);
      EmitRow(t, r, samples);
    }
  }

  // One strip group of separate planes: each plane's row is decompressed,
  // unpacked and undifferenced alone, then the samples are interleaved.
  void DecodePlanarRows(std::vector<ChunkState>& planes, const ChunkTarget& t) {
    const int spp = v_.SamplesPerPixel;
    const std::size_t rowLength = static_cast<std::size_t>(ChunkRowLength(v_, t.Width, 1));
    const std::size_t sampleBytes = v_.BitsPerSample == 16 ? 2 : 1;
    std::vector<std::uint8_t> plane;
    for (int r = 0; r < t.Rows && !progress_.IsAborting(); ++r) {
      samples_.assign(static_cast<std::size_t>(t.Width) * spp * sampleBytes, 0);
      bool any = false;
      for (int g = 0; g < spp; ++g) {
        std::uint8_t* row = nullptr;
        const RowResult result =
            DecompressRow(v_, planes[static_cast<std::size_t>(g)], r, rowLength, t.Width, t.Rows, row, progress_);
        if (result == RowResult::Failed) return;
        if (result == RowResult::NoData) continue;
        any = true;
        const std::span<std::uint8_t> planeSamples = UnpackRow(v_, layout_, row, rowLength, t.Width, 1, plane);
        UndoPredictor(v_, planeSamples, t.Width, 1);
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(t.Width), planeSamples.size() / sampleBytes);
        for (std::size_t x = 0; x < n; ++x)
          std::memcpy(&samples_[(x * spp + g) * sampleBytes], &planeSamples[x * sampleBytes], sampleBytes);
      }
      if (any) EmitRow(t, r, samples_);
    }
  }

  // Row r of a chunk from its samples into the buffer.
  void EmitRow(const ChunkTarget& t, int r, std::span<const std::uint8_t> samples) {
    const std::int64_t y = t.FirstRow + r;
    if (y >= 0 && y < bitmap_.Height()) {
      const std::int64_t visible = std::min<std::int64_t>(t.Width, bitmap_.Width() - t.Column);
      std::uint8_t* alphaRow = nullptr;
      const bool direct = t.Column == 0 && visible == t.Width;
      if (alphaWanted_) {
        if (maskScratch_.size() < static_cast<std::size_t>(t.Width)) maskScratch_.resize(static_cast<std::size_t>(t.Width));
        alphaRow = direct ? v_.Mask->RowAddress(static_cast<int>(y)) : maskScratch_.data();
      }
      bool wroteAlpha = false;
      if (direct) {
        wroteAlpha = writer_.Write(samples.data(), samples.size(), t.Width, bitmap_.Scanline(static_cast<int>(y)), alphaRow);
      } else if (visible > 0) {
        const std::size_t scratchBytes = static_cast<std::size_t>(image::RowBytesFor(t.Width, bitmap_.BitCount()));
        if (rowScratch_.size() < scratchBytes) rowScratch_.resize(scratchBytes);
        wroteAlpha = writer_.Write(samples.data(), samples.size(), t.Width, rowScratch_.data(), alphaRow);
        CopyVisible(rowScratch_.data(), bitmap_.Scanline(static_cast<int>(y)), t.Column, visible);
        if (wroteAlpha)
          std::memcpy(v_.Mask->RowAddress(static_cast<int>(y)) + t.Column, maskScratch_.data(),
                      static_cast<std::size_t>(visible));
      }
      if (wroteAlpha) v_.Mask->AllOpaque = false;
    }
    Step();
  }

  void Step() {
    ++progress_.Done;
    const int percent = static_cast<int>(progress_.Done * progress_.StepPercent);
    if (percent != lastPercent_) {
      lastPercent_ = percent;
      progress_.Report(percent);
    }
  }

 private:
  void CopyVisible(const std::uint8_t* from, std::uint8_t* to, std::int64_t column, std::int64_t pixels) {
    if (bitmap_.PixelFormat() == image::ie1g) {
      for (std::int64_t x = 0; x < pixels; ++x) {
        const std::int64_t dx = column + x;
        const bool bit = (from[x >> 3] >> (7 - (x & 7))) & 1;
        const auto mask = static_cast<std::uint8_t>(0x80 >> (dx & 7));
        if (bit)
          to[dx >> 3] |= mask;
        else
          to[dx >> 3] &= static_cast<std::uint8_t>(~mask);
      }
      return;
    }
    const int bpp = BytesPerPixel(bitmap_.PixelFormat());
    std::memcpy(to + column * bpp, from, static_cast<std::size_t>(pixels * bpp));
  }

  // Compression 7: the chunk is a JPEG stream (abbreviated when the file
  // keeps its tables in JPEGTables).
  void DecodeJpegChunk(ChunkState& chunk, const ChunkTarget& t) {
    io::TIEMemoryStream data(std::span<const std::uint8_t>(chunk.Data));
    io::TIEMemoryStream tables(std::span<const std::uint8_t>(v_.JpegTables));
    image::TIOParamsVals jpegParams;
    if (v_.Params != nullptr) {
      jpegParams.NativePixelFormat = v_.Params->NativePixelFormat;
      jpegParams.JpegDctMethod = v_.Params->JpegDctMethod;
      jpegParams.Limits = v_.Params->Limits;
    }
    TJpegReadOptions options;
    options.TablesStream = v_.JpegTables.empty() ? nullptr : &tables;
    options.NativePixelFormat = bitmap_.PixelFormat() != image::ie24RGB;
    options.PreScanIcc = true;
    options.InvertCmyk = true;
    options.CollectMetadata = false;
    options.RawRgb = !v_.JpegTables.empty() && v_.Photometric == kPhotometricRgb;
    TIEBitmap tile;
    tile.SetLocation(image::ieInMemory);
    const bool single = v_.StripOffsets.size() + v_.TileOffsets.size() <= 1;
    io::TIEProgressRec quiet;
    quiet.Aborting = progress_.Aborting;
    quiet.Failure = progress_.Failure;
    JPEGReadStream(data, tile, jpegParams, single ? progress_ : quiet, false, options);
    if (progress_.IsAborting()) return;
    // The codec leaves RGB-space data in file order only when it did not
    // recognise the data as RGB itself.
    if (options.RawRgb && jpegParams.JpegColorSpace != image::kJpegColorRGB && tile.PixelFormat() == image::ie24RGB)
      for (int y = 0; y < tile.Height(); ++y) {
        std::uint8_t* p = tile.Scanline(y);
        for (int x = 0; x < tile.Width(); ++x, p += 3) std::swap(p[0], p[2]);
      }
    if (tile.PixelFormat() != bitmap_.PixelFormat()) tile.ChangePixelFormat(bitmap_.PixelFormat());
    if (tile.PixelFormat() != bitmap_.PixelFormat()) return;
    const int bpp = BytesPerPixel(bitmap_.PixelFormat());
    const std::int64_t cols = std::min<std::int64_t>({tile.Width(), t.Width, bitmap_.Width() - t.Column});
    const std::int64_t rows = std::min<std::int64_t>({tile.Height(), t.Rows, bitmap_.Height() - t.FirstRow});
    if (bpp > 0 && cols > 0)
      for (std::int64_t y = 0; y < rows; ++y)
        std::memcpy(bitmap_.Scanline(static_cast<int>(t.FirstRow + y)) + t.Column * bpp,
                    tile.Scanline(static_cast<int>(y)), static_cast<std::size_t>(cols * bpp));
    if (!single) Step();
  }

  TTIFFVars& v_;
  TIEBitmap& bitmap_;
  TIEProgressRec& progress_;
  Layout layout_;
  RowWriter writer_;
  bool alphaWanted_ = false;
  int lastPercent_ = -1;
  std::vector<std::uint8_t> samples_;
  std::vector<std::uint8_t> unpacked_;
  std::vector<std::uint8_t> rowScratch_;
  std::vector<std::uint8_t> maskScratch_;
};

std::int64_t ByteCountAt(const std::vector<std::int64_t>& counts, std::size_t i) {
  return i < counts.size() ? counts[i] : 0;
}

// Uncompressed contiguous strips of whole bytes are read a row (or a batch of
// rows) at a time straight from the stream: no strip-sized buffer.
constexpr std::int64_t kRowBatchBytes = 256 * 1024;

void StreamUncompressedStrips(Decoder& d, TTIFFVars& v, TIEBitmap& bitmap, TIEProgressRec& progress) {
  const std::int64_t width = bitmap.Width();
  const std::size_t rowLength = static_cast<std::size_t>(ChunkRowLength(v, width, v.SamplesPerPixel));
  const std::int64_t size = v.Stream->Size();
  const bool swapOnly = d.RgbRowsNeedOnlySwap() && static_cast<std::size_t>(bitmap.RowBytes()) >= rowLength &&
                       v.ImageLength <= bitmap.Height();
  ChunkState chunk;
  chunk.Data.resize(rowLength);
  std::int64_t row = 0;
  for (std::size_t c = 0; c < v.StripOffsets.size() && row < v.ImageLength && !progress.IsAborting(); ++c) {
    const std::int64_t rows = std::min(v.RowsPerStrip, v.ImageLength - row);
    std::int64_t at = PositionOf(v.Base, v.StripOffsets[c]);
    for (std::int64_t r = 0; r < rows && !progress.IsAborting(); ++r) {
      if (r > 0 && at >= 0 && at < size) at += static_cast<std::int64_t>(rowLength);
      if (at < 0 || at >= size || size - at < static_cast<std::int64_t>(rowLength)) {
        d.Step();
        continue;
      }
      v.Stream->SetPosition(at);
      if (swapOnly) {
        // As many whole rows of the strip as the file holds and the batch
        // takes, in one read; then each row's red and blue are traded on the
        // way into the buffer. The batch stays in the cache.
        const std::int64_t fit = std::min<std::int64_t>(
            {rows - r, (size - at) / static_cast<std::int64_t>(rowLength),
             std::max<std::int64_t>(1, kRowBatchBytes / static_cast<std::int64_t>(rowLength))});
        const std::int64_t bytes = fit * static_cast<std::int64_t>(rowLength);
        if (chunk.Data.size() < static_cast<std::size_t>(bytes)) chunk.Data.resize(static_cast<std::size_t>(bytes));
        const std::int64_t got = v.Stream->Read(chunk.Data.data(), bytes);
        for (std::int64_t i = 0; i < fit; ++i) {
          std::uint8_t* target = bitmap.Scanline(static_cast<int>(row + r + i));
          // Rows a read cuts short stay as they are, as rows the file lacks do.
          if ((i + 1) * static_cast<std::int64_t>(rowLength) <= got)
            image::RgbToBgr(chunk.Data.data() + i * rowLength, target, static_cast<int>(width));
          d.Step();
        }
        r += fit - 1;
        at += (fit - 1) * static_cast<std::int64_t>(rowLength);
        continue;
      }
      if (v.Stream->Read(chunk.Data.data(), static_cast<std::int64_t>(rowLength)) != static_cast<std::int64_t>(rowLength)) {
        d.Step();
        continue;
      }
      chunk.SourcePos = 0;
      d.DecodeChunk(chunk, ChunkTarget{row + r, 0, static_cast<int>(width), 1});
    }
    row += rows;
  }
}

}  // namespace

std::int64_t ChunkRowLength(const TTIFFVars& v, std::int64_t width, int samples) {
  if (v.Photometric == kPhotometricYCbCr && v.BitsPerSample == 8 && samples == 3 && v.YCbCrSubsampling[0] == 2 &&
      v.YCbCrSubsampling[1] == 1 && v.Compression != kCompressionJpeg)
    return (width + 1) / 2 * 4;
  return (width * samples * v.BitsPerSample + 7) / 8;
}

void DecodeStrips(TTIFFVars& v, TIEBitmap& bitmap, TIEProgressRec& progress) {
  Decoder d(v, bitmap, progress);
  if (!d.Supported() && v.Compression != kCompressionJpeg) return;
  const int width = bitmap.Width();
  if (v.PlanarConfig != 2 || v.SamplesPerPixel == 1) {
    if (v.Compression == kCompressionNone && v.BitsPerSample >= 8) {
      StreamUncompressedStrips(d, v, bitmap, progress);
      return;
    }
    std::int64_t row = 0;
    const std::int64_t rowLength = ChunkRowLength(v, width, v.SamplesPerPixel);
    for (std::size_t c = 0; c < v.StripOffsets.size() && row < v.ImageLength && !progress.IsAborting(); ++c) {
      const std::int64_t rows = std::min(v.RowsPerStrip, v.ImageLength - row);
      std::int64_t m = ByteCountAt(v.StripByteCounts, c);
      if (v.Compression == kCompressionNone) m = std::max(m, image::BytesOf(v.RowsPerStrip, rowLength));
      ChunkState chunk;
      if (d.ReadChunk(v.StripOffsets[c], m, image::BytesOf(rows, rowLength), chunk.Data))
        d.DecodeChunk(chunk, ChunkTarget{row, 0, width, static_cast<int>(rows)});
      row += rows;
    }
    return;
  }
  // Separate planes: all strips of plane 0, then plane 1, … JPEG data is
  // decoded by whole chunks of all samples and has no path here.
  const int planes = v.SamplesPerPixel;
  if (planes > kMaxPlanes || v.Compression == kCompressionJpeg) return;
  const std::int64_t planeRowLength = ChunkRowLength(v, width, 1);
  const std::size_t groups = v.StripOffsets.size() / static_cast<std::size_t>(planes);
  std::int64_t row = 0;
  for (std::size_t c = 0; c < groups && row < v.ImageLength && !progress.IsAborting(); ++c) {
    const std::int64_t rows = std::min(v.RowsPerStrip, v.ImageLength - row);
    std::vector<ChunkState> chunks(static_cast<std::size_t>(planes));
    for (int g = 0; g < planes; ++g) {
      const std::size_t i = static_cast<std::size_t>(g) * groups + c;
      d.ReadChunk(v.StripOffsets[i], ByteCountAt(v.StripByteCounts, i), image::BytesOf(rows, planeRowLength),
                  chunks[static_cast<std::size_t>(g)].Data);
    }
    d.DecodePlanarRows(chunks, ChunkTarget{row, 0, width, static_cast<int>(rows)});
    row += rows;
  }
}

void DecodeTiles(TTIFFVars& v, TIEBitmap& bitmap, TIEProgressRec& progress) {
  if (v.PlanarConfig == 2 && v.SamplesPerPixel > 1) {
    progress.Fail(TIEFailureKind::Unsupported, "tiles with separate planes");
    return;
  }
  const TIEPixelKind format = bitmap.PixelFormat();
  if (format != image::ie24RGB && format != image::ie1g && format != image::ie8g && format != image::ie8p &&
      format != image::ie16gray && format != image::ieCMYK && format != image::ieRGB48) {
    progress.Fail(TIEFailureKind::Unsupported, "tiles in this pixel format");
    return;
  }
  if (v.TileWidth <= 0 || v.TileLength <= 0) return;
  Decoder d(v, bitmap, progress);
  if (!d.Supported() && v.Compression != kCompressionJpeg) return;
  const std::int64_t fullWidth = v.TileIndex >= 0 ? v.TileWidth : v.ImageWidth;
  const std::int64_t across = (fullWidth + v.TileWidth - 1) / v.TileWidth;
  const std::int64_t down = v.TileIndex >= 0 ? 1 : (v.ImageLength + v.TileLength - 1) / v.TileLength;
  // Tiles beyond what the picture needs are never read.
  const std::int64_t tiles = std::min<std::int64_t>(static_cast<std::int64_t>(v.TileOffsets.size()), across * down);
  progress.Begin(static_cast<int>(std::min<std::int64_t>(tiles * v.TileLength, 0x7FFFFFFF)));
  const std::int64_t tileBytes = image::BytesOf(v.TileLength, ChunkRowLength(v, v.TileWidth, v.SamplesPerPixel));
  std::int64_t first = 0, last = tiles;
  if (v.TileIndex >= 0) {
    first = v.TileIndex;
    last = std::min<std::int64_t>(v.TileIndex + 1, static_cast<std::int64_t>(v.TileOffsets.size()));
  }
  for (std::int64_t i = first; i < last && !progress.IsAborting(); ++i) {
    const std::int64_t col = v.TileIndex >= 0 ? 0 : (i % across) * v.TileWidth;
    const std::int64_t top = v.TileIndex >= 0 ? 0 : (i / across) * v.TileLength;
    ChunkState chunk;
    if (!d.ReadChunk(v.TileOffsets[static_cast<std::size_t>(i)],
                     ByteCountAt(v.TileByteCounts, static_cast<std::size_t>(i)), tileBytes, chunk.Data))
      continue;
    d.DecodeChunk(chunk, ChunkTarget{top, col, static_cast<int>(v.TileWidth), static_cast<int>(v.TileLength)});
  }
}

}  // namespace tintavo::formats::tiff_detail
