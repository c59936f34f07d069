/*
 * Reads TIFF pages from a stream. TIFFReadStream parses the header and walks the directory chain
 * to the requested page, or to one of that page's sub-directories. ReadVars and ReadColorMap turn
 * the page's tags into a TTIFFVars decoding state, and FillRecord copies that state into the
 * parameter record. DecodeImage then checks limits and file size, allocates the bitmap and mask,
 * and hands off to old-JPEG, tile or strip decoding. The order matters: ReadVars must run before
 * ReadColorMap, which needs BitsPerSample, and FillRecord before DecodeImage. The probes run
 * inside Probing, which restores the stream position even when parsing throws.
 */
#include "formats/tiff/tiff.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "formats/metadata/embedded_tiff.h"
#include "formats/metadata/exif.h"
#include "formats/metadata/orientation.h"
#include "formats/tiff/tiff_codecs.h"
#include "formats/tiff/tiff_decode.h"
#include "formats/tiff/tiff_rows.h"
#include "formats/tiff/tiff_vars.h"
#include "formats/tiff_structure/tiff_directory.h"
#include "image/limits.h"
#include "image/settings.h"

namespace tintavo::formats {
namespace {

using image::TIEBitmap;
using image::TIEFailureKind;
using image::TIEMask;
using image::TIEPixelKind;
using image::TIOParamsVals;
using io::TIEProgressRec;
using io::TIEStream;
using tiff_detail::TIFFDirectory;
using tiff_detail::TTIFFVars;
namespace tags = tiff_detail;

// Read-ahead size of the buffered stream that IsTIFFStream parses the header and first directory
// through.
constexpr int kProbeReadAhead = 1024;
// A thumbnail-mode read fails when either side is above this. It is checked before old-JPEG
// decoding on the tag sizes and again after it on the decoded bitmap.
constexpr int kThumbnailMaxSide = 400;
// FillRecord multiplies per-centimetre values by this. For example, 100 pixels per centimetre
// becomes 254 dpi.
constexpr double kCentimetresPerInch = 2.54;
constexpr int kResolutionUnitCentimetre = 3;
// IsCameraRawTIFF treats a single SHORT Photometric holding either of these two values as camera
// raw data.
constexpr int kPhotometricCfa = 32803;
constexpr int kPhotometricLinearRaw = 34892;
// A TIFF/EP file with SubIFDs counts as raw only when its first image is under this many pixels on
// both sides.
constexpr int kSmallRawPreview = 200;
// Only the first entry of this tag is read, so every sample is taken to share one format.
constexpr std::uint16_t kTagSampleFormat = 339;

// Saturates rather than wraps. For example, a tag value of 3,000,000,000 becomes 2,147,483,647,
// not a negative int.
int ToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Most decoded bytes one coded byte can give, by compression.
std::int64_t BestBytesPerByte(int compression) {
  // The result is the ratio FileCanHold passes to image::FileCanBack for codings without a case of
  // their own. A larger ratio lets a smaller file pass.
  switch (compression) {
    case 32773:  // PackBits: 128 bytes from 2
      return 64;
    case 5:  // LZW: strings of up to 4096 bytes from 12-bit codes
      return 2800;
    default:  // Deflate and anything else
      return 1032;
  }
}

// JPEG data: no real stream holds more pixels per byte than this.
constexpr std::int64_t kJpegPixelsPerByte = 4096;

// Can `fileBytes` hold a picture of width × height of these samples? The
// decoded bytes count, not the pixels: many samples per pixel cost as much
// as many pixels.
bool FileCanHold(const TTIFFVars& v, std::int64_t width, std::int64_t height, std::int64_t fileBytes) {
  const std::int64_t pixels = image::BytesOf(width, height);
  // Clamped to at least 1, so a zero depth or zero sample count still costs a bit per pixel.
  const std::int64_t bitsPerPixel = std::max<std::int64_t>(1, std::int64_t{v.BitsPerSample} * v.SamplesPerPixel);
  // The added byte rounds partial bytes up, and adds one when there are none. For example, width
  // 10 with 24 bits per pixel gives 240 / 8 + 1 = 31 bytes.
  const std::int64_t rowBytes = image::BytesOf(width, bitsPerPixel) / 8 + 1;
  const std::int64_t decodedBytes = image::BytesOf(height, rowBytes);
  // The case labels are TIFF compression values: 1 is uncompressed and is measured row by row,
  // while 2 to 4 are the fax codings, measured in total bits.
  switch (v.Compression) {
    case 1:
      return image::PlainFileCanBack(rowBytes, height, fileBytes);
    case 2:
    case 3:
    case 4:
      // Fax rows of one colour cost a bit each.
      return image::SparseFileCanBack(image::BytesOf(pixels, bitsPerPixel), fileBytes);
    // JPEG data has to pass two bounds: pixels at 4096 per byte, and decoded bytes at four times
    // that ratio.
    case 6:
    case 7:
      return image::FileCanBack(pixels, fileBytes, kJpegPixelsPerByte) &&
             image::FileCanBack(decodedBytes, fileBytes, kJpegPixelsPerByte * 4);
    default:
      return image::FileCanBack(decodedBytes, fileBytes, BestBytesPerByte(v.Compression));
  }
}

// Tags of the image directory → decoding state (before the colour map).
bool ReadVars(const TIFFDirectory& d, TTIFFVars& v, const TIOParamsVals* params, const TIEProgressRec& progress) {
  // A missing tile tag reads as -1. DecodeImage treats the page as tiled when either tile size is
  // positive.
  v.TileWidth = d.GetInt(tags::kTagTileWidth, -1);
  v.TileLength = d.GetInt(tags::kTagTileLength, -1);
  // A requested single tile (TileIndex 0 or more) makes the picture that tile's size, not the
  // page's.
  if (v.TileIndex < 0) {
    v.ImageWidth = d.GetInt(tags::kTagImageWidth, 0);
    v.ImageLength = d.GetInt(tags::kTagImageLength, 0);
  } else {
    v.ImageWidth = v.TileWidth;
    v.ImageLength = v.TileLength;
  }
  v.SamplesPerPixel = ToInt(d.GetInt(tags::kTagSamplesPerPixel, 1));
  if (const tags::TIFFEntry* e = d.Find(tags::kTagBitsPerSample)) {
    // A per-sample array must hold one depth throughout. For example, {8, 8, 16} fails as
    // Unsupported, while an empty array gives depth 1.
    if (e->Count <= 1) {
      v.BitsPerSample = ToInt(d.GetInt(tags::kTagBitsPerSample, 1));
    } else {
      const std::vector<std::int64_t> bits = d.GetArray(tags::kTagBitsPerSample);
      v.BitsPerSample = bits.empty() ? 1 : ToInt(bits[0]);
      for (std::int64_t b : bits)
        if (b != bits[0]) {
          progress.Fail(TIEFailureKind::Unsupported, "samples of different depths");
          return false;
        }
    }
  }
  v.RowsPerStrip = d.GetInt(tags::kTagRowsPerStrip, v.ImageLength);
  // Zero, negative or oversized values make the whole image one strip. For example, RowsPerStrip
  // 4,294,967,295 on a 600-row page becomes 600.
  if (v.RowsPerStrip <= 0 || v.RowsPerStrip > v.ImageLength) v.RowsPerStrip = v.ImageLength;
  v.Photometric = ToInt(d.GetInt(tags::kTagPhotometric, 2));
  v.PlanarConfig = ToInt(d.GetInt(tags::kTagPlanarConfig, 1));
  v.Orientation = ToInt(d.GetInt(tags::kTagOrientation, 1));
  v.Compression = ToInt(d.GetInt(tags::kTagCompression, 1));
  v.Predictor = ToInt(d.GetInt(tags::kTagPredictor, 1));
  v.ResolutionUnit = ToInt(d.GetInt(tags::kTagResolutionUnit, 2));
  v.XResolution = d.GetRational(tags::kTagXResolution, image::GlobalSettings().DefaultDpiX);
  v.YResolution = d.GetRational(tags::kTagYResolution, image::GlobalSettings().DefaultDpiY);
  v.T4Options = ToInt(d.GetInt(tags::kTagT4Options, 0));
  v.T6Options = ToInt(d.GetInt(tags::kTagT6Options, 0));
  v.FillOrder = ToInt(d.GetInt(tags::kTagFillOrder, 1));
  // A value other than 1 or 2 is read as 1, so DecompressRow only ever sees these two fill orders.
  if (v.FillOrder != 1 && v.FillOrder != 2) v.FillOrder = 1;
  v.XPosition = d.GetRational(tags::kTagXPosition, 0);
  v.YPosition = d.GetRational(tags::kTagYPosition, 0);
  v.Software = d.GetText(tags::kTagSoftware, true);
  v.InkSet = ToInt(d.GetInt(tags::kTagInkSet, 1));
  v.NumberOfInks = ToInt(d.GetInt(tags::kTagNumberOfInks, 4));
  v.JpegProc = ToInt(d.GetInt(tags::kTagJpegProc, 0));
  v.JpegIfOffset = d.GetInt(tags::kTagJpegIfOffset, 0);
  v.JpegIfByteCount = d.GetInt(tags::kTagJpegIfByteCount, 0);
  v.JpegRestartInterval = ToInt(d.GetInt(tags::kTagJpegRestartInterval, 0));
  // Bounds the loop by kMaxJpegComponents so the per-component arrays are not overrun. A negative
  // sample count gives no iterations.
  const int jpegComponents = std::clamp(v.SamplesPerPixel, 0, tags::kMaxJpegComponents);
  for (int i = 0; i < jpegComponents; ++i) {
    const auto u = static_cast<std::size_t>(i);
    v.JpegLosslessPredictors[u] = d.GetIntAt(tags::kTagJpegLosslessPredictors, u, 0);
    v.JpegPointTransforms[u] = d.GetIntAt(tags::kTagJpegPointTransforms, u, 0);
    v.JpegQTables[u] = d.GetIntAt(tags::kTagJpegQTables, u, 0);
    v.JpegDCTables[u] = d.GetIntAt(tags::kTagJpegDCTables, u, 0);
    v.JpegACTables[u] = d.GetIntAt(tags::kTagJpegACTables, u, 0);
  }
  v.JpegTables = d.GetBlob(tags::kTagJpegTables);
  v.ExtraSample = ToInt(d.GetInt(tags::kTagExtraSamples, 0));
  // ExtraSample keeps the single value GetInt returns. The array takes at most kMaxExtraSamples
  // entries, however many the tag lists.
  if (const tags::TIFFEntry* e = d.Find(tags::kTagExtraSamples)) {
    v.ExtraSamplesCount = static_cast<int>(std::min<std::uint64_t>(e->Count, tags::kMaxExtraSamples));
    for (int i = 0; i < v.ExtraSamplesCount; ++i)
      v.ExtraSamples[static_cast<std::size_t>(i)] =
          ToInt(d.GetIntAt(tags::kTagExtraSamples, static_cast<std::uint64_t>(i), 0));
  }
  for (int i = 0; i < 2; ++i) {
    // Each axis defaults to 2, and a stored 0 is also read as 2.
    const int s = ToInt(d.GetIntAt(tags::kTagYCbCrSubsampling, static_cast<std::uint64_t>(i), 2));
    v.YCbCrSubsampling[static_cast<std::size_t>(i)] = s == 0 ? 2 : s;
  }
  v.SampleFormat = ToInt(d.GetIntAt(kTagSampleFormat, 0, 1));
  // Coefficients outside the open range 0 to 1 leave the value already held in v untouched.
  if (d.Has(tags::kTagYCbCrCoefficients))
    for (int i = 0; i < 3; ++i) {
      const double c = d.GetRationalAt(tags::kTagYCbCrCoefficients, static_cast<std::uint64_t>(i), 0);
      if (c > 0 && c < 1) v.YCbCrCoefficients[static_cast<std::size_t>(i)] = c;
    }
  // An entry the tag lacks keeps the value already in v, because that value is passed as the
  // default.
  if (d.Has(tags::kTagReferenceBlackWhite))
    for (int i = 0; i < 6; ++i)
      v.ReferenceBlackWhite[static_cast<std::size_t>(i)] = d.GetRationalAt(
          tags::kTagReferenceBlackWhite, static_cast<std::uint64_t>(i), v.ReferenceBlackWhite[static_cast<std::size_t>(i)]);
  for (int i = 0; i < 8; ++i)
    v.DotRange[static_cast<std::size_t>(i)] = ToInt(d.GetIntAt(tags::kTagDotRange, static_cast<std::uint64_t>(i), 0));
  // Both strip and tile arrays are kept. DecodeImage decides which one drives decoding and may
  // copy strips into tiles.
  v.StripOffsets = d.GetArray(tags::kTagStripOffsets);
  v.StripByteCounts = d.GetArray(tags::kTagStripByteCounts);
  v.TileOffsets = d.GetArray(tags::kTagTileOffsets);
  v.TileByteCounts = d.GetArray(tags::kTagTileByteCounts);
  (void)params;
  return true;
}

// 2^BitsPerSample entries of red, green, blue values in three runs; 8-bit
// values when none exceeds 255, else 16-bit ones.
void ReadColorMap(const TIFFDirectory& d, TTIFFVars& v) {
  // Depth outside 1 to 16 is ignored. For 8 bits, n = 256 and the tag is read as 768 values: reds
  // at 0 to 255, greens at 256 to 511, blues at 512 to 767.
  if (!d.Has(tags::kTagColorMap) || v.BitsPerSample < 1 || v.BitsPerSample > 16) return;
  const std::size_t n = std::size_t{1} << v.BitsPerSample;
  const std::vector<std::int64_t> values = d.GetArray(tags::kTagColorMap);
  if (values.empty()) return;
  // Values the tag lacks read as 0, so a short map yields black entries rather than an
  // out-of-range read.
  const auto at = [&](std::size_t i) { return i < values.size() ? values[i] : 0; };
  std::int64_t maximum = 0;
  for (std::int64_t value : values) maximum = std::max(maximum, value);
  // One wide value switches the whole map to 16-bit and keeps the high bytes. For example, 65535
  // becomes 255 and 32768 becomes 128.
  const int shift = maximum < 256 ? 0 : 8;
  v.ColorMap.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    v.ColorMap[i].r = static_cast<std::uint8_t>(at(i) >> shift);
    v.ColorMap[i].g = static_cast<std::uint8_t>(at(n + i) >> shift);
    v.ColorMap[i].b = static_cast<std::uint8_t>(at(2 * n + i) >> shift);
  }
}

// Maps the TIFF compression value to the record's own index, with unknown values mapped to 11. For
// compression 3, bit 0 of T4Options picks the code: T4Options 5 gives 3, and T4Options 4 gives 2.
int CompressionCode(const TTIFFVars& v) {
  switch (v.Compression) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 3:
      return (v.T4Options & 1) ? 3 : 2;
    case 4:
      return 4;
    case 5:
      return 5;
    case 6:
      return 6;
    case 7:
      return 7;
    case 32773:
      return 8;
    case 32946:
      return 9;
    case 8:
      return 10;
    default:
      return 11;
  }
}

