#pragma once

// The per-image decoding state of one TIFF read, filled from the image
// directory and read by the strip and tile decoding.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff/tiff_directory.h"
#include "image/mask.h"
#include "image/params.h"

namespace tintavo::formats::tiff_detail {

// Tags of the image directory.
enum : std::uint16_t {
  kTagSubfileType = 254,
  kTagImageWidth = 256,
  kTagImageLength = 257,
  kTagBitsPerSample = 258,
  kTagCompression = 259,
  kTagPhotometric = 262,
  kTagFillOrder = 266,
  kTagDocumentName = 269,
  kTagImageDescription = 270,
  kTagMake = 271,
  kTagModel = 272,
  kTagStripOffsets = 273,
  kTagOrientation = 274,
  kTagSamplesPerPixel = 277,
  kTagRowsPerStrip = 278,
  kTagStripByteCounts = 279,
  kTagXResolution = 282,
  kTagYResolution = 283,
  kTagPlanarConfig = 284,
  kTagPageName = 285,
  kTagXPosition = 286,
  kTagYPosition = 287,
  kTagT4Options = 292,
  kTagT6Options = 293,
  kTagResolutionUnit = 296,
  kTagPageNumber = 297,
  kTagTransferFunction = 301,
  kTagSoftware = 305,
  kTagDateTime = 306,
  kTagArtist = 315,
  kTagPredictor = 317,
  kTagWhitePoint = 318,
  kTagPrimaryChromaticities = 319,
  kTagColorMap = 320,
  kTagTileWidth = 322,
  kTagTileLength = 323,
  kTagTileOffsets = 324,
  kTagTileByteCounts = 325,
  kTagSubIFDs = 330,
  kTagInkSet = 332,
  kTagNumberOfInks = 334,
  kTagDotRange = 336,
  kTagExtraSamples = 338,
  kTagJpegTables = 347,
  kTagJpegProc = 512,
  kTagJpegIfOffset = 513,
  kTagJpegIfByteCount = 514,
  kTagJpegRestartInterval = 515,
  kTagJpegLosslessPredictors = 517,
  kTagJpegPointTransforms = 518,
  kTagJpegQTables = 519,
  kTagJpegDCTables = 520,
  kTagJpegACTables = 521,
  kTagYCbCrCoefficients = 529,
  kTagYCbCrSubsampling = 530,
  kTagYCbCrPositioning = 531,
  kTagReferenceBlackWhite = 532,
  kTagXmp = 700,
  kTagRating = 18246,
  kTagImagingAnnotation = 32932,
  kTagCopyright = 33432,
  kTagIptc = 33723,
  kTagExifIfd = 34665,
  kTagIccProfile = 34675,
  kTagGpsIfd = 34853,
  kTagTiffEpStandardId = 37398,
  kTagXPTitle = 40091,
  kTagXPComment = 40092,
  kTagXPAuthor = 40093,
  kTagXPKeywords = 40094,
  kTagXPSubject = 40095,
  kTagDngVersion = 50706,
};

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
