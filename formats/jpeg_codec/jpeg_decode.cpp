#include "formats/jpeg_codec/jpeg_decode.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "formats/jpeg_codec/jpeg_codec.h"
#include "formats/metadata/jpeg_markers.h"
#include "formats/two_threads.h"
#include "image/convert.h"
#include "image/limits.h"
#include "image/settings.h"
#include "io/truncation.h"

namespace tintavo::formats {
namespace {

using image::TIEBitmap;
using image::TIOParamsVals;
using io::TIEProgressRec;
using io::TIEStream;
using jpeg_detail::JpegDecompressHandle;

// How far into a stream the start of image may lie (after a header of some
// other container, or junk).
constexpr int kJpegStartPositions = 150;
constexpr std::uint8_t kMarkerApp0 = 0xE0;
constexpr std::uint8_t kMarkerApp2 = 0xE2;
// JFIF density unit 2 is dots per centimetre.
constexpr int kDensityPerCentimetre = 2;
constexpr double kCentimetresPerInch = 2.54;

// JPEG at its best: every 8 × 8 block of the first component costs at least
// its DC code, one bit with a one-entry Huffman table (progressive end-of-band
// runs can skip the AC codes of whole rows of blocks, never the DC ones), so
// 64 pixels per bit, 512 per byte. A file cut short is filled in by the codec,
// so it also gets the sparse share; a header claiming more is refused before
// the codec allocates its buffers and spends minutes filling in missing data.
constexpr std::int64_t kJpegBestPixelsPerByte = 512;

struct DecodeState {
  int Rows = 0;
  bool Started = false;     // jpeg_start_decompress succeeded
  bool IccApplied = false;  // rows went through the ICC transform
};

void SetColorSpace(jpeg_decompress_struct& info, TIOParamsVals& params, bool rawRgb) {
  switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE:
      params.JpegColorSpace = image::kJpegColorGray;
      params.SamplesPerPixel = 1;
      info.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_RGB:
      // No conversion: the rows come in the file's red, green, blue order.
      params.JpegColorSpace = image::kJpegColorRGB;
      params.SamplesPerPixel = 3;
      info.out_color_space = JCS_RGB;
      break;
    case JCS_YCbCr:
      params.JpegColorSpace = image::kJpegColorYCbCr;
      params.SamplesPerPixel = 3;
      // Blue, green, red: the codec writes ie24RGB rows as they are.
      info.out_color_space = rawRgb ? JCS_YCbCr : JCS_EXT_BGR;
      break;
    case JCS_CMYK:
      params.JpegColorSpace = image::kJpegColorCMYK;
      params.SamplesPerPixel = 4;
      info.out_color_space = JCS_CMYK;
      break;
    case JCS_YCCK:
      params.JpegColorSpace = image::kJpegColorYCCK;
      params.SamplesPerPixel = 4;
      info.out_color_space = JCS_CMYK;
      break;
    default:
      break;
  }
}

J_DCT_METHOD DctMethod(image::TJpegDctMethod method) {
  switch (method) {
    case image::kJpegDctFastInteger:
      return JDCT_IFAST;
    case image::kJpegDctFloat:
      return JDCT_FLOAT;
    default:
      return JDCT_ISLOW;
  }
}

void SetResolution(const jpeg_decompress_struct& info, TIOParamsVals& params) {
  if (info.density_unit == 0 || info.density_unit == 1) {
    params.SetDpiX(info.X_density);
    params.SetDpiY(info.Y_density);
  } else if (info.density_unit == kDensityPerCentimetre) {
    params.SetDpiX(static_cast<int>(std::trunc(info.X_density * kCentimetresPerInch)));
    params.SetDpiY(static_cast<int>(std::trunc(info.Y_density * kCentimetresPerInch)));
  }
}

// The denominator to decode at. Automatic picks the smallest size that still
// covers the Width × Height the caller asked for.
int ScaleDenominator(const jpeg_decompress_struct& info, const TIOParamsVals& params) {
  switch (params.JpegScale) {
    case image::kJpegScaleAuto:
      if (params.Width > 0 && params.Height > 0) {
        for (int n = 3; n > 0; --n) {
          if (std::int64_t{info.image_width} >= (std::int64_t{params.Width} << n) &&
              std::int64_t{info.image_height} >= (std::int64_t{params.Height} << n))
            return 1 << n;
        }
      }
      return 1;
    case image::kJpegScaleHalf:
      return 2;
    case image::kJpegScaleQuarter:
      return 4;
    case image::kJpegScaleEighth:
      return 8;
    default:
      return 1;
  }
}

// The buffer format for the codec's output, or ieEmpty when there is none.
image::TIEPixelKind BufferFormat(const jpeg_decompress_struct& info, bool nativePixelFormat) {
  switch (info.out_color_space) {
    case JCS_GRAYSCALE:
      return nativePixelFormat ? image::ie8g : image::ie24RGB;
    case JCS_RGB:
    case JCS_EXT_BGR:
    case JCS_YCbCr:
      return image::ie24RGB;
    case JCS_CMYK:
      return nativePixelFormat ? image::ieCMYK : image::ie24RGB;
    default:
      return image::ieEmpty;
  }
}

int OutputComponents(J_COLOR_SPACE space) {
  switch (space) {
    case JCS_GRAYSCALE:
      return 1;
    case JCS_CMYK:
      return 4;
    default:
      return 3;
  }
}

bool DeclaresMorePixelsThanItCanHold(const jpeg_decompress_struct& info, TIEStream& stream,
                                     std::int64_t start) {
  const std::int64_t pixels = std::int64_t{info.image_width} * info.image_height;
  const std::int64_t bytes = std::max<std::int64_t>(0, stream.Size() - start);
  return !image::SparseFileCanBack(pixels, bytes) && !image::FileCanBack(pixels, bytes, kJpegBestPixelsPerByte);
}

// The buffer the scaled output will need, with one work row.
std::int64_t OutputBufferBytes(const jpeg_decompress_struct& info, image::TIEPixelKind format) {
  const std::int64_t denominator = std::max<unsigned>(info.scale_denom, 1);
  const std::int64_t width = (std::int64_t{info.image_width} + denominator - 1) / denominator;
  const std::int64_t height = (std::int64_t{info.image_height} + denominator - 1) / denominator;
  return image::BytesOf(height, image::RowBytesFor(width, image::PixelKindBits(format))) + width * 4;
}

void SwapRedBlue(std::uint8_t* row, int width) {
  for (int x = 0; x < width; ++x, row += 3) std::swap(row[0], row[2]);
}

void InvertBytes(std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(255 - bytes[i]);
}

void GrayToBgr(const std::uint8_t* gray, std::uint8_t* bgr, int width) {
  for (int x = 0; x < width; ++x, bgr += 3) bgr[0] = bgr[1] = bgr[2] = gray[x];
}

// Rows of ink for colour rows: the loading thread decodes a batch of ink
// rows while a helper converts the batch before it into the buffer (the
// profile's transform costs about as much as decoding). Two batches take
// turns. Without a helper thread the loading thread converts each batch as
// it fills.
class TCmykRowConverter {
 public:
  TCmykRowConverter(TIEBitmap& bitmap, int width, bool invert, TIOParamsVals& params, bool twoThreads)
      : bitmap_(bitmap), width_(width), invert_(invert), params_(params) {
    for (Batch& b : batches_) {
      b.Ink.resize(static_cast<std::size_t>(width) * 4 * kBatchRows);
      b.Targets.resize(kBatchRows);
    }
    if (twoThreads) helper_ = StartHelper([this](const std::stop_token&) { ConvertBatches(); });
  }
  ~TCmykRowConverter() { Finish(); }
  TCmykRowConverter(const TCmykRowConverter&) = delete;
  TCmykRowConverter& operator=(const TCmykRowConverter&) = delete;