void FillRecord(const TIFFDirectory& d, const TTIFFVars& v, TIOParamsVals& p, int count) {
  p.BitsPerSample = v.BitsPerSample;
  p.SamplesPerPixel = v.SamplesPerPixel;
  p.Width = ToInt(v.ImageWidth);
  p.Height = ToInt(v.ImageLength);
  p.SourceWidth = p.Width;
  p.SourceHeight = p.Height;
  // Positions and resolution share one factor, so a centimetre-based file reports both per inch.
  const double f = v.ResolutionUnit == kResolutionUnitCentimetre ? kCentimetresPerInch : 1.0;
  p.SetDpiXFloat(v.XResolution * f);
  p.SetDpiYFloat(v.YResolution * f);
  // Clamping to ±2e9 before the cast keeps a huge rational within what int64 and then int can
  // hold.
  p.TiffXPos = ToInt(static_cast<std::int64_t>(std::clamp(v.XPosition * f, -2e9, 2e9)));
  p.TiffYPos = ToInt(static_cast<std::int64_t>(std::clamp(v.YPosition * f, -2e9, 2e9)));
  p.TiffCompression = CompressionCode(v);
  // Values 0 to 6 pass unchanged and 8 becomes 7. Any other value leaves TiffPhotometric as the
  // record already had it.
  if (v.Photometric >= 0 && v.Photometric <= 6)
    p.TiffPhotometric = v.Photometric;
  else if (v.Photometric == 8)
    p.TiffPhotometric = 7;
  p.TiffPlanarConfig = v.PlanarConfig;
  p.TiffDocumentName = d.GetText(tags::kTagDocumentName, true);
  p.TiffImageDescription = d.GetText(tags::kTagImageDescription, true);
  p.TiffPageName = d.GetText(tags::kTagPageName, true);
  // PageNumber holds the page at index 0 and the total at index 1. A missing entry reads as 0.
  p.TiffPageNumber = ToInt(d.GetIntAt(tags::kTagPageNumber, 0, 0));
  p.TiffPageCount = ToInt(d.GetIntAt(tags::kTagPageNumber, 1, 0));
  p.SetOrientation(v.Orientation);
  p.TiffFillOrder = v.FillOrder;
  p.TiffByteOrder = v.LittleEndian;
  // A page without a map frees the record's map, so no map from an earlier read stays attached.
  if (!v.ColorMap.empty())
    p.SetColorMap(v.ColorMap.data(), static_cast<int>(v.ColorMap.size()));
  else
    p.FreeColorMap();
  p.SetImageCount(count);
}

