#pragma once

// The per-image decoding state of one TIFF read, filled from the image
// directory and read by the strip and tile decoding.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff_structure/tiff_directory.h"
#include "formats/tiff_structure/tiff_tags.h"
#include "image/mask.h"
#include "image/params.h"

namespace tintavo::formats::tiff_detail {

constexpr int kMaxExtraSamples = 10;
constexpr int kMaxJpegComponents = 7;

struct TTIFFVars {
  std::int64_t ImageWidth = 0;
  std::int64_t ImageLength = 0;
  int SamplesPerPixel = 1;
  int BitsPerSample = 1;
  std::int64_t RowsPerStrip = 0;
  std::int64_t TileWidth = -1;
  std::int64_t TileLength = -1;
  int Photometric = 2;
  int PlanarConfig = 1;
  int Orientation = 1;
  int Compression = 1;
  int Predictor = 1;
  int ResolutionUnit = 2;
  double XResolution = 0;
  double YResolution = 0;
  int T4Options = 0;
  int T6Options = 0;
  int FillOrder = 1;
  double XPosition = 0;
  double YPosition = 0;
  std::string Software;
  int InkSet = 1;
  int NumberOfInks = 4;
  int JpegProc = 0;
  std::int64_t JpegIfOffset = 0;
  std::int64_t JpegIfByteCount = 0;
  int JpegRestartInterval = 0;
  std::array<std::int64_t, kMaxJpegComponents> JpegLosslessPredictors{};
  std::array<std::int64_t, kMaxJpegComponents> JpegPointTransforms{};
  std::array<std::int64_t, kMaxJpegComponents> JpegQTables{};
  std::array<std::int64_t, kMaxJpegComponents> JpegDCTables{};
  std::array<std::int64_t, kMaxJpegComponents> JpegACTables{};
  std::vector<std::uint8_t> JpegTables;
  int ExtraSample = 0;
  std::array<int, kMaxExtraSamples> ExtraSamples{};
  int ExtraSamplesCount = 0;
  std::array<int, 2> YCbCrSubsampling{2, 2};
  // Luma weights of red, green and blue (YCbCr data).
  std::array<double, 3> YCbCrCoefficients{0.299, 0.587, 0.114};
  // Codes of reference black and white for Y, Cb and Cr.
  std::array<double, 6> ReferenceBlackWhite{0, 255, 128, 255, 128, 255};
  // 1 unsigned integer, 2 signed integer, 3 IEEE float.
  int SampleFormat = 1;
  std::array<int, 8> DotRange{};
  std::vector<std::int64_t> StripOffsets;
  std::vector<std::int64_t> StripByteCounts;
  std::vector<std::int64_t> TileOffsets;
  std::vector<std::int64_t> TileByteCounts;
  // Blue, green, red entries.
  std::vector<image::TRGB> ColorMap;

  bool LittleEndian = true;
  image::TIOParamsVals* Params = nullptr;
  image::TIEMask* Mask = nullptr;
  bool IgnoreAlpha = false;
  // Base of the file's offsets in the stream.
  std::int64_t Base = 0;
  io::TIEStream* Stream = nullptr;
  // Only this tile is decoded (−1: all).
  int TileIndex = -1;
};

}  // namespace tintavo::formats::tiff_detail