  // Where the ink of buffer row `y` goes; rows come in order.
  std::uint8_t* RowFor(int y) {
    Batch& b = batches_[current_];
    if (filled_ == 0) {
      // The helper may still be converting what this batch held before.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !b.Full; });
    }
    // Rows are looked up here: a device bitmap refreshes its row cache on
    // look-up, which is not for two threads.
    b.Targets[static_cast<std::size_t>(filled_)] = bitmap_.Scanline(y);
    return b.Ink.data() + static_cast<std::size_t>(filled_) * width_ * 4;
  }
  // The row RowFor gave holds its ink.
  void RowDone() {
    if (++filled_ == kBatchRows) HandOver();
  }
  // Converts what is left and waits for the helper; every row handed in is
  // in the buffer afterwards.
  void Finish() {
    if (filled_ > 0) HandOver();
    if (!helper_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    helper_.join();
  }

 private:
  static constexpr int kBatchRows = 16;
  struct Batch {
    std::vector<std::uint8_t> Ink;
    std::vector<std::uint8_t*> Targets;
    int Rows = 0;       // set when handed over
    bool Full = false;  // handed over, not yet converted
  };

  void Convert(Batch& b) {
    for (int r = 0; r < b.Rows; ++r) {
      std::uint8_t* ink = b.Ink.data() + static_cast<std::size_t>(r) * width_ * 4;
      // The buffer holds ink inverted, as Adobe files store it; TIFF data
      // holds plain ink and is inverted here, all four bytes of every pixel.
      if (invert_) InvertBytes(ink, static_cast<std::size_t>(width_) * 4);
      image::ConvertRow(image::kConvertCMYKInv, ink, b.Targets[static_cast<std::size_t>(r)], width_, &params_);
    }
  }

  void HandOver() {
    Batch& b = batches_[current_];
    b.Rows = filled_;
    filled_ = 0;
    if (!helper_.joinable()) {
      Convert(b);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      b.Full = true;
    }
    changed_.notify_all();
    current_ ^= 1;
  }

  // The helper takes the batches in turn, as they are handed over.
  void ConvertBatches() {
    for (int next = 0;; next ^= 1) {
      Batch& b = batches_[next];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return b.Full || ended_; });
        if (!b.Full) return;
      }
      Convert(b);
      {
        std::lock_guard lock(mutex_);
        b.Full = false;
      }
      changed_.notify_all();
    }
  }

  TIEBitmap& bitmap_;
  const int width_;
  const bool invert_;
  TIOParamsVals& params_;
  Batch batches_[2];
  // The batch the loading thread fills, and its rows so far.
  int current_ = 0;
  int filled_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::jthread helper_;
};