// True when the samples suggest alpha. For example, two samples of 8 bits (grey plus alpha) or
// four samples with Photometric 2 (RGB plus one) both ask for a mask.
bool NeedsMask(const TTIFFVars& v) {
  const int s = v.SamplesPerPixel;
  return (s == 4 && v.ExtraSample == 2) || (s >= 4 && v.ExtraSamplesCount >= 1) ||
         (s == 2 && v.BitsPerSample >= 8) || (s >= 2 && v.ExtraSamplesCount >= 1 && v.ExtraSample == 1) ||
         (s == 4 && v.Photometric == 2);
}

// The rules are tested in order. A one-bit, one-sample non-palette picture is always ie1g. Without
// a native format, everything else is ie24RGB. For example, 16-bit three-sample RGB gives ieRGB48
// natively and ie24RGB otherwise.
TIEPixelKind ChoosePixelFormat(const TTIFFVars& v, bool native) {
  const int b = v.BitsPerSample, s = v.SamplesPerPixel, p = v.Photometric;
  if (b == 1 && s == 1 && p != 3) return image::ie1g;
  if (!native) return image::ie24RGB;
  const bool gray = p == 0 || p == 1;
  // Floats, signed and wide integers keep their stored value in a float
  // buffer; 12-bit gray its value in 16-bit words.
  if (tags::HasWideSamples(v)) return gray && s == 1 ? image::ie32f : image::ie24RGB;
  if ((b == 12 && s == 1 && gray) || (b == 16 && s >= 2 && gray)) return image::ie16gray;
  if (b == 8 && s == 1 && p == 3) return image::ie8p;
  if (b == 8 && s == 1 && (p == 0 || p == 1)) return image::ie8g;
  if (b == 16 && s == 1 && (p == 0 || p == 1)) return image::ie16gray;
  if (b == 8 && s > 3 && p == 5) return image::ieCMYK;
  if (b == 16 && s == 4 && p == 5) return image::ieCMYK;
  if (b == 16 && s == 3 && p == 2) return image::ieRGB48;
  return image::ie24RGB;
}

