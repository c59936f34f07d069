#include "formats/raw/raw.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "formats/shared/isolated_run.h"
#include "formats/shared/picture_buffer.h"
#include "formats/shared/whole_stream.h"
#include "formats/raw/raw_metadata.h"
#include "formats/raw/raw_process.h"
#include "image/limits.h"
#include "image/settings.h"
#include "io/errors.h"

namespace tintavo::formats {
namespace {

using image::TIEFailureKind;
using raw_detail::TRawCamera;
using raw_detail::TRawImage;

// Raw data is stored at one sample per pixel, uncompressed or losslessly
// coded; Huffman-coded data spends at least one bit per sample, and a file
// holding less than a sixteenth of a byte per pixel announces a sensor it
// cannot back.
constexpr std::int64_t kBestPixelsPerByte = 16;
// LibRaw keeps the unpacked sensor data at up to four 16-bit values per
// pixel (four-colour and linear files) beside the 16-bit picture we process.
constexpr std::int64_t kRawBytesPerPixel = 8;
constexpr std::int64_t kImageBytesPerPixel = 8;
// LibRaw's own cap on one allocation, in MiB.
constexpr std::int64_t kLibRawMaxMemoryMb = 2048;
constexpr int kStringField = 63;
constexpr double kWhiteShare = 0.01;
constexpr double kFujiWhiteShare = 0.005;
constexpr double kMatchedBright = 0.5;
// Reading a file's structure takes LibRaw milliseconds; a damaged one may
// make it loop.
constexpr int kStructureTimeoutMs = 10000;
// Content detection asks every unrecognised file: larger files than any
// camera writes are not read whole to answer.
constexpr std::int64_t kProbeMaxBytes = std::int64_t(512) << 20;

// LibRaw with its error callbacks switched off, so that it never prints.
std::unique_ptr<LibRaw> NewLibRaw(const image::TIELimits& limits) {
  auto raw = std::make_unique<LibRaw>(LIBRAW_OPIONS_NO_MEMERR_CALLBACK | LIBRAW_OPIONS_NO_DATAERR_CALLBACK);
  const std::int64_t budgetMb = std::max<std::int64_t>(limits.BufferBudget() >> 20, 1);
  raw->imgdata.params.max_raw_memory_mb = static_cast<unsigned>(std::min(budgetMb, kLibRawMaxMemoryMb));
  return raw;
}

// The whole stream from its first byte: LibRaw works on the file in memory.
// An empty file, or one larger than a load may hold, fails the load
// when `progress` is given (a probe passes null).
bool ReadWholeFile(io::TIEStream& stream, const image::TIELimits& limits, std::vector<std::uint8_t>& data,
                   io::TIEProgressRec* progress) {
  stream.SetPosition(0);
  if (!ReadRestOfStream(stream, limits, data, progress)) return false;
  if (data.empty() && progress != nullptr) progress->Fail(TIEFailureKind::Truncated, "the file is empty");
  return !data.empty();
}

TIEFailureKind KindOf(int code) {
  switch (code) {
    case LIBRAW_FILE_UNSUPPORTED:
    case LIBRAW_NOT_IMPLEMENTED:
      return TIEFailureKind::Unsupported;
    case LIBRAW_UNSUFFICIENT_MEMORY:
    case LIBRAW_MEMPOOL_OVERFLOW:
    case LIBRAW_TOO_BIG:
      return TIEFailureKind::OverLimit;
    case LIBRAW_IO_ERROR:
      return TIEFailureKind::Truncated;
    default:
      return TIEFailureKind::InvalidData;
  }
}

std::string Field(const char* text) { return std::string(text, strnlen(text, kStringField)); }

// Black of colour `c`: LibRaw's common level, its per-colour level, and the
// entry of its repeating pattern where that colour first shows.
int BlackOf(const libraw_colordata_t& color, std::uint32_t filters, int c) {
  std::int64_t black = std::int64_t(color.black) + color.cblack[c];
  const unsigned rows = color.cblack[4], cols = color.cblack[5];
  if (rows > 0 && cols > 0 && std::uint64_t(rows) * cols <= LIBRAW_CBLACK_SIZE - 6) {
    int at = -1;
    for (int r = 0; r < 8 && at < 0; ++r)
      for (int col = 0; col < 2 && at < 0; ++col)
        if (!filters || raw_detail::FilterColor(filters, r, col) == c) at = static_cast<int>((r % rows) * cols + col % cols);
    if (at >= 0) black += color.cblack[6 + at];
  }
  return static_cast<int>(std::clamp<std::int64_t>(black, 0, 0xFFFF));
}

// The decoder state the processing needs, from LibRaw's identification.
TRawCamera Identified(LibRaw& raw, const image::TIOParamsVals& params) {
  const libraw_colordata_t& color = raw.imgdata.color;
  TRawCamera camera;
  camera.Make = Field(raw.imgdata.idata.make);
  camera.Filters = raw.imgdata.idata.filters;
  camera.Colors = std::clamp(raw.imgdata.idata.colors, 1, 4);
  camera.Maximum = static_cast<int>(std::min<unsigned>(color.maximum, 0xFFFF));
  for (int c = 0; c < 4; ++c) camera.Black[c] = BlackOf(color, camera.Filters, c);
  for (int c = 0; c < 4; ++c) camera.PreMul[c] = color.pre_mul[c];
  if (camera.Colors < 4 || camera.PreMul[3] <= 0) camera.PreMul[3] = camera.PreMul[1];
  // LibRaw's pre-multipliers come at the scale of its colour matrices; the
  // camera tables we follow have the weakest colour at 1.
  double smallest = 0;
  for (int c = 0; c < camera.Colors; ++c)
    if (camera.PreMul[c] > 0 && (smallest == 0 || camera.PreMul[c] < smallest)) smallest = camera.PreMul[c];
  for (double& m : camera.PreMul) m = (m > 0 && smallest > 0) ? m / smallest : 1.0;
  std::memcpy(camera.White, color.white, sizeof camera.White);
  if (color.cam_mul[0] > 0 && color.cam_mul[1] > 0 && color.cam_mul[2] > 0) {
    camera.CameraRed = color.cam_mul[0] / color.cam_mul[1];
    camera.CameraBlue = color.cam_mul[2] / color.cam_mul[1];
  }
  const double aspect = raw.imgdata.sizes.pixel_aspect;
  camera.RowRepeat = (aspect > 0 && aspect < 0.75) ? 2 : 1;
  camera.Diagonal = raw.is_fuji_rotated() != 0;
  const std::string cdesc = Field(raw.imgdata.idata.cdesc);
  // Cameras whose four colours are not red, green, blue, green reach RGB
  // through the library's colour coefficients.
  if (camera.Colors == 4 && cdesc != "RGBG") {
    camera.UseCoeff = true;
    for (int i = 0; i < 3; ++i)
      for (int c = 0; c < 4; ++c) camera.Coeff[i][c] = color.rgb_cam[i][c];
  }
  camera.Cmy = camera.Colors == 3 && cdesc.rfind("CMY", 0) == 0;
  if (camera.UseCoeff) {
    for (int c = 0; c < 4; ++c) {
      camera.Coeff[0][c] *= params.RawRedScale;
      camera.Coeff[2][c] *= params.RawBlueScale;
    }
  }
  if (params.RawFourColorRGB && camera.Filters != 0 && camera.Colors == 3) {
    // The green on the rows that hold blue becomes a fourth colour.
    for (int row = 0; row < 8; ++row) {
      bool blueRow = false;
      for (int col = 0; col < 2; ++col) blueRow |= raw_detail::FilterColor(camera.Filters, row, col) == 2;
      if (!blueRow) continue;
      for (int col = 0; col < 2; ++col)
        if (raw_detail::FilterColor(camera.Filters, row, col) == 1) camera.Filters |= 2u << ((row * 2 + col) * 2);
    }
    camera.Colors = 4;
    camera.PreMul[3] = camera.PreMul[1];
    camera.Black[3] = camera.Black[1];
  }
  return camera;
}

// LibRaw 0.20 can crash on a damaged file while it reads its structure (a
// 2.7 KB file ends it inside parse_tiff_ifd). That step runs first in a child
// process of its own; the file reaches LibRaw here only when the child came
// back. A sanitizer build reports a crash and exits with a status: only the
// child's own 0 counts.
bool StructureReadsSafely(std::vector<std::uint8_t>& data, io::TIEProgressRec& progress) {
  const TIsolatedOutcome outcome = RunIsolated(
      [&] {
        std::unique_ptr<LibRaw> probe = NewLibRaw(image::TIELimits{});
        probe->open_buffer(data.data(), data.size());
        return 0;
      },
      kStructureTimeoutMs);
  TIsolatedTexts texts;
  texts.NotStarted = "the camera raw reader could not be started";
  texts.TimedOut = "LibRaw did not finish reading the file's structure in time";
  texts.Crashed = "LibRaw stopped on damaged data";
  texts.Failed = "LibRaw stopped on damaged data";
  return IsolatedRunSucceeded(outcome, texts, progress);
}

// Runs LibRaw's identification on the file; the failure reason on error.
bool Identify(LibRaw& raw, std::vector<std::uint8_t>& data, io::TIEProgressRec& progress) {
  if (!StructureReadsSafely(data, progress)) return false;
  const int rc = raw.open_buffer(data.data(), data.size());
  if (rc != LIBRAW_SUCCESS) {
    progress.Fail(rc == LIBRAW_FILE_UNSUPPORTED ? TIEFailureKind::Unsupported : KindOf(rc),
                  std::string("LibRaw does not identify a camera: ") + LibRaw::strerror(rc));
    return false;
  }
  if (raw.imgdata.sizes.width < 3 || raw.imgdata.sizes.height < 3) {
    progress.Fail(TIEFailureKind::InvalidData, "the camera's picture is empty");
    return false;
  }
  if (raw.imgdata.idata.is_foveon) {
    progress.Fail(TIEFailureKind::Unsupported, "Foveon sensors are not supported");
    return false;
  }
  const unsigned filters = raw.imgdata.idata.filters;
  if (filters != 0 && filters < 1000) {
    progress.Fail(TIEFailureKind::Unsupported, "the sensor's colour pattern does not repeat every 8 × 2 pixels");
    return false;
  }
  return true;
}

void FillRecord(LibRaw& raw, image::TIOParamsVals& params) {
  params.RawCamera = Field(raw.imgdata.idata.make) + " " + Field(raw.imgdata.idata.model) + " " +
                     Field(raw.imgdata.color.model2);
  params.SetDpiX(image::GlobalSettings().DefaultDpiX);
  params.SetDpiY(image::GlobalSettings().DefaultDpiY);
  params.FreeColorMap();
  params.Width = params.SourceWidth = raw.imgdata.sizes.width - 2;
  params.Height = params.SourceHeight = raw.imgdata.sizes.height - 2;
}

// Output buffer of the trimmed picture; 48-bit when asked for and the
// buffer's storage holds it, else 24-bit.
bool AllocateOutput(image::TIEBitmap& bitmap, int width, int height, bool deep, io::TIEProgressRec& progress) {
  if (deep && bitmap.Allocate(width, height, image::ieRGB48) && bitmap.PixelFormat() == image::ieRGB48 &&
      bitmap.Width() == width && bitmap.Height() == height)
    return true;
  return AllocatePicture(bitmap, width, height, image::ie24RGB, false, progress);
}

void Decode(LibRaw& raw, std::vector<std::uint8_t>& data, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
            io::TIEProgressRec& progress) {
  TRawCamera camera = Identified(raw, params);
  const libraw_image_sizes_t& sizes = raw.imgdata.sizes;
  const int half = params.RawHalfSize && camera.Filters != 0 ? 1 : 0;
  const int border = half ? 0 : (camera.Filters != 0 ? 1 : 0);
  const std::int64_t imageWidth = (std::int64_t(sizes.width) + half) >> half;
  const std::int64_t imageHeight = (std::int64_t(sizes.height) + half) >> half;
  const std::int64_t outWidth = imageWidth - 2 * border;
  const std::int64_t outHeight = (imageHeight - 2 * border) * camera.RowRepeat;
  if (outWidth <= 0 || outHeight <= 0) {
    progress.Fail(TIEFailureKind::InvalidData, "the camera's picture is empty");
    return;
  }
  const bool deep = params.NativePixelFormat;
  const std::int64_t rawPixels = std::int64_t(sizes.raw_width) * sizes.raw_height;
  const std::int64_t needed = image::BytesOf(rawPixels, kRawBytesPerPixel) +
                              image::BytesOf(imageWidth * imageHeight, kImageBytesPerPixel) +
                              image::BytesOf(outHeight, image::RowBytesFor(outWidth, deep ? 48 : 24));
  if (!image::FileCanBack(std::max(rawPixels, imageWidth * imageHeight), static_cast<std::int64_t>(data.size()),
                          kBestPixelsPerByte)) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return;
  }
  if (!params.Limits.Allows(outWidth, outHeight, needed)) {
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }

