/*
 * Turns one decompressed TIFF row into pixels of the image buffer. ChooseLayout picks a Layout
 * from the photometric interpretation, sample count, depth, sample format and compression, and
 * UnsupportedSamples explains a None result. UnpackRow then normalises the raw row: it spreads
 * 12-bit and 2 to 7-bit samples into a separate vector and byte-swaps multi-byte samples in place.
 * RowWriter::Write dispatches on the layout to one writer that emits BGR, gray, palette, CMYK,
 * 16-bit or float pixels, plus optional alpha. Wide samples are narrowed into narrow_ first,
 * converted CMYK passes through scratch_, and YCbCr rows bypass Write and go through
 * WriteYCbCrUnits with the converter built in the constructor; RowWriter keeps a reference to the
 * TTIFFVars, so they must outlive it.
 */
#include "formats/tiff/tiff_rows.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "formats/tiff/tiff_codes.h"
#include "formats/tiff/tiff_sgilog.h"
#include "image/convert.h"

namespace tintavo::formats::tiff_detail {
namespace {

using image::TIEPixelKind;

// Software that stores 12-bit values in 16-bit gray samples.
constexpr std::string_view kTwelveBitSoftware = "Look@Molli v1.1";

// Reads a 16-bit little-endian word; rows reach the writers in this order after UnpackRow.
unsigned Word(const std::uint8_t* p) { return static_cast<unsigned>(p[0] | (p[1] << 8)); }

// A colour sample multiplied by its alpha, divided back (truncating).
std::uint8_t Unpremultiply(std::uint8_t c, std::uint8_t a) {
  // Alpha 0 is treated as 1/255 to avoid dividing by zero, so a nonzero colour under zero alpha
  // saturates to 255. Example: c=64, a=128 gives f≈0.502 and 64/0.502≈127.5, truncated to 127.
  const double f = std::max(a / 255.0, 1.0 / 255.0);
  return static_cast<std::uint8_t>(std::min(255.0, c / f));
}

}  // namespace

// Float is wide at any depth, signed only at 8 or 16 bits, and any format at 24, 32, 40, 48, 56 or
// 64 bits. The float depth itself is checked later, in ChooseLayout.
bool HasWideSamples(const TTIFFVars& v) {
  const int b = v.BitsPerSample;
  if (v.SampleFormat == kSampleFloat) return true;
  if (v.SampleFormat == kSampleSigned && (b == 8 || b == 16)) return true;
  return b >= 24 && b <= 64 && b % 8 == 0;
}

std::size_t SampleBytes(const TTIFFVars& v) {
  // Depths 1 to 7 count as one byte because UnpackRow spreads them to one byte per sample; 1-bit
  // rows stay packed but are measured by their own writers.
  if (v.BitsPerSample < 8) return 1;
  if (v.BitsPerSample == 12) return 2;
  // Other depths give whole bytes, e.g. 24 bits gives 3; depths that are not multiples of 8 are
  // never reached here for a chosen layout.
  return static_cast<std::size_t>(v.BitsPerSample / 8);
}

namespace {

bool GoodSubsampling(int s) { return s == 1 || s == 2 || s == 4; }

}  // namespace

Layout ChooseLayout(const TTIFFVars& v) {
  const int p = v.Photometric, s = v.SamplesPerPixel, b = v.BitsPerSample;
  // SGI log compression decides on its own: only the two log photometrics with the matching sample
  // count qualify, whatever the depth.
  if (v.Compression == kCompressionSgiLog) {
    if (p == kPhotometricLogL && s == 1) return Layout::LogL;
    if (p == kPhotometricLogLuv && s == 3) return Layout::LogLuv;
    return Layout::None;
  }
  // Checked before the photometric switch, so signed 8-bit gray, for example, becomes GrayWide
  // rather than Gray8.
  if (HasWideSamples(v)) {
    // Floats are single or double precision.
    if (v.SampleFormat == kSampleFloat && b != 32 && b != 64) return Layout::None;
    // WhiteIsZero or BlackIsZero with any sample count is GrayWide; the extra samples are dropped
    // or read as alpha by the 8-bit gray writers after narrowing.
    if (p == kPhotometricWhiteIsZero || p == kPhotometricBlackIsZero) return s >= 1 ? Layout::GrayWide : Layout::None;
    // Five or more RGB samples are accepted only when each sample past the third has an
    // ExtraSamples entry, which WriteRgbExtra8 reads one per sample.
    if (p == kPhotometricRgb && (s == 3 || s == 4 || (s >= 5 && v.ExtraSamplesCount == s - 3)))
      return Layout::RgbWide;
    return Layout::None;
  }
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
      // Depths 2, 4 and 7 are spread and scaled to 8 bits by UnpackRow, so they share the 8-bit
      // writer.
      if (s == 1 && (b == 8 || b == 4 || b == 2 || b == 7)) return Layout::Gray8;
      if (s >= 2 && b == 8) return Layout::GrayAlpha8;
      if (s == 1 && b == 16) return Layout::Gray16;
      if (s >= 2 && b == 16) return Layout::GrayAlpha16;
      if (s == 1 && b == 12) return Layout::Gray12;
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
      // Each subsampling factor must be 1, 2 or 4; WriteYCbCrUnits relies on this to size its
      // units.
      return s == 3 && b == 8 && GoodSubsampling(v.YCbCrSubsampling[0]) && GoodSubsampling(v.YCbCrSubsampling[1])
                 ? Layout::YCbCr
                 : Layout::None;
    default:
      return Layout::None;
  }
}