// The mask gets the same orientation so that it stays aligned with the pixels.
void OrientResult(TIEBitmap& bitmap, std::unique_ptr<TIEMask>& mask, TIOParamsVals& params, int orientation) {
  ApplyOrientation(bitmap, orientation);
  if (mask) ApplyOrientation(*mask, orientation);
  // The record describes the buffer handed back; TiffOrientation keeps the file's value.
  params.Width = bitmap.Width();
  params.Height = bitmap.Height();
}

// Step 11: what to allocate and which decoding path runs.
void DecodeImage(const TIFFDirectory& d, TTIFFVars& v, TIEBitmap& bitmap, TIOParamsVals& params,
                 TIEProgressRec& progress, bool preview, std::unique_ptr<TIEMask>& mask,
                 const TTiffReadOptions& options) {
  const std::int64_t width = v.ImageWidth, height = v.ImageLength;
  // Thumbnail mode lets a zero size through to the old-JPEG branch. Every other path still fails
  // at the second size check below.
  if (!(width > 0 && height > 0) && !options.ThumbnailMode) {
    progress.Fail(TIEFailureKind::InvalidData, "no width or height");
    return;
  }
  // Refused before ToInt would silently clamp the sides.
  if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max()) {
    progress.Fail(image::TIELimitBreach::BufferSide);
    return;
  }
  // Checked before the preview return, so a preview also reports the missing decoder.
  if (v.Compression == 5 && !tags::HaveLzwDecoder(&params)) {
    progress.Fail(TIEFailureKind::MissingCodec, "no LZW decoder");
    return;
  }
  // A preview stops here, with the record filled and nothing allocated.
  if (preview) return;

  // Measured from Base, so embedded TIFF data is bounded by the bytes after its own start.
  const std::int64_t fileBytes = v.Stream->Size() - v.Base;
  bool ignoreAlpha = options.IgnoreAlpha;
  // A mask passed in by the caller is used even when NeedsMask is false. One is only created when
  // alpha is expected.
  if (!ignoreAlpha && NeedsMask(v) && !mask) mask = std::make_unique<TIEMask>();
  if (mask && width > 0 && height > 0) {
    // The mask takes one byte per pixel, which is why width times height is the byte count given
    // to the limits.
    if (!params.Limits.Allows(width, height, image::BytesOf(height, width)) ||
        !FileCanHold(v, width, height, fileBytes) || !mask->Allocate(ToInt(width), ToInt(height), 8)) {
      progress.Fail(TIEFailureKind::OverLimit, "no room for the alpha mask");
      return;
    }
    mask->Fill(255);
    mask->AllOpaque = true;
  }
  if (!mask) ignoreAlpha = true;
  // v.Mask only borrows the pointer and `mask` keeps ownership, so `mask` must outlive the
  // decoding below.
  v.IgnoreAlpha = ignoreAlpha;
  v.Mask = mask.get();

  if (options.ThumbnailMode && (width > kThumbnailMaxSide || height > kThumbnailMaxSide)) {
    progress.Fail(TIEFailureKind::OverLimit, "thumbnail larger than 400 pixels");
    return;
  }
  // The old-JPEG path takes compression 6, or a JPEGInterchangeFormat offset under any compression
  // but LZW, when JpegProc is below 2. For example, compression 7 with offset 1234 and JpegProc 0
  // comes here. Its size is checked after decoding because the decoder sizes the bitmap.
  if ((v.Compression == 6 || (v.JpegIfOffset != 0 && v.Compression != 5)) && v.JpegProc < 2) {
    tags::DecodeOldJpeg(d, v, bitmap, progress);
    if (options.ThumbnailMode && (bitmap.Width() > kThumbnailMaxSide || bitmap.Height() > kThumbnailMaxSide)) {
      progress.Fail(TIEFailureKind::OverLimit, "thumbnail larger than 400 pixels");
      return;
    }
    if (!progress.IsAborting() && params.TiffAdjustOrientation) OrientResult(bitmap, mask, params, v.Orientation);
    return;
  }
  // Second size check for the paths that rely on tag sizes, including thumbnails that skipped the
  // first one.
  if (width == 0 || height == 0) {
    progress.Fail(TIEFailureKind::InvalidData, "no width or height");
    return;
  }
  const TIEPixelKind format = ChoosePixelFormat(v, params.NativePixelFormat);
  // A non-empty reason means the layout cannot be decoded into `format`, and the reason becomes
  // the failure text.
  if (const std::string why = tags::UnsupportedLayout(v, format); !why.empty()) {
    progress.Fail(TIEFailureKind::Unsupported, why);
    return;
  }
  // The bytes the chosen pixel format needs, tested against the limits before anything is
  // allocated.
  const std::int64_t bufferBytes = image::BytesOf(height, image::RowBytesFor(width, image::PixelKindBits(format)));
  if (!params.Limits.Allows(width, height, bufferBytes)) {
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }
  if (!FileCanHold(v, width, height, fileBytes)) {
    progress.Fail(TIEFailureKind::Truncated, image::LimitBreachText(image::TIELimitBreach::FileTooSmall));
    return;
  }
  // An allocation that yields another pixel format counts as failure, as does one that yields
  // nothing.
  if (!bitmap.Allocate(ToInt(width), ToInt(height), format) || bitmap.PixelFormat() != format) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for the picture");
    return;
  }
  // Only the first 256 entries fit an 8-bit palette. Entries beyond that are dropped.
  if (format == image::ie8p)
    for (std::size_t i = 0; i < v.ColorMap.size() && i < 256; ++i)
      bitmap.SetPaletteEntry(static_cast<int>(i), image::RGBToColor(v.ColorMap[i]));
  if (options.ThumbnailMode) bitmap.Fill(0);

  // One positive tile size is enough to take the tile path.
  const bool tiled = v.TileWidth > 0 || v.TileLength > 0;
  if (tiled) {
    // Files that store tile positions under the strip tags still decode, because the strip arrays
    // are used instead.
    if (v.TileOffsets.empty()) {
      v.TileOffsets = v.StripOffsets;
      v.TileByteCounts = v.StripByteCounts;
    }
    if (v.TileOffsets.empty()) {
      progress.Fail(TIEFailureKind::InvalidData, "no tile offsets");
      return;
    }
    // Whole tiles are decoded, edge tiles too: the tiles' area must be one
    // the limits allow and the file can back, or a few bytes could announce
    // tiles of billions of pixels around a small picture.
    if (v.TileWidth > 0 && v.TileLength > 0) {
      // Rounded up to whole tiles. For example, width 1000 with TileWidth 256 gives 4 tiles across
      // and a padded width of 1024.
      const std::int64_t across = (width + v.TileWidth - 1) / v.TileWidth;
      const std::int64_t down = (height + v.TileLength - 1) / v.TileLength;
      const std::int64_t paddedWidth = image::BytesOf(across, v.TileWidth);
      const std::int64_t paddedHeight = image::BytesOf(down, v.TileLength);
      if (!params.Limits.Allows(paddedWidth, paddedHeight,
                                image::BytesOf(paddedHeight, image::RowBytesFor(paddedWidth, image::PixelKindBits(format))))) {
        progress.Fail(image::TIELimitBreach::Picture);
        return;
      }
      if (!FileCanHold(v, paddedWidth, paddedHeight, fileBytes)) {
        progress.Fail(image::TIELimitBreach::FileTooSmall);
        return;
      }
    }
    tags::DecodeTiles(v, bitmap, progress);
  } else {
    // Strips need at least one offset. The byte counts are not checked here.
    if (v.StripOffsets.empty()) {
      progress.Fail(TIEFailureKind::InvalidData, "no strip offsets");
      return;
    }
    tags::DecodeStrips(v, bitmap, progress);
  }
  // Skipped after a failure, so a partly decoded picture keeps the file's orientation.
  if (!progress.IsAborting() && params.TiffAdjustOrientation) OrientResult(bitmap, mask, params, v.Orientation);
}