// Steps 8 and 9: start the codec, size the buffer and deliver the rows.
void DecodeRows(JpegDecompressHandle& handle, TIEStream& stream, std::int64_t start, TIEBitmap& bitmap,
                TIOParamsVals& params, TIEProgressRec& progress, const TJpegReadOptions& options,
                DecodeState& state) {
  jpeg_decompress_struct& info = handle.Info;
  bool& aborting = *handle.Aborting;

  const image::TIEPixelKind format = BufferFormat(info, options.NativePixelFormat);
  if (format == image::ieEmpty) {
    aborting = true;
    progress.Fail(image::TIEFailureKind::Unsupported, "colour space without a decoding path");
    return;
  }
  // Absurd sides are refused before the codec sizes anything for them.
  const std::int64_t denominator = std::max<unsigned>(info.scale_denom, 1);
  if (!params.Limits.Allows((std::int64_t{info.image_width} + denominator - 1) / denominator,
                            (std::int64_t{info.image_height} + denominator - 1) / denominator,
                            OutputBufferBytes(info, format))) {
    aborting = true;
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }
  if (DeclaresMorePixelsThanItCanHold(info, stream, start)) {
    aborting = true;
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return;
  }
  if (!GuardedStartDecompress(handle)) return;
  state.Started = true;

  const int width = static_cast<int>(info.output_width);
  const int height = static_cast<int>(info.output_height);
  params.Width = width;
  params.Height = height;
  if (info.output_components != OutputComponents(info.out_color_space)) {
    aborting = true;
    progress.Fail(image::TIEFailureKind::Unsupported, "component count without a decoding path");
    return;
  }
  if (!bitmap.Allocate(width, height, format) || bitmap.PixelFormat() != format) {
    aborting = true;
    progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the image");
    return;
  }
  std::vector<std::uint8_t> rowBuffer(static_cast<std::size_t>(width) * 4);
  const int maxRows = options.MaxRows < 0 ? bitmap.Height() : options.MaxRows;

  const bool fileIsRgb = info.jpeg_color_space == JCS_RGB;
  const bool colorOutput = info.out_color_space == JCS_RGB || info.out_color_space == JCS_EXT_BGR;
  const bool iccTransform = colorOutput && image::GlobalSettings().ApplyEmbeddedProfiles &&
                            params.HasInputProfile() && params.InputProfile().IsValid();
  state.IccApplied = iccTransform;

  // Ink rows turned into colour rows go through the batches.
  std::optional<TCmykRowConverter> inkToColour;
  if (info.out_color_space == JCS_CMYK && format != image::ieCMYK)
    inkToColour.emplace(bitmap, width, options.InvertCmyk, params,
                        WorthTwoThreads(std::int64_t{width} * height * 3));

  progress.Begin(height);
  int lastPercent = -1;
  while (info.output_scanline < info.output_height && state.Rows < maxRows && !aborting) {
    const int y = static_cast<int>(info.output_scanline);
    std::uint8_t* target = bitmap.Scanline(y);
    const bool direct = (info.out_color_space == JCS_GRAYSCALE && format == image::ie8g) ||
                        (colorOutput && !iccTransform) || info.out_color_space == JCS_YCbCr ||
                        (info.out_color_space == JCS_CMYK && format == image::ieCMYK);
    std::uint8_t* into = direct ? target : inkToColour ? inkToColour->RowFor(y) : rowBuffer.data();
    JDIMENSION got = 0;
    if (!GuardedReadScanline(handle, into, got)) break;
    if (got == 0) break;

    switch (info.out_color_space) {
      case JCS_GRAYSCALE:
        if (!direct) GrayToBgr(rowBuffer.data(), target, width);
        break;
      case JCS_RGB:
      case JCS_EXT_BGR:
        if (iccTransform)
          image::ConvertRow(fileIsRgb ? image::kConvertRGB : image::kConvertBGR, rowBuffer.data(), target, width,
                            &params);
        else if (fileIsRgb)
          SwapRedBlue(target, width);
        break;
      case JCS_CMYK:
        if (inkToColour) {
          inkToColour->RowDone();
        } else if (options.InvertCmyk) {
          // The buffer holds ink inverted, as Adobe files store it; TIFF
          // data holds plain ink and is inverted here.
          InvertBytes(target, static_cast<std::size_t>(width) * 4);
        }
        break;
      default:
        break;  // YCbCr rows stay as they are; the caller converts them.
    }

    state.Rows += static_cast<int>(got);
    progress.Done += static_cast<int>(got);
    const int percent = static_cast<int>(progress.Done * progress.StepPercent);
    if (percent != lastPercent) {
      lastPercent = percent;
      progress.Report(percent);
    }
  }
  // Every row decoded so far is in the buffer before the load reports.
  if (inkToColour) inkToColour->Finish();
  if (state.Rows < maxRows) {
    aborting = true;
    progress.Fail(handle.EndedEarly ? image::TIEFailureKind::Truncated
                                                      : image::TIEFailureKind::InvalidData,
                  "coded data fails at row " + std::to_string(state.Rows) + " of " + std::to_string(height));
  }
}

