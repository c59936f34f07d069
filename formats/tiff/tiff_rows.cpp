#include "formats/tiff/tiff_rows.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "formats/tiff/tiff_codes.h"
#include "image/convert.h"

namespace tintavo::formats::tiff_detail {
namespace {

using image::TIEPixelKind;

// Software that stores 12-bit values in 16-bit gray samples.
constexpr std::string_view kTwelveBitSoftware = "Look@Molli v1.1";

std::uint16_t Word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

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

RowWriter::RowWriter(const TTIFFVars& v, Layout layout, TIEPixelKind format)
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

bool RowWriter::Supported() const {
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

bool RowWriter::Write(const std::uint8_t* s, std::size_t sampleBytes, int width, std::uint8_t* dst,
                      std::uint8_t* alpha) {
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
    case Layout::Gray16: return WriteGray16(row);
    case Layout::Bilevel: return WriteBilevel(row);
    case Layout::Cmyk8:
    case Layout::CmykExtra8: return WriteCmyk8(row);
    case Layout::Cmyk16: return WriteCmyk16(row);
    case Layout::Lab8: return WriteLab8(row);
    case Layout::YCbCr422: return WriteYCbCr422(row);
    case Layout::None: return false;
  }
  return false;
}

std::size_t RowWriter::Row::Pixels(std::size_t bytesPerPixel) const {
  return std::min<std::size_t>(static_cast<std::size_t>(Width), SampleBytes / bytesPerPixel);
}

bool RowWriter::WriteRgb8(Row row) {
  const int spp = v_.SamplesPerPixel;
  const std::size_t n = row.Pixels(static_cast<std::size_t>(spp));
  const std::uint8_t* s = row.S;
  std::uint8_t* dst = row.Dst;
  if (spp == 3) {
    image::RgbToBgr(s, dst, static_cast<int>(n));
    return false;
  }
  bool wroteAlpha = false;
  for (std::size_t x = 0; x < n; ++x, s += spp, dst += 3) {
    dst[0] = s[2], dst[1] = s[1], dst[2] = s[0];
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
    for (int e = 0; e < spp - 3; ++e) {
      const int kind = v_.ExtraSamples[static_cast<std::size_t>(e)];
      const std::uint8_t a = s[3 + e];
      if (!useAlpha) continue;
      if (kind == kExtraAssociatedAlpha) {
        row.Alpha[x] = a, wroteAlpha = true;
        // Colours were multiplied by alpha: divide, truncating.
        const double f = std::max(a / 255.0, 1.0 / 255.0);
        r = static_cast<std::uint8_t>(std::min(255.0, r / f));
        g = static_cast<std::uint8_t>(std::min(255.0, g / f));
        b = static_cast<std::uint8_t>(std::min(255.0, b / f));
      } else if (kind == kExtraUnassociatedAlpha) {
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
  if (format_ == image::ieRGB48) {
    for (std::size_t x = 0; x < n; ++x, s += 2 * spp, dst += 6) std::memcpy(dst, s, 6);
  } else if (spp == 3) {
    image::ConvertRow(image::kConvertRGB48LE, s, dst, static_cast<int>(n), v_.Params);
  } else {
    for (std::size_t x = 0; x < n; ++x, s += 2 * spp, dst += 3) dst[0] = s[5], dst[1] = s[3], dst[2] = s[1];
  }
  return false;
}

bool RowWriter::WriteRgb555(Row row) {
  const std::size_t n = row.Pixels(2);
  const std::uint8_t* s = row.S;
  std::uint8_t* dst = row.Dst;
  for (std::size_t x = 0; x < n; ++x, s += 2, dst += 3) {
    const unsigned w = Word(s);
    dst[2] = static_cast<std::uint8_t>(((w >> 10) & 31) * 8);
    dst[1] = static_cast<std::uint8_t>(((w >> 5) & 31) * 8);
    dst[0] = static_cast<std::uint8_t>((w & 31) * 8);
  }
  return false;
}

bool RowWriter::WritePalette1(Row row) {
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(row.Width), row.SampleBytes * 8);
  std::uint8_t* dst = row.Dst;
  for (std::size_t x = 0; x < n; ++x, dst += 3) {
    const int bit = (row.S[x >> 3] >> (7 - (x & 7))) & 1;
    PutColor(dst, bit);
  }
  return false;
}

bool RowWriter::WritePaletteIndex(Row row) {
  const std::size_t n = row.Pixels(1);
  std::uint8_t* dst = row.Dst;
  if (format_ == image::ie8p) {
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
    if (row.Alpha != nullptr) row.Alpha[x] = s[1], wroteAlpha = true;
  }
  return wroteAlpha;
}

bool RowWriter::WriteGray16(Row row) {
  const std::size_t n = row.Pixels(2);
  const bool invert = v_.Photometric == kPhotometricWhiteIsZero;
  const int shift = twelveBit_ ? 4 : 8;
  const std::uint8_t* s = row.S;
  std::uint8_t* dst = row.Dst;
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
  return false;
}

bool RowWriter::WriteBilevel(Row row) {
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
  const bool useAlpha = layout_ == Layout::CmykExtra8 && row.Alpha != nullptr && v_.ExtraSamplesCount > 0 &&
                        v_.ExtraSamples[0] == kExtraUnassociatedAlpha;
  const std::uint8_t* s = row.S;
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
  image::ConvertRow(image::kConvertCIELab, row.S, row.Dst, static_cast<int>(row.Pixels(3)), v_.Params);
  return false;
}

bool RowWriter::WriteYCbCr422(Row row) {
  // Units of Y0 Y1 Cb Cr cover two pixels; an odd width drops the last
  // unit's second pixel.
  const std::size_t width = static_cast<std::size_t>(row.Width);
  const std::size_t units = std::min<std::size_t>((width + 1) / 2, row.SampleBytes / 4);
  std::uint8_t* ycc = Scratch(units * 6);
  const std::uint8_t* s = row.S;
  std::size_t n = 0;
  for (std::size_t u = 0; u < units; ++u, s += 4) {
    ycc[3 * n] = s[0], ycc[3 * n + 1] = s[2], ycc[3 * n + 2] = s[3], ++n;
    if (n < width) ycc[3 * n] = s[1], ycc[3 * n + 1] = s[2], ycc[3 * n + 2] = s[3], ++n;
  }
  image::ConvertRow(image::kConvertYCbCr, ycc, row.Dst, static_cast<int>(n), v_.Params);
  return false;
}

void RowWriter::PutColor(std::uint8_t* dst, unsigned index) {
  if (index < v_.ColorMap.size()) {
    const image::TRGB& c = v_.ColorMap[index];
    dst[0] = c.b, dst[1] = c.g, dst[2] = c.r;
  } else {
    dst[0] = dst[1] = dst[2] = 0;
  }
}

std::uint8_t* RowWriter::Scratch(std::size_t bytes) {
  if (scratch_.size() < bytes) scratch_.resize(bytes);
  return scratch_.data();
}

}  // namespace tintavo::formats::tiff_detail