// Runs `probe` at the stream's position and restores it whatever happens.
template <class Probe>
bool Probing(TIEStream& stream, Probe probe) {
  // Any exception becomes false, and the position is reset on both the normal and the exception
  // path.
  const std::int64_t start = stream.Position();
  bool result = false;
  try {
    result = probe();
  } catch (...) {
    result = false;
  }
  stream.SetPosition(start);
  return result;
}

}  // namespace

void TIFFReadStream(TIEBitmap* bitmap, TIEStream& stream, int& imageCountOut, TIOParamsVals* params,
                    TIEProgressRec& progress, bool preview, std::unique_ptr<TIEMask>& mask,
                    const TTiffReadOptions& options) {
  // Zeroed first, so every early return reports no pages.
  imageCountOut = 0;
  // Reads from the current position for embedded data, otherwise from the stream start. Either
  // way, the stream is moved there before the header is read.
  const std::int64_t base = options.FromCurrentPosition ? stream.Position() : 0;
  stream.SetPosition(base);
  const tags::TIFFHeader header = tags::ReadTIFFHeader(stream);
  if (!header.Valid) {
    progress.Fail(TIEFailureKind::InvalidData, "not a TIFF byte order mark");
    return;
  }
  // An offset of 0 means there are no directories. This ends the read without failing it.
  if (header.FirstOffset == 0) return;

  TIFFDirectory dir;
  dir.LittleEndian = header.LittleEndian;
  dir.Big = header.Big;
  dir.Stream = &stream;
  dir.Base = base;
  // With no record there is no page to load, and the chain walk only counts.
  const int target = params != nullptr ? params->TiffImageIndex : -1;
  int count = 0;
  const bool loaded = dir.ReadDirectoryChain(target, header.FirstOffset, count);
  imageCountOut = count;
  // The count is stored before this return, so counting callers get it even when no page was
  // loaded.
  if (params == nullptr || !loaded) return;

  if (params->TiffSubIndex >= 0) {
    // The sub-directory offset is taken from entry TiffSubIndex of SubIFDs. If the sub-directory
    // is missing or unreadable, the main page's tags stay in use.
    const std::int64_t sub = dir.GetIntAt(tags::kTagSubIFDs, static_cast<std::uint64_t>(params->TiffSubIndex), 0);
    if (sub > 0) {
      TIFFDirectory subDir;
      // Shares byte order, stream and base with the page, so the sub-directory's offsets resolve
      // the same way.
      subDir.ShareContext(dir);
      int ignored = 0;
      if (subDir.ReadDirectoryChain(0, static_cast<std::uint64_t>(sub), ignored)) dir.Entries = std::move(subDir.Entries);
    }
  }

  TTIFFVars v;
  v.LittleEndian = header.LittleEndian;
  v.Params = params;
  v.Base = base;
  v.Stream = &stream;
  v.TileIndex = params->TiffTileIndex;
  if (!ReadVars(dir, v, params, progress)) return;
  // Bilevel pictures without a usable photometric tag are white-is-zero.
  if (v.SamplesPerPixel == 1 && v.BitsPerSample == 1 && v.Compression >= 1 && v.Compression <= 4 &&
      v.Photometric == 2)
    v.Photometric = 0;
  // The colour map is read after ReadVars has set BitsPerSample. The record is filled before
  // decoding, so a preview or count-only read still gets it.
  ReadTIFFMetadata(dir, *params);
  ReadColorMap(dir, v);
  FillRecord(dir, v, *params, count);
  // Without a bitmap, the read ends with the record filled.
  if (bitmap == nullptr) return;
  DecodeImage(dir, v, *bitmap, *params, progress, preview, mask, options);
}