// Step 10's marker list: every saved marker in file order except the first
// APP0 (the JFIF header).
void CopyMarkers(const jpeg_decompress_struct& info, TIOParamsVals& params) {
  params.JpegMarkers.clear();
  bool skippedApp0 = false;
  for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next) {
    if (m->marker == kMarkerApp0 && !skippedApp0) {
      skippedApp0 = true;
      continue;
    }
    image::TIEMarker marker;
    marker.Type = m->marker;
    if (m->data != nullptr) marker.Data.assign(m->data, m->data + m->data_length);
    params.JpegMarkers.push_back(std::move(marker));
  }
}

int ReadImage(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressRec& progress, bool preview,
              const TJpegReadOptions& options) {
  params.JpegWarningCount = 0;
  params.JpegWarningCode = 0;
  bool localAborting = false;
  bool* aborting = progress.Aborting != nullptr ? progress.Aborting : &localAborting;

  const std::int64_t offset = FindJpegStart(stream, true);
  if (offset < 0) {
    *aborting = true;
    progress.Fail(image::TIEFailureKind::InvalidData, "no start of image");
    return 0;
  }
  const std::int64_t start = stream.Seek(offset, io::TSeekOrigin::Current);

  if (options.PreScanIcc) {
    if (auto profile = ScanIccProfile(stream))
      params.InputProfile().LoadFromBuffer(profile->data(), profile->size());
  }

  auto handle = std::make_unique<JpegDecompressHandle>(aborting);
  DecodeState state;
  if (GuardedCreate(*handle)) {
    jpeg_decompress_struct& info = handle->Info;
    // The codec's working memory (coefficients of progressive files, the
    // sample buffers) stays within the load's budget too.
    info.mem->max_memory_to_use =
        static_cast<long>(std::min<std::int64_t>(jpeg_detail::kMaxCodecMemory, params.Limits.BufferBudget()));
    bool headerRead = true;
    if (options.TablesStream != nullptr) {
      handle->SetStream(options.TablesStream);
      headerRead = GuardedReadHeader(*handle, false);
    }
    handle->SetStream(&stream);
    headerRead = headerRead && GuardedSaveMarkers(*handle) && GuardedReadHeader(*handle, true);
    if (headerRead) {
      params.SetImageCount(1);
      params.BitsPerSample = 8;
      SetColorSpace(info, params, options.RawRgb);
      info.dct_method = DctMethod(params.JpegDctMethod);
      SetResolution(info, params);
      params.FreeColorMap();
      params.JpegProgressive = info.progressive_mode != 0;
      params.SourceWidth = static_cast<int>(info.image_width);
      params.SourceHeight = static_cast<int>(info.image_height);
      const int denominator = ScaleDenominator(info, params);
      info.scale_num = 1;
      info.scale_denom = static_cast<unsigned>(denominator);
      params.JpegScaleUsed = denominator;
      if (preview) {
        params.Width = static_cast<int>(info.image_width);
        params.Height = static_cast<int>(info.image_height);
      } else {
        DecodeRows(*handle, stream, start, bitmap, params, progress, options, state);
      }
    }
    CopyMarkers(info, params);
    if (state.IccApplied && options.ReleaseIccTransform)
      std::erase_if(params.JpegMarkers, [](const image::TIEMarker& m) { return m.Type == kMarkerApp2; });
    if (!*aborting && !preview && state.Started) GuardedFinishDecompress(*handle);
  }
  const int warnings = handle->WarningCount;
  const int warningCode = handle->WarningCode;
  const bool endedEarly = handle->EndedEarly;
  const std::exception_ptr streamError = handle->StreamError;
  handle.reset();
  if (warnings > 0) {
    params.JpegWarningCount = warnings;
    params.JpegWarningCode = warningCode;
  }
  // A stream that raised is the caller's to report, as with every reader.
  if (streamError) std::rethrow_exception(streamError);
  if (*aborting) {
    if (endedEarly)
      progress.Fail(image::TIEFailureKind::Truncated, "file ends before the image data");
    else
      progress.Fail(image::TIEFailureKind::InvalidData, "libjpeg refused the data");
  } else if (!preview && endedEarly) {
    // libjpeg ends a cut file's scan itself: the rows past the cut come out
    // gray (or, progressive, as coarse as the scans that arrived).
    io::ReportTruncated(progress, "file ends inside the image data");
  }

  if (options.CollectMetadata) CollectMarkerMetadata(bitmap, params);
  return state.Rows;
}

}  // namespace