std::string UnsupportedSamples(const TTIFFVars& v) {
  // Empty string means a layout exists; the rest only runs for rejected samples.
  if (ChooseLayout(v) != Layout::None) return {};
  const int b = v.BitsPerSample;
  const std::string bits = std::to_string(b) + "-bit";
  // Checked first so a 16-bit float reports its float depth rather than a photometric mismatch.
  if (v.SampleFormat == kSampleFloat && b != 32 && b != 64) return bits + " float samples";
  // With photometric, depth and sample count all matching the YCbCr case, the only remaining cause
  // is subsampling, e.g. 3 and 1 give "YCbCr subsampling 3x1".
  if (v.Photometric == kPhotometricYCbCr && b == 8 && v.SamplesPerPixel == 3)
    return "YCbCr subsampling " + std::to_string(v.YCbCrSubsampling[0]) + "x" + std::to_string(v.YCbCrSubsampling[1]);
  // Depth 12 is absent, so 12-bit RGB is reported as "12-bit samples" even though 12-bit
  // single-sample gray has a layout.
  const bool knownDepth = b == 1 || b == 2 || b == 4 || b == 7 || b == 8 || b == 16 || HasWideSamples(v);
  if (!knownDepth) return bits + " samples";
  return "photometric " + std::to_string(v.Photometric) + " with " + std::to_string(v.SamplesPerPixel) + " samples of " +
         std::to_string(b) + " bits";
}

TYCbCrConverter::TYCbCrConverter(const TTIFFVars& v) {
  // 16-bit fixed point; each table entry holds one term of the matrix for
  // one code, so a pixel costs three lookups per channel.
  constexpr int kShift = 16;
  constexpr std::int32_t kHalf = 1 << (kShift - 1);
  const auto fix = [](float x) { return static_cast<std::int32_t>(x * static_cast<float>(1 << kShift) + 0.5F); };
  // Maps code c, where black maps to 0 and white to range; a zero span falls back to 1 so equal
  // black and white cannot divide by zero.
  const auto code = [](float c, float black, float white, float range) {
    const float span = white - black != 0 ? white - black : 1.0F;
    return (c - black) * range / span;
  };
  // Keeps converted codes within ±4096 so the fixed-point products below stay inside 32 bits.
  const auto clampw = [](float x) { return std::clamp(x, -128.0F * 32, 128.0F * 32); };
  const float lumaRed = static_cast<float>(v.YCbCrCoefficients[0]);
  const float lumaGreen = static_cast<float>(v.YCbCrCoefficients[1]);
  const float lumaBlue = static_cast<float>(v.YCbCrCoefficients[2]);
  const auto& rbw = v.ReferenceBlackWhite;
  // f1 and f3 are the Cr-to-red and Cb-to-blue factors; f2 and f4 are the green contributions of
  // Cr and Cb. With 0.299, 0.587, 0.114 they come to about 1.402, 0.714, 1.772 and 0.344.
  const float f1 = 2 - 2 * lumaRed;
  const float f2 = lumaRed * f1 / lumaGreen;
  const float f3 = 2 - 2 * lumaBlue;
  const float f4 = lumaBlue * f3 / lumaGreen;
  // Each factor is clamped to 0..2 before conversion; the green terms are negated because they
  // subtract. fix(1.402) is about 91881.
  const std::int32_t d1 = fix(std::clamp(f1, 0.0F, 2.0F));
  const std::int32_t d2 = -fix(std::clamp(f2, 0.0F, 2.0F));
  const std::int32_t d3 = fix(std::clamp(f3, 0.0F, 2.0F));
  const std::int32_t d4 = -fix(std::clamp(f4, 0.0F, 2.0F));
  // Index i is the stored byte value; x is the same value centred on zero for the chroma tables.
  for (int i = 0, x = -128; i < 256; ++i, ++x) {
    const auto cr = static_cast<std::int32_t>(
        clampw(code(static_cast<float>(x), static_cast<float>(rbw[4]) - 128, static_cast<float>(rbw[5]) - 128, 127)));
    const auto cb = static_cast<std::int32_t>(
        clampw(code(static_cast<float>(x), static_cast<float>(rbw[2]) - 128, static_cast<float>(rbw[3]) - 128, 127)));
    const auto u = static_cast<std::size_t>(i);
    // Red and blue terms are rounded and shifted here, once per table entry.
    crR_[u] = static_cast<int>((static_cast<std::int64_t>(d1) * cr + kHalf) >> kShift);
    cbB_[u] = static_cast<int>((static_cast<std::int64_t>(d3) * cb + kHalf) >> kShift);
    // The two green terms stay unshifted so Convert can add them and shift once; the rounding half
    // is folded into cbG_ only, so it is added exactly once.
    crG_[u] = d2 * cr;
    cbG_[u] = d4 * cb + kHalf;
    // Luma maps ReferenceBlackWhite entries 0 and 1 onto 0..255; with 0 and 255 the entry equals
    // i.
    y_[u] = static_cast<int>(
        clampw(code(static_cast<float>(x + 128), static_cast<float>(rbw[0]), static_cast<float>(rbw[1]), 255)));
  }
}