int TIFFImageCount(TIEStream& stream) {
  const std::int64_t start = stream.Position();
  // Any exception counts as zero pages, and the position is restored either way.
  int count = 0;
  try {
    TIEProgressRec progress;
    std::unique_ptr<TIEMask> mask;
    TTiffReadOptions options;
    options.FromCurrentPosition = true;
    options.IgnoreAlpha = true;
    // A null record makes TIFFReadStream count pages without reading tags or pixels.
    TIFFReadStream(nullptr, stream, count, nullptr, progress, false, mask, options);
  } catch (...) {
    count = 0;
  }
  stream.SetPosition(start);
  return count;
}

bool IsTIFFStream(TIEStream& stream) {
  return Probing(stream, [&] {
    io::TIEBufferedReadStream in(stream, kProbeReadAhead);
    const std::int64_t start = in.Position();
    const std::int64_t size = in.Size();
    // More than 8 bytes must follow the start, because 9 header bytes are read.
    if (size - start <= 8) return false;
    std::uint8_t b[9] = {};
    if (in.Read(b, 9) < 9) return false;
    TIFFDirectory d;
    if (b[0] == 'I' && b[1] == 'I')
      d.LittleEndian = true;
    else if (b[0] == 'M' && b[1] == 'M')
      d.LittleEndian = false;
    else
      return false;
    // Bytes 4 to 7 hold the first directory offset, read in the byte order just found. It must lie
    // below the stream size.
    if (d.U32(b + 4) >= static_cast<std::uint64_t>(size)) return false;
    // "MM" followed by 0xBA at offset 8 is another format's signature.
    if (!d.LittleEndian && b[8] == 0xBA) return false;
    // Rewound so that LoadFirstDirectory parses from the header onward.
    in.SetPosition(start);
    if (!tags::LoadFirstDirectory(in, d, false)) return false;
    return d.Has(tags::kTagImageWidth) && d.Has(tags::kTagImageLength);
  });
}