  raw.imgdata.params.half_size = half;
  int rc = raw.unpack();
  if (rc == LIBRAW_SUCCESS) rc = raw.raw2image();
  if (rc != LIBRAW_SUCCESS) {
    progress.Fail(KindOf(rc), std::string("LibRaw cannot unpack the sensor data: ") + LibRaw::strerror(rc));
    return;
  }
  TRawImage image{raw.imgdata.sizes.iwidth, raw.imgdata.sizes.iheight, raw.imgdata.image};
  if (image.Pixels == nullptr || image.Width != imageWidth || image.Height != imageHeight) {
    progress.Fail(TIEFailureKind::InvalidData, "LibRaw unpacked a picture of another size");
    return;
  }

  const raw_detail::TRawWhiteBalance wb{params.RawAutoWhiteBalance, params.RawCameraWhiteBalance, params.RawRedScale,
                                 params.RawBlueScale};
  raw_detail::ScaleColors(image, camera, raw_detail::WhiteBalanceMultipliers(image, camera, wb));
  progress.Report(70);

  raw_detail::BilinearDemosaic(image, half ? 0u : camera.Filters);
  raw_detail::TRawHistogram histogram;
  try {
    raw_detail::ConvertToRgb(image, camera, border, histogram);
  } catch (const std::bad_alloc&) {
    throw io::EIEOutOfMemory("convert_to_rgb()");
  }
  progress.Report(85);
  params.SetImageCount(1);