void TYCbCrConverter::Convert(int y, int cb, int cr, std::uint8_t* bgr) const {
  const auto c = [](int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); };
  // Inputs are clamped to table indices and each channel is clamped to a byte. Example with
  // identity tables: y=128, cr=255 gives crR_ of 178 and red 306, written as 255.
  const int luma = y_[static_cast<std::size_t>(std::clamp(y, 0, 255))];
  const auto b = static_cast<std::size_t>(std::clamp(cb, 0, 255));
  const auto r = static_cast<std::size_t>(std::clamp(cr, 0, 255));
  bgr[2] = c(luma + crR_[r]);
  // Sum of the two unshifted green products plus the rounding half, shifted once.
  bgr[1] = c(luma + ((cbG_[b] + crG_[r]) >> 16));
  bgr[0] = c(luma + cbB_[b]);
}

std::span<std::uint8_t> UnpackRow(const TTIFFVars& v, Layout layout, std::uint8_t* row, std::size_t rowLength,
                                  int width, int samplesPerPixel, std::vector<std::uint8_t>& unpacked) {
  const int b = v.BitsPerSample;
  // SGI log rows come out of their decoder whole and in host order,
  // whatever the sample tags say.
  if (layout == Layout::LogL || layout == Layout::LogLuv) return {row, rowLength};
  if (b == 12) {
    // Two samples in three bytes, most significant bits first, spread to
    // little-endian words holding the stored value.
    const std::size_t count = std::min(static_cast<std::size_t>(width) * samplesPerPixel, rowLength * 8 / 12);
    unpacked.resize(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t bit = i * 12, at = bit >> 3;
      // A sample starting on a byte boundary takes the first byte and the high nibble of the next;
      // one starting mid-byte takes the low nibble and the whole next byte. A missing last byte
      // reads as zero.
      const unsigned pair = (row[at] << 8) | (at + 1 < rowLength ? row[at + 1] : 0u);
      const unsigned value = (bit & 7) == 0 ? pair >> 4 : pair & 0xFFF;
      unpacked[2 * i] = static_cast<std::uint8_t>(value);
      unpacked[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return {unpacked.data(), unpacked.size()};
  }
  // Byte-aligned depths and 1-bit rows are returned in place; the only change is the byte swap
  // below.
  if (b == 1 || b >= 8 || layout == Layout::YCbCr) {
    const std::size_t bytes = SampleBytes(v);
    // Big-endian multi-byte samples are reversed in place, which changes the caller's row, so each
    // row must pass through here only once. Rgb555 and YCbCr rows are left as stored.
    if (bytes > 1 && !v.LittleEndian && layout != Layout::Rgb555 && layout != Layout::YCbCr) {
      // A trailing partial sample is left unswapped because the loop needs a full sample.
      for (std::size_t i = 0; i + bytes <= rowLength; i += bytes) std::reverse(row + i, row + i + bytes);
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
  // Only gray is scaled up; palette indices must stay raw to index the colour map.
  if (v.Photometric == kPhotometricWhiteIsZero || v.Photometric == kPhotometricBlackIsZero) {
    // Factors bring the largest code to about full scale: 15×17=255, 3×85=255, 127×2=254. Other
    // depths here are palette or have no gray layout.
    const int scale = b == 4 ? 17 : b == 2 ? 85 : b == 7 ? 2 : 1;
    if (scale != 1)
      for (auto& s : unpacked) s = static_cast<std::uint8_t>(s * scale);
  }
  return {unpacked.data(), unpacked.size()};
}

RowWriter::RowWriter(const TTIFFVars& v, Layout layout, TIEPixelKind format)
    : v_(v), layout_(layout), format_(format) {
  // True only when Software begins with the whole constant; a shorter tag compares unequal. It
  // makes WriteGray16 take 8 bits from bit 4.
  twelveBit_ = v.Software.compare(0, kTwelveBitSoftware.size(), kTwelveBitSoftware) == 0;
  // Decides whether WriteBilevel complements bytes: WhiteIsZero when uncompressed or at LZW and
  // above, BlackIsZero for codes from RunLength to Group4.
  invertBilevel_ =
      (v.Photometric == kPhotometricWhiteIsZero &&
       (v.Compression == kCompressionNone || v.Compression >= kCompressionLzw)) ||
      (v.Photometric == kPhotometricBlackIsZero && v.Compression >= kCompressionRunLength &&
       v.Compression <= kCompressionGroup4);
  // Set when any extra sample is alpha of either kind; WriteRgbExtra8 needs this before it writes
  // alpha.
  for (int i = 0; i < v.ExtraSamplesCount; ++i) {
    const int e = v.ExtraSamples[static_cast<std::size_t>(i)];
    if (e == kExtraAssociatedAlpha || e == kExtraUnassociatedAlpha) extraAlpha_ = true;
  }
  // Only the first extra sample decides premultiplication for the 4-sample RGB and 2-sample gray
  // writers.
  associated_ = v.ExtraSamplesCount > 0 && v.ExtraSamples[0] == kExtraAssociatedAlpha;
  // Built only for YCbCr, and WriteYCbCrUnits dereferences it, so that method needs this layout.
  if (layout == Layout::YCbCr) ycbcr_ = std::make_unique<TYCbCrConverter>(v);
}

bool RowWriter::Supported() const {
  switch (layout_) {
    case Layout::None:
      return false;
    case Layout::Bilevel:
      // 1-bit gray can only be copied as packed bits; there is no expanded path.
      return format_ == image::ie1g;
    case Layout::PaletteIndex:
      return format_ == image::ie8p || format_ == image::ie24RGB;
    case Layout::Gray8:
      return format_ == image::ie8g || format_ == image::ie24RGB;
    case Layout::Gray16:
      return format_ == image::ie16gray || format_ == image::ie24RGB;
    case Layout::Rgb16:
      return format_ == image::ieRGB48 || format_ == image::ie24RGB;
    case Layout::Gray12:
    case Layout::GrayAlpha16:
      return format_ == image::ie16gray || format_ == image::ie24RGB;
    case Layout::GrayWide:
      // Float output takes only the first sample of each pixel, so it is limited to one sample.
      return format_ == image::ie24RGB || (format_ == image::ie32f && v_.SamplesPerPixel == 1);
    case Layout::Cmyk8:
    case Layout::CmykExtra8:
    case Layout::Cmyk16:
      return format_ == image::ieCMYK || format_ == image::ie24RGB;
    default:
      // Every other layout, including Palette1, PaletteAlpha and the wide RGB ones, writes only
      // 24-bit BGR.
      return format_ == image::ie24RGB;
  }
}

bool RowWriter::Write(const std::uint8_t* s, std::size_t sampleBytes, int width, std::uint8_t* dst,
                      std::uint8_t* alpha) {
  // Bundles the arguments so each writer, and the narrowed rows built in the wide writers, share
  // one signature.
  const Row row{s, sampleBytes, width, dst, alpha};
  switch (layout_) {
    case Layout::Rgb8: return WriteRgb8(row);
    case Layout::RgbExtra8: return WriteRgbExtra8(row);
    case Layout::Rgb16: return WriteRgb16(row);
    case Layout::Rgb555: return WriteRgb555(row);
    case Layout::Palette1: return WritePalette1(row);
    case Layout::PaletteIndex: return WritePaletteIndex(row);
    case Layout::PaletteAlpha: return WritePaletteAlpha(row);
    case Layout::Gray8: return WriteGray8(row);
    case Layout::GrayAlpha8: return WriteGrayAlpha8(row);
    case Layout::Gray16:
    case Layout::Gray12: return WriteGray16(row);
    case Layout::GrayAlpha16: return WriteGrayAlpha16(row);
    case Layout::GrayWide: return WriteGrayWide(row);
    case Layout::RgbWide: return WriteRgbWide(row);
    case Layout::Bilevel: return WriteBilevel(row);
    case Layout::Cmyk8:
    case Layout::CmykExtra8: return WriteCmyk8(row);
    case Layout::Cmyk16: return WriteCmyk16(row);
    case Layout::Lab8: return WriteLab8(row);
    case Layout::LogL: return WriteLogL(row);
    case Layout::LogLuv: return WriteLogLuv(row);
    // YCbCr units span several buffer rows, so one row call cannot write them.
    case Layout::YCbCr: return false;  // whole unit rows: WriteYCbCrUnits
    case Layout::None: return false;
  }
  return false;
}

std::size_t RowWriter::Row::Pixels(std::size_t bytesPerPixel) const {
  // Example: width 100 with 290 bytes and 3 bytes per pixel gives 96 pixels.
  return std::min<std::size_t>(static_cast<std::size_t>(Width), SampleBytes / bytesPerPixel);
}

bool RowWriter::WriteRgb8(Row row) {
  const int spp = v_.SamplesPerPixel;
  const std::size_t n = row.Pixels(static_cast<std::size_t>(spp));
  const std::uint8_t* s = row.S;
  std::uint8_t* dst = row.Dst;
  // Three samples go straight to BGR through the converter, never with alpha.
  if (spp == 3) {
    image::RgbToBgr(s, dst, static_cast<int>(n));
    return false;
  }
  bool wroteAlpha = false;
  for (std::size_t x = 0; x < n; ++x, s += spp, dst += 3) {
    // With four samples s[3] is alpha, read as premultiplied only when the first ExtraSamples
    // entry says associated.
    if (associated_) {
      dst[0] = Unpremultiply(s[2], s[3]), dst[1] = Unpremultiply(s[1], s[3]), dst[2] = Unpremultiply(s[0], s[3]);
    } else {
      dst[0] = s[2], dst[1] = s[1], dst[2] = s[0];
    }
    // Alpha is copied whatever the ExtraSamples kind, as long as the caller passed a buffer.
    if (spp == 4 && row.Alpha != nullptr) row.Alpha[x] = s[3], wroteAlpha = true;
  }
  return wroteAlpha;
}

bool RowWriter::WriteRgbExtra8(Row row) {
  const int spp = v_.SamplesPerPixel;
  const std::size_t n = row.Pixels(static_cast<std::size_t>(spp));
  const bool useAlpha = row.Alpha != nullptr && extraAlpha_;
  const std::uint8_t* s = row.S;
  std::uint8_t* dst = row.Dst;
  bool wroteAlpha = false;
  for (std::size_t x = 0; x < n; ++x, s += spp, dst += 3) {
    std::uint8_t r = s[0], g = s[1], b = s[2];
    // Every extra sample is checked: each associated alpha undoes its own premultiplication, and
    // when several are alpha the last one written wins.
    for (int e = 0; e < spp - 3; ++e) {
      const int kind = v_.ExtraSamples[static_cast<std::size_t>(e)];
      const std::uint8_t a = s[3 + e];
      if (kind == kExtraAssociatedAlpha) {
        // Colours were multiplied by alpha: the picked colour is the one
        // before, whether or not the alpha is kept.
        r = Unpremultiply(r, a), g = Unpremultiply(g, a), b = Unpremultiply(b, a);
        if (useAlpha) row.Alpha[x] = a, wroteAlpha = true;
      } else if (kind == kExtraUnassociatedAlpha && useAlpha) {
        row.Alpha[x] = a, wroteAlpha = true;
      }
    }
    dst[0] = b, dst[1] = g, dst[2] = r;
  }
  return wroteAlpha;
}

bool RowWriter::WriteRgb16(Row row) {
  const int spp = v_.SamplesPerPixel;
  const std::size_t n = row.Pixels(static_cast<std::size_t>(spp) * 2);
  const std::uint8_t* s = row.S;
  std::uint8_t* dst = row.Dst;
  if (spp == 3) {
    // 48-bit output keeps red, green, blue order and little-endian words; other formats go through
    // the converter.
    if (format_ == image::ieRGB48)
      for (std::size_t x = 0; x < n; ++x, s += 6, dst += 6) std::memcpy(dst, s, 6);
    else
      image::ConvertRow(image::kConvertRGB48LE, s, dst, static_cast<int>(n), v_.Params);
    return false;
  }
  bool wroteAlpha = false;
  for (std::size_t x = 0; x < n; ++x, s += 8) {
    const unsigned a = Word(s + 6);
    unsigned c[3] = {Word(s), Word(s + 2), Word(s + 4)};
    if (associated_)
      for (unsigned& value : c) value = a == 0 ? 0 : std::min(65535u, static_cast<unsigned>(value * 65535ull / a));
    if (format_ == image::ieRGB48) {
      for (int k = 0; k < 3; ++k) dst[2 * k] = static_cast<std::uint8_t>(c[k]), dst[2 * k + 1] = static_cast<std::uint8_t>(c[k] >> 8);
      dst += 6;
    } else {
      // 8-bit output keeps each word's high byte, in BGR order.
      dst[0] = static_cast<std::uint8_t>(c[2] >> 8), dst[1] = static_cast<std::uint8_t>(c[1] >> 8),
      dst[2] = static_cast<std::uint8_t>(c[0] >> 8);
      dst += 3;
    }
    if (row.Alpha != nullptr) row.Alpha[x] = static_cast<std::uint8_t>(a >> 8), wroteAlpha = true;
  }
  return wroteAlpha;
}

bool RowWriter::WriteRgb555(Row row) {
  const std::size_t n = row.Pixels(2);
  const std::uint8_t* s = row.S;
  std::uint8_t* dst = row.Dst;
  for (std::size_t x = 0; x < n; ++x, s += 2, dst += 3) {
    const unsigned w = Word(s);
    // Bits 10 to 14 are red, 5 to 9 green and 0 to 4 blue; multiplying by 8 maps 31 to 248.
    dst[2] = static_cast<std::uint8_t>(((w >> 10) & 31) * 8);
    dst[1] = static_cast<std::uint8_t>(((w >> 5) & 31) * 8);
    dst[0] = static_cast<std::uint8_t>((w & 31) * 8);
  }
  return false;
}

bool RowWriter::WritePalette1(Row row) {
  // Eight pixels per byte, capped by the bits present.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(row.Width), row.SampleBytes * 8);
  std::uint8_t* dst = row.Dst;
  for (std::size_t x = 0; x < n; ++x, dst += 3) {
    // Most significant bit first; the bit is used as palette index 0 or 1.
    const int bit = (row.S[x >> 3] >> (7 - (x & 7))) & 1;
    PutColor(dst, bit);
  }
  return false;
}

bool RowWriter::WritePaletteIndex(Row row) {
  const std::size_t n = row.Pixels(1);
  std::uint8_t* dst = row.Dst;
  if (format_ == image::ie8p) {
    // Indexed output copies indices unchanged; the colour map is not consulted.
    std::memcpy(dst, row.S, n);
  } else {
    for (std::size_t x = 0; x < n; ++x, dst += 3) PutColor(dst, row.S[x]);
  }
  return false;
}

bool RowWriter::WritePaletteAlpha(Row row) {
  const std::size_t n = row.Pixels(2);
  const std::uint8_t* s = row.S;
  std::uint8_t* dst = row.Dst;
  bool wroteAlpha = false;
  for (std::size_t x = 0; x < n; ++x, s += 2, dst += 3) {
    PutColor(dst, s[0]);
    if (row.Alpha != nullptr) row.Alpha[x] = s[1], wroteAlpha = true;
  }
  return wroteAlpha;
}

bool RowWriter::WriteGray8(Row row) {
  const std::size_t n = row.Pixels(1);
  // WhiteIsZero is turned into black-is-zero here for both outputs; the wide gray path reaches
  // this with narrowed bytes and is inverted the same way.
  const bool invert = v_.Photometric == kPhotometricWhiteIsZero;
  const std::uint8_t* s = row.S;
  std::uint8_t* dst = row.Dst;
  if (format_ == image::ie8g) {
    // White-is-zero is stored inverted: the buffer holds black-is-zero.
    for (std::size_t x = 0; x < n; ++x) dst[x] = invert ? static_cast<std::uint8_t>(255 - s[x]) : s[x];
  } else {
    for (std::size_t x = 0; x < n; ++x, dst += 3)
      dst[0] = dst[1] = dst[2] = invert ? static_cast<std::uint8_t>(255 - s[x]) : s[x];
  }
  return false;
}

bool RowWriter::WriteGrayAlpha8(Row row) {
  const int spp = v_.SamplesPerPixel;
  const std::size_t n = row.Pixels(static_cast<std::size_t>(spp));
  const bool invert = v_.Photometric == kPhotometricWhiteIsZero;
  const std::uint8_t* s = row.S;
  std::uint8_t* dst = row.Dst;
  bool wroteAlpha = false;
  for (std::size_t x = 0; x < n; ++x, s += spp, dst += 3) {
    dst[0] = dst[1] = dst[2] = invert ? static_cast<std::uint8_t>(255 - s[0]) : s[0];
    // The second sample is alpha whatever ExtraSamples says; further samples are skipped.
    if (row.Alpha != nullptr) row.Alpha[x] = s[1], wroteAlpha = true;
  }
  return wroteAlpha;
}

bool RowWriter::WriteGray16(Row row) {
  const std::size_t n = row.Pixels(2);
  const bool invert = v_.Photometric == kPhotometricWhiteIsZero;
  const bool stored12 = layout_ == Layout::Gray12;
  // Gray12 and files flagged twelveBit_ hold 12 significant bits, so 8-bit output shifts by 4
  // (4095 gives 255); otherwise the high byte is kept.
  const int shift = twelveBit_ || stored12 ? 4 : 8;
  const unsigned maximum = stored12 ? 4095 : 65535;
  const std::uint8_t* s = row.S;
  std::uint8_t* dst = row.Dst;
  for (std::size_t x = 0; x < n; ++x, s += 2) {
    // Values above the maximum are clamped before inversion, so an inverted 12-bit sample stays
    // within 0..4095.
    unsigned w = std::min(Word(s), maximum);
    if (invert) w = maximum - w;
    // 16-bit output keeps the full clamped value, up to 4095 for Gray12.
    if (format_ == image::ie16gray) {
      dst[0] = static_cast<std::uint8_t>(w), dst[1] = static_cast<std::uint8_t>(w >> 8);
      dst += 2;
    } else {
      dst[0] = dst[1] = dst[2] = static_cast<std::uint8_t>(w >> shift);
      dst += 3;
    }
  }
  return false;
}

bool RowWriter::WriteBilevel(Row row) {
  // Packed bits, rounded up to whole bytes: width 10 needs 2. Padding bits in the last byte are
  // copied or complemented too.
  const std::size_t bytes = std::min<std::size_t>((static_cast<std::size_t>(row.Width) + 7) / 8, row.SampleBytes);
  if (invertBilevel_)
    for (std::size_t i = 0; i < bytes; ++i) row.Dst[i] = static_cast<std::uint8_t>(~row.S[i]);
  else
    std::memcpy(row.Dst, row.S, bytes);
  return false;
}

bool RowWriter::WriteCmyk8(Row row) {
  const int spp = v_.SamplesPerPixel;
  const std::size_t n = row.Pixels(static_cast<std::size_t>(spp));
  // Alpha comes only from a fifth sample whose first ExtraSamples entry is unassociated; any other
  // extra samples are skipped.
  const bool useAlpha = layout_ == Layout::CmykExtra8 && row.Alpha != nullptr && v_.ExtraSamplesCount > 0 &&
                        v_.ExtraSamples[0] == kExtraUnassociatedAlpha;
  const std::uint8_t* s = row.S;
  // CMYK output fills the destination directly; other formats build inverted CMYK in scratch and
  // convert it at the end.
  std::uint8_t* out = format_ == image::ieCMYK ? row.Dst : Scratch(n * 4);
  bool wroteAlpha = false;
  for (std::size_t x = 0; x < n; ++x, s += spp) {
    // The buffer and the converter take ink inverted, as Adobe stores it.
    out[4 * x] = static_cast<std::uint8_t>(255 - s[0]);
    out[4 * x + 1] = static_cast<std::uint8_t>(255 - s[1]);
    out[4 * x + 2] = static_cast<std::uint8_t>(255 - s[2]);
    out[4 * x + 3] = static_cast<std::uint8_t>(255 - s[3]);
    if (useAlpha) row.Alpha[x] = s[4], wroteAlpha = true;
  }
  if (format_ != image::ieCMYK) image::ConvertRow(image::kConvertCMYKInv, out, row.Dst, static_cast<int>(n), v_.Params);
  return wroteAlpha;
}

bool RowWriter::WriteCmyk16(Row row) {
  const std::size_t n = row.Pixels(8);
  const std::uint8_t* s = row.S;
  std::uint8_t* out = format_ == image::ieCMYK ? row.Dst : Scratch(n * 4);
  for (std::size_t x = 0; x < n; ++x, s += 8)
    for (int c = 0; c < 4; ++c) out[4 * x + c] = static_cast<std::uint8_t>(255 - s[2 * c + 1]);
  if (format_ != image::ieCMYK) image::ConvertRow(image::kConvertCMYKInv, out, row.Dst, static_cast<int>(n), v_.Params);
  return false;
}

bool RowWriter::WriteLab8(Row row) {
  // Three bytes per pixel, converted in one call.
  image::ConvertRow(image::kConvertCIELab, row.S, row.Dst, static_cast<int>(row.Pixels(3)), v_.Params);
  return false;
}

bool RowWriter::WriteGrayAlpha16(Row row) {
  const int spp = v_.SamplesPerPixel;
  const std::size_t n = row.Pixels(static_cast<std::size_t>(spp) * 2);
  const bool invert = v_.Photometric == kPhotometricWhiteIsZero;
  const std::uint8_t* s = row.S;
  std::uint8_t* dst = row.Dst;
  bool wroteAlpha = false;
  for (std::size_t x = 0; x < n; ++x, s += 2 * spp) {
    const unsigned a = Word(s + 2);
    unsigned w = Word(s);
    // Undoes premultiplication before inversion, with the same rule and cap as WriteRgb16.
    if (associated_) w = a == 0 ? 0 : std::min(65535u, static_cast<unsigned>(w * 65535ull / a));
    if (invert) w = 65535 - w;
    if (format_ == image::ie16gray) {
      dst[0] = static_cast<std::uint8_t>(w), dst[1] = static_cast<std::uint8_t>(w >> 8);
      dst += 2;
    } else {
      dst[0] = dst[1] = dst[2] = static_cast<std::uint8_t>(w >> 8);
      dst += 3;
    }
    // The second word is alpha whatever the ExtraSamples kind; its high byte is kept.
    if (row.Alpha != nullptr) row.Alpha[x] = static_cast<std::uint8_t>(a >> 8), wroteAlpha = true;
  }
  return wroteAlpha;
}

bool RowWriter::WriteLogL(Row row) {
  const std::size_t n = row.Pixels(2);
  std::uint8_t* dst = row.Dst;
  for (std::size_t x = 0; x < n; ++x, dst += 3)
    dst[0] = dst[1] = dst[2] = LogLToGray(static_cast<std::uint16_t>(Word(row.S + 2 * x)));
  return false;
}

bool RowWriter::WriteLogLuv(Row row) {
  const std::size_t n = row.Pixels(4);
  std::uint8_t* dst = row.Dst;
  for (std::size_t x = 0; x < n; ++x, dst += 3) {
    const std::uint8_t* p = row.S + 4 * x;
    // Assembles each pixel's four bytes as a little-endian 32-bit value.
    LogLuvToBgr(static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24, dst);
  }
  return false;
}

double RowWriter::SampleValue(const std::uint8_t* p) const {
  const std::size_t bytes = SampleBytes(v_);
  if (v_.SampleFormat == kSampleFloat) {
    // Floats are 4 or 8 bytes, since ChooseLayout rejects other float depths.
    if (bytes == 8) {
      double d;
      std::memcpy(&d, p, 8);
      return d;
    }
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  std::uint64_t u = 0;
  // Assembled from the highest-addressed byte down, i.e. as little-endian.
  for (std::size_t i = bytes; i-- > 0;) u = (u << 8) | p[i];
  if (v_.SampleFormat == kSampleSigned && bytes < 8) {
    const std::uint64_t sign = std::uint64_t{1} << (bytes * 8 - 1);
    // Sign-extends a narrower field: flipping the sign bit and subtracting it. Example: 2 bytes of
    // 0xFFFF give 0x7FFF−0x8000 = −1.
    return static_cast<double>(static_cast<std::int64_t>(u ^ sign) - static_cast<std::int64_t>(sign));
  }
  // A full 8-byte value is reinterpreted directly as signed or unsigned.
  return v_.SampleFormat == kSampleSigned ? static_cast<double>(static_cast<std::int64_t>(u)) : static_cast<double>(u);
}

// Wide samples to 8 bits: floats from 0.0 … 1.0 to 0 … 255 (clamped,
// truncated), integers their top byte, signed ones offset by 128 so that the
// most negative value is black.
std::size_t RowWriter::Narrow(Row row) {
  const std::size_t bytes = SampleBytes(v_);
  const std::size_t count =
      std::min(static_cast<std::size_t>(row.Width) * static_cast<std::size_t>(v_.SamplesPerPixel), row.SampleBytes / bytes);
  // narrow_ only grows and is reused across rows.
  if (narrow_.size() < count) narrow_.resize(count);
  const std::uint8_t* p = row.S;
  if (v_.SampleFormat == kSampleFloat && bytes == 4) {
    // Single-precision floats, the common case, in one tight loop (the
    // product in double precision, as for every other float).
    std::uint8_t* out = narrow_.data();
    for (std::size_t i = 0; i < count; ++i, p += 4) {
      float f;
      std::memcpy(&f, p, 4);
      const double s = static_cast<double>(f) * 255.0;
      // Comparisons with NaN are false, so NaN falls to the 0 branch; 0.5 gives 127.5, truncated
      // to 127.
      out[i] = s > 0 ? (s < 255.0 ? static_cast<std::uint8_t>(s) : std::uint8_t{255}) : std::uint8_t{0};  // NaN is 0
    }
    return count;
  }
  for (std::size_t i = 0; i < count; ++i, p += bytes) {
    if (v_.SampleFormat == kSampleFloat) {
      const double f = SampleValue(p) * 255.0;
      narrow_[i] = f > 0 ? static_cast<std::uint8_t>(std::min(f, 255.0)) : std::uint8_t{0};  // NaN is 0
    } else if (v_.SampleFormat == kSampleSigned) {
      // Top byte with its sign bit flipped: −32768 (0x80 top byte) gives 0 and 32767 gives 255.
      narrow_[i] = static_cast<std::uint8_t>(p[bytes - 1] ^ 0x80);
    } else {
      // The top byte sits last because samples are little-endian after UnpackRow.
      narrow_[i] = p[bytes - 1];
    }
  }
  return count;
}

bool RowWriter::WriteGrayWide(Row row) {
  const int spp = v_.SamplesPerPixel;
  if (format_ == image::ie32f) {
    // The native buffer keeps the stored value.
    const std::size_t bytes = SampleBytes(v_);
    const std::size_t n = row.Pixels(bytes * static_cast<std::size_t>(spp));
    for (std::size_t x = 0; x < n; ++x) {
      // Only the first sample of each pixel is read; Supported limits this path to one sample.
      const auto f = static_cast<float>(SampleValue(row.S + x * bytes * static_cast<std::size_t>(spp)));
      std::memcpy(row.Dst + 4 * x, &f, 4);
    }
    return false;
  }
  const std::size_t count = Narrow(row);
  // The narrowed row has one byte per sample, so SampleBytes becomes the sample count and the
  // 8-bit writers size it correctly.
  const Row narrow{narrow_.data(), count, row.Width, row.Dst, row.Alpha};
  return spp == 1 ? WriteGray8(narrow) : WriteGrayAlpha8(narrow);
}

bool RowWriter::WriteRgbWide(Row row) {
  const std::size_t count = Narrow(row);
  const Row narrow{narrow_.data(), count, row.Width, row.Dst, row.Alpha};
  // Up to four samples reuse the 8-bit RGB writer, including its premultiplication handling; more
  // go through the extra-sample writer.
  return v_.SamplesPerPixel <= 4 ? WriteRgb8(narrow) : WriteRgbExtra8(narrow);
}

void RowWriter::WriteYCbCrUnits(const std::uint8_t* s, std::size_t sampleBytes, int width, int rows,
                                std::uint8_t* const* dst) {
  const int h = v_.YCbCrSubsampling[0], vs = v_.YCbCrSubsampling[1];
  // A unit is h×vs luma samples followed by one Cb and one Cr. Example: 2×2 gives 6 bytes, with
  // luma rows s[0],s[1] and s[2],s[3], then Cb s[4] and Cr s[5].
  const std::size_t unit = static_cast<std::size_t>(h * vs + 2);
  // Blocks needed to cover the width, rounded up, but no more than the bytes present.
  const std::size_t blocks = std::min(static_cast<std::size_t>((width + h - 1) / h), sampleBytes / unit);
  for (std::size_t bx = 0; bx < blocks; ++bx, s += unit) {
    const int cb = s[h * vs], cr = s[h * vs + 1];
    // rows caps the luma rows written where the image ends inside a unit.
    for (int j = 0; j < vs && j < rows; ++j)
      for (int i = 0; i < h; ++i) {
        const std::size_t x = bx * static_cast<std::size_t>(h) + static_cast<std::size_t>(i);
        // Pixels of a last partial block past the width are skipped; each destination pixel is 3
        // bytes of BGR.
        if (x < static_cast<std::size_t>(width)) ycbcr_->Convert(s[j * h + i], cb, cr, dst[j] + 3 * x);
      }
  }
}

void RowWriter::PutColor(std::uint8_t* dst, unsigned index) {
  // Indices beyond the colour map, including any index when it is empty, become black.
  if (index < v_.ColorMap.size()) {
    const image::TRGB& c = v_.ColorMap[index];
    dst[0] = c.b, dst[1] = c.g, dst[2] = c.r;
  } else {
    dst[0] = dst[1] = dst[2] = 0;
  }
}

std::uint8_t* RowWriter::Scratch(std::size_t bytes) {
  // Only grows and does not clear old contents; the pointer is valid until a later call needs more
  // room.
  if (scratch_.size() < bytes) scratch_.resize(bytes);
  return scratch_.data();
}

}  // namespace tintavo::formats::tiff_detail