bool IsCameraRawTIFF(TIEStream& stream) {
  return Probing(stream, [&] {
    TIFFDirectory d;
    if (!tags::LoadFirstDirectory(stream, d, false)) return false;
    // A DNG version tag of exactly four BYTE values marks the file as raw.
    if (const tags::TIFFEntry* e = d.Find(tags::kTagDngVersion); e && e->Type == tags::kTypeByte && e->Count == 4)
      return true;
    if (const tags::TIFFEntry* e = d.Find(tags::kTagPhotometric); e && e->Type == tags::kTypeShort && e->Count == 1) {
      const std::int64_t p = d.GetInt(tags::kTagPhotometric, 0);
      if (p == kPhotometricCfa || p == kPhotometricLinearRaw) return true;
    }
    // TIFF/EP files with SubIFDs count as raw only when the first image is a small preview under
    // 200 pixels a side.
    return d.Has(tags::kTagSubIFDs) && d.Has(tags::kTagTiffEpStandardId) &&
           d.GetInt(tags::kTagImageWidth, 0) < kSmallRawPreview && d.GetInt(tags::kTagImageLength, 0) < kSmallRawPreview;
  });
}

// Both probes restore the position, so the second one starts where the first did.
bool IsPlainTIFFStream(TIEStream& stream) { return IsTIFFStream(stream) && !IsCameraRawTIFF(stream); }

void ReadEmbeddedTIFF(TIEBitmap& bitmap, TIEStream& stream, TIOParamsVals& params, TIEProgressRec& progress,
                      bool thumbnail) {
  std::unique_ptr<TIEMask> mask;
  int count = 0;
  TTiffReadOptions options;
  options.FromCurrentPosition = true;
  options.IgnoreAlpha = true;
  options.ThumbnailMode = thumbnail;
  // Preview is the inverse of thumbnail. A non-thumbnail embedded read therefore fills only the
  // record, and a thumbnail read decodes pixels with alpha ignored.
  TIFFReadStream(&bitmap, stream, count, &params, progress, !thumbnail, mask, options);
}

void TIFFReadStep(io::TIEReadContext& c) {
  int count = 0;
  TTiffReadOptions options;
  options.FromCurrentPosition = true;
  // A full read from the current position, with alpha kept and any mask passed back through the
  // context.
  TIFFReadStream(&c.Bitmap, c.Stream, count, &c.Params, c.Progress, false, c.Mask, options);
}

}  // namespace tintavo::formats
