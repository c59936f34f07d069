#pragma once

// Row writing: one decompressed row's samples, whatever their photometric
// interpretation and depth, as pixels of the image buffer (and alpha).

#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <vector>

#include "formats/tiff/tiff_vars.h"
#include "image/pixel_format.h"

namespace tintavo::formats::tiff_detail {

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
  YCbCr,        // P 6, S 3, 8 bits, subsampling 1, 2 or 4 each way (not JPEG)
  GrayWide,     // P 0/1, float, signed or 24 … 64-bit samples
  RgbWide,      // P 2, S ≥ 3, the same samples
  Gray12,       // P 0/1, S 1, 12 bits
  GrayAlpha16,  // P 0/1, S ≥ 2, 16 bits
  LogL,         // P 32844, S 1, SGI log coding (16-bit log luminance)
  LogLuv,       // P 32845, S 3, SGI log coding (32-bit LogLuv pixels)
};

Layout ChooseLayout(const TTIFFVars& vars);

// Samples the 8- and 16-bit layouts cannot take as they are: floats,
// signed integers, and integers wider than 16 bits. They are brought to
// 8 bits (or, for a native gray buffer, to floats) before writing.
bool HasWideSamples(const TTIFFVars& vars);

// Bytes of one sample as the decompressed row holds it (1 for depths below
// 8, 2 for 12-bit samples once unpacked).
std::size_t SampleBytes(const TTIFFVars& vars);

// Why no layout takes these samples ("12-bit samples", "YCbCr
// subsampling 3×1", "photometric 9"), or empty when one does.
std::string UnsupportedSamples(const TTIFFVars& vars);

// YCbCr to RGB as the file's coefficients and reference black and white
// say, in 16-bit fixed point with tables built once per picture.
class TYCbCrConverter {
 public:
  explicit TYCbCrConverter(const TTIFFVars& vars);
  // Writes blue, green, red.
  void Convert(int y, int cb, int cr, std::uint8_t* bgr) const;

 private:
  std::array<int, 256> crR_{}, cbB_{}, crG_{}, cbG_{}, y_{};
};

// Steps after decompression: one byte per sample for depths below 8 (1-bit
// rows stay packed), 16-bit samples in host (little-endian) order.
// `samplesPerPixel` is 1 for one plane of a planar image. Whole-byte rows
// are used in place (the row belongs to the chunk's decoding state);
// narrower samples are spread into `unpacked`.
std::span<std::uint8_t> UnpackRow(const TTIFFVars& vars, Layout layout, std::uint8_t* row, std::size_t rowLength,
                                  int width, int samplesPerPixel, std::vector<std::uint8_t>& unpacked);

// Writes one row of samples as `width` pixels of the buffer's format into
// `dst`, and alpha into `alpha` when it is not null.
class RowWriter {
 public:
  RowWriter(const TTIFFVars& vars, Layout layout, image::TIEPixelKind format);

  // False when the layout has no path for this buffer format.
  bool Supported() const;

  // Returns true when alpha was written.
  bool Write(const std::uint8_t* s, std::size_t sampleBytes, int width, std::uint8_t* dst, std::uint8_t* alpha);

  // YCbCr: one unit row (blocks of h × v luma samples and their Cb, Cr)
  // into up to v buffer rows `dst[0 … rows)`.
  void WriteYCbCrUnits(const std::uint8_t* s, std::size_t sampleBytes, int width, int rows, std::uint8_t* const* dst);

 private:
  // One row on its way: its samples, and the pixels and alpha it fills.
  struct Row {
    const std::uint8_t* S;
    std::size_t SampleBytes;
    int Width;
    std::uint8_t* Dst;
    std::uint8_t* Alpha;
    // Pixels the row gets: its width, or fewer when the samples run out.
    std::size_t Pixels(std::size_t bytesPerPixel) const;
  };

  // One writer per layout; each returns true when it wrote alpha.
  bool WriteRgb8(Row row);
  bool WriteRgbExtra8(Row row);
  bool WriteRgb16(Row row);
  bool WriteRgb555(Row row);
  bool WritePalette1(Row row);
  bool WritePaletteIndex(Row row);
  bool WritePaletteAlpha(Row row);
  bool WriteGray8(Row row);
  bool WriteGrayAlpha8(Row row);
  bool WriteGray16(Row row);
  bool WriteBilevel(Row row);
  bool WriteCmyk8(Row row);  // with or without extra samples
  bool WriteCmyk16(Row row);
  bool WriteLab8(Row row);
  bool WriteGrayWide(Row row);
  bool WriteRgbWide(Row row);
  bool WriteGrayAlpha16(Row row);
  bool WriteLogL(Row row);
  bool WriteLogLuv(Row row);

  // The stored value of the wide sample at `p` (host order).
  double SampleValue(const std::uint8_t* p) const;
  // The row's wide samples as bytes in narrow_; returns how many.
  std::size_t Narrow(Row row);

  void PutColor(std::uint8_t* dst, unsigned index);
  std::uint8_t* Scratch(std::size_t bytes);

  const TTIFFVars& v_;
  Layout layout_;
  image::TIEPixelKind format_;
  bool twelveBit_ = false;
  bool invertBilevel_ = false;
  bool extraAlpha_ = false;
  bool associated_ = false;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> narrow_;
  std::unique_ptr<TYCbCrConverter> ycbcr_;
};

}  // namespace tintavo::formats::tiff_detail