std::int64_t FindJpegStart(TIEStream& stream, bool scan) {
  const std::int64_t start = stream.Position();
  const int positions = scan ? kJpegStartPositions : 1;
  std::uint8_t bytes[kJpegStartPositions + 2];
  const std::int64_t got = stream.Read(bytes, positions + 2);
  stream.SetPosition(start);
  for (std::int64_t i = 0; i < positions && i + 2 < got; ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xD8 && bytes[i + 2] == 0xFF) return i;
  return -1;
}

int JPEGReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressRec& progress,
                   bool preview, const TJpegReadOptions& options) {
  if (!preview && params.JpegWantExifThumbnail) {
    // Read the parameters and metadata first; the EXIF block may carry a
    // thumbnail, which then stands for the image.
    params.ExifThumbnail.reset();
    params.JpegWantExifThumbnail = false;
    const int width = params.Width, height = params.Height;
    const int sourceWidth = params.SourceWidth, sourceHeight = params.SourceHeight;
    const std::int64_t start = stream.Position();
    TJpegReadOptions headerOptions = options;
    headerOptions.CollectMetadata = true;
    ReadImage(stream, bitmap, params, progress, true, headerOptions);
    stream.SetPosition(start);
    params.JpegWantExifThumbnail = true;
    if (params.ExifThumbnail && !params.ExifThumbnail->IsEmpty()) {
      bitmap.Assign(*params.ExifThumbnail);
      return bitmap.Height();
    }
    params.Width = width;
    params.Height = height;
    params.SourceWidth = sourceWidth;
    params.SourceHeight = sourceHeight;
  }
  return ReadImage(stream, bitmap, params, progress, preview, options);
}

}  // namespace tintavo::formats