  const bool match = params.RawMatchThumbnail && params.ExifThumbnail != nullptr &&
                     !params.ExifThumbnail->IsEmpty() && params.ExifThumbnail->PixelFormat() == image::ie24RGB;
  raw_detail::TRawCurve curve;
  curve.Gamma = params.RawGamma;
  curve.Bright = match ? kMatchedBright : params.RawBright;
  curve.White = raw_detail::WhitePoint(histogram, imageWidth * imageHeight,
                                camera.Make == "FUJIFILM" ? kFujiWhiteShare : kWhiteShare);
  if (!AllocateOutput(bitmap, static_cast<int>(outWidth), static_cast<int>(outHeight), deep, progress)) return;
  curve.Deep = bitmap.PixelFormat() == image::ieRGB48;
  std::vector<double> factors;
  try {
    factors = raw_detail::CurveFactors(curve);
  } catch (const std::bad_alloc&) {
    throw io::EIEOutOfMemory("write_ppm()");
  }
  raw_detail::WriteOutput(image, border, camera.RowRepeat, factors, bitmap);
  params.BitsPerSample = curve.Deep ? 16 : 8;
  params.SamplesPerPixel = 3;
  progress.Report(90);

  if (camera.Diagonal) {
    try {
      raw_detail::TurnUpright(bitmap);
    } catch (const std::bad_alloc&) {
      throw io::EIEOutOfMemory("fuji_rotate()");
    }
  }
  if (match) raw_detail::MatchHistogram(bitmap, *params.ExifThumbnail);
  // The record describes the buffer handed back (half size, untrimmed
  // linear data, repeated rows, the upright turn); SourceWidth and
  // SourceHeight keep the camera's size less the trimmed border.
  params.Width = bitmap.Width();
  params.Height = bitmap.Height();
  progress.Report(100);
}

void ReadRaw(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
             io::TIEProgressRec& progress, bool preview) {
  if (params.RawEmbeddedThumbnail) {
    params.ExifThumbnail.reset();
    {
      // The setting comes back also when an exception leaves the inner read.
      struct Restore {
        bool& Setting;
        ~Restore() { Setting = true; }
      } restore{params.RawEmbeddedThumbnail};
      params.RawEmbeddedThumbnail = false;
      ReadRaw(stream, bitmap, params, progress, true);
    }
    if (params.ExifThumbnail != nullptr && !params.ExifThumbnail->IsEmpty()) {
      bitmap.Assign(*params.ExifThumbnail);
      params.Width = bitmap.Width();
      params.Height = bitmap.Height();
      return;
    }
    stream.SetPosition(0);
  }

  std::vector<std::uint8_t> data;
  if (!ReadWholeFile(stream, params.Limits, data, &progress)) return;
  raw_detail::ReadRawMetadata(std::span<const std::uint8_t>(data), params);
  stream.SetPosition(0);

  std::unique_ptr<LibRaw> raw = NewLibRaw(params.Limits);
  if (!Identify(*raw, data, progress)) return;
  FillRecord(*raw, params);
  if (preview) return;
  Decode(*raw, data, bitmap, params, progress);
}

}  // namespace

void RAWReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview) {
  ReadRaw(stream, bitmap, params, progress, preview);
}

bool IsRAWStream(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  bool found = false;
  try {
    image::TIELimits limits;
    limits.MaxBufferBytes = std::min(limits.BufferBudget(), kProbeMaxBytes);
    std::vector<std::uint8_t> data;
    if (ReadWholeFile(stream, limits, data, nullptr)) {
      std::unique_ptr<LibRaw> raw = NewLibRaw(limits);
      bool aborting = false;
      io::TIEProgressRec progress;
      progress.Aborting = &aborting;
      found = Identify(*raw, data, progress);
    }
  } catch (...) {
    found = false;
  }
  stream.SetPosition(start);
  return found;
}

}  // namespace tintavo::formats
