#include "formats/raw/raw.h"

#include <libraw/libraw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "formats/metadata/orientation.h"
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
// Unpacking (and LibRaw's own processing) runs in a child too: a broken
// tile of a lossy DNG makes LibRaw 0.20 lose its JPEG decoder's memory,
// which a long-lived window would pile up file after file, and its decoders
// may crash or loop on damaged data. A 50-megapixel lossless raw takes
// LibRaw a second or two on a quiet machine.
constexpr std::int64_t kUnpackBaseTimeoutMs = 30000;
constexpr std::int64_t kUnpackTimeoutMsPerMegapixel = 2000;
constexpr std::uint32_t kUnpackReportMagic = 0x52415770;  // "pWAR"
// LibRaw's own processing of the layouts ours does not demosaic: bilinear,
// as ours.
constexpr int kLibRawBilinear = 0;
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

// Without a white balance switch the picture is developed as a photographer
// expects: the shot's white balance and the camera-to-sRGB matrix. Either
// switch gives the camera's colours with that balance.
bool DevelopsToSrgb(const image::TIOParamsVals& params) {
  return !params.RawAutoWhiteBalance && !params.RawCameraWhiteBalance;
}

// Layouts our bilinear pass has no table for (Fujifilm's 6 × 6 X-Trans,
// Leaf's 16 × 16 pattern) and Foveon sensors go through LibRaw's own
// processing.
bool LibRawProcesses(const LibRaw& raw) {
  const unsigned filters = raw.imgdata.idata.filters;
  return raw.imgdata.idata.is_foveon != 0 || (filters != 0 && filters < 1000);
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
    // The shot's multipliers, weakest at 1 as the pre-multipliers are; a
    // camera that records three gives the second green green's.
    double fourth = color.cam_mul[3] > 0 ? color.cam_mul[3] : color.cam_mul[1];
    if (camera.Colors < 4) fourth = color.cam_mul[1];
    const double shot[4] = {color.cam_mul[0], color.cam_mul[1], color.cam_mul[2], fourth};
    const double weakest = *std::min_element(shot, shot + 4);
    if (std::isfinite(weakest) && weakest > 0) {
      camera.HasAsShot = true;
      for (int c = 0; c < 4; ++c) camera.AsShot[c] = shot[c] / weakest;
    }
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
  // The default development takes the camera's colours to sRGB through
  // LibRaw's matrix for the camera (its colour matrix or the DNG's, made to
  // keep white white); the white balance switches keep the camera's colours.
  const bool develop = DevelopsToSrgb(params);
  if (develop && !camera.Cmy && !camera.UseCoeff) {
    camera.UseCoeff = true;
    for (int i = 0; i < 3; ++i)
      for (int c = 0; c < 4; ++c) camera.Coeff[i][c] = c < camera.Colors ? color.rgb_cam[i][c] : 0.0;
  }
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
    camera.AsShot[3] = camera.AsShot[1];
    camera.Black[3] = camera.Black[1];
    // Green's coefficients are shared between the two greens.
    if (camera.UseCoeff)
      for (auto& row : camera.Coeff) row[3] = row[1] /= 2;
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

// What the unpacking child is asked to do.
struct TUnpackJob {
  std::uint8_t* Data = nullptr;
  std::size_t Size = 0;
  image::TIELimits Limits;
  bool Half = false;
  // LibRaw's own processing into an RGB picture instead of the unpacked
  // image (four 16-bit values per pixel) that our pipeline develops.
  bool Process = false;
  bool Deep = false;
  bool AutoBalance = false;
  // The most the child may write.
  std::int64_t MaxBytes = 0;
};

// What the child hands back in the shared page; the pixels go to a file.
struct TUnpackReport {
  std::uint32_t Magic = 0;
  int Code = LIBRAW_SUCCESS;
  int Width = 0;
  int Height = 0;
  // Of a picture LibRaw processed (0 for the unpacked image).
  int Colors = 0;
  int Bits = 0;
  std::uint64_t Bytes = 0;
  // Unpacking settles the black levels (masked pixels, per-channel tables)
  // and may lower the maximum.
  unsigned Black = 0;
  unsigned CBlack[LIBRAW_CBLACK_SIZE] = {};
  unsigned Maximum = 0;
};

bool WriteAll(int fd, const void* data, std::uint64_t bytes) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (bytes > 0) {
    const ssize_t wrote = ::write(fd, p, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 30)));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    p += wrote;
    bytes -= static_cast<std::uint64_t>(wrote);
  }
  return true;
}

// Runs in the child: LibRaw identifies the file again, unpacks it and
// writes the image (or the picture it processed) into `fd`.
int UnpackInChild(const TUnpackJob& job, TUnpackReport& report, int fd) {
  std::unique_ptr<LibRaw> raw = NewLibRaw(job.Limits);
  libraw_output_params_t& settings = raw->imgdata.params;
  settings.half_size = job.Half ? 1 : 0;
  if (job.Process) {
    settings.user_qual = kLibRawBilinear;
    settings.use_camera_wb = job.AutoBalance ? 0 : 1;
    settings.use_auto_wb = job.AutoBalance ? 1 : 0;
    settings.output_bps = job.Deep ? 16 : 8;
    // Rows as the sensor reads them, like the reader's own development: the
    // camera's orientation is applied afterwards, when asked for, to both.
    settings.user_flip = 0;
  }
  int rc = raw->open_buffer(job.Data, job.Size);
  if (rc == LIBRAW_SUCCESS) rc = raw->unpack();
  if (rc == LIBRAW_SUCCESS) {
    const libraw_colordata_t& color = raw->imgdata.color;
    report.Black = color.black;
    std::memcpy(report.CBlack, color.cblack, sizeof report.CBlack);
    report.Maximum = color.maximum;
  }
  if (rc == LIBRAW_SUCCESS && job.Process) {
    rc = raw->dcraw_process();
    libraw_processed_image_t* picture = rc == LIBRAW_SUCCESS ? raw->dcraw_make_mem_image(&rc) : nullptr;
    if (picture != nullptr) {
      if (picture->type != LIBRAW_IMAGE_BITMAP || static_cast<std::int64_t>(picture->data_size) > job.MaxBytes) {
        rc = LIBRAW_TOO_BIG;
      } else if (!WriteAll(fd, picture->data, picture->data_size)) {
        rc = LIBRAW_UNSUFFICIENT_MEMORY;
      } else {
        report.Width = picture->width;
        report.Height = picture->height;
        report.Colors = picture->colors;
        report.Bits = picture->bits;
        report.Bytes = picture->data_size;
      }
      LibRaw::dcraw_clear_mem(picture);
    } else if (rc == LIBRAW_SUCCESS) {
      rc = LIBRAW_UNSUFFICIENT_MEMORY;
    }
  } else if (rc == LIBRAW_SUCCESS) {
    rc = raw->raw2image();
    const libraw_image_sizes_t& sizes = raw->imgdata.sizes;
    const std::uint64_t bytes = std::uint64_t(sizes.iwidth) * sizes.iheight * sizeof *raw->imgdata.image;
    if (rc == LIBRAW_SUCCESS && (raw->imgdata.image == nullptr || static_cast<std::int64_t>(bytes) > job.MaxBytes)) {
      rc = LIBRAW_TOO_BIG;
    } else if (rc == LIBRAW_SUCCESS && !WriteAll(fd, raw->imgdata.image, bytes)) {
      rc = LIBRAW_UNSUFFICIENT_MEMORY;
    } else if (rc == LIBRAW_SUCCESS) {
      report.Width = sizes.iwidth;
      report.Height = sizes.iheight;
      report.Bytes = bytes;
    }
  }
  report.Code = rc;
  report.Magic = kUnpackReportMagic;
  return 0;
}

// Unpacks in a child process; the pixels come back mapped. False, with the
// reason set, when the child failed or did not come back.
bool UnpackIsolated(const TUnpackJob& job, std::int64_t pixels, TUnpackReport& report,
                    std::unique_ptr<TSharedMapping>& pixelsOut, io::TIEProgressRec& progress) {
  TSharedMapping shared(sizeof(TUnpackReport));
  TFd pixelFile(::memfd_create("tintavo-raw", MFD_CLOEXEC));
  if (!shared.Ok() || pixelFile.Fd < 0) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory to start the camera raw decoder");
    return false;
  }
  auto* childReport = new (shared.Data()) TUnpackReport;
  const std::int64_t timeout = kUnpackBaseTimeoutMs + pixels / 1000000 * kUnpackTimeoutMsPerMegapixel;
  const TIsolatedOutcome outcome = RunIsolated([&] { return UnpackInChild(job, *childReport, pixelFile.Fd); },
                                               static_cast<int>(std::min<std::int64_t>(timeout, INT32_MAX)));
  std::memcpy(&report, childReport, sizeof report);
  TIsolatedTexts texts;
  texts.NotStarted = "the camera raw decoder could not be started";
  texts.TimedOut = "LibRaw did not finish unpacking the sensor data in time";
  texts.Crashed = "LibRaw stopped on damaged sensor data";
  texts.Failed = "LibRaw stopped on damaged sensor data";
  if (!IsolatedRunSucceeded(outcome, texts, progress)) return false;
  if (report.Magic != kUnpackReportMagic) {
    progress.Fail(TIEFailureKind::InvalidData, texts.Failed);
    return false;
  }
  if (report.Code != LIBRAW_SUCCESS) {
    progress.Fail(KindOf(report.Code), std::string(job.Process ? "LibRaw cannot develop the sensor data: "
                                                                : "LibRaw cannot unpack the sensor data: ") +
                                           LibRaw::strerror(report.Code));
    return false;
  }
  // The child's word is checked like the file's.
  struct stat st {};
  if (report.Width <= 0 || report.Height <= 0 || report.Bytes == 0 ||
      static_cast<std::int64_t>(report.Bytes) > job.MaxBytes || ::fstat(pixelFile.Fd, &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) < report.Bytes) {
    progress.Fail(TIEFailureKind::InvalidData, "LibRaw unpacked a picture of another size");
    return false;
  }
  pixelsOut = std::make_unique<TSharedMapping>(static_cast<std::size_t>(report.Bytes), pixelFile.Fd);
  if (!pixelsOut->Ok()) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory to read the unpacked sensor data");
    return false;
  }
  return true;
}

// Output buffer of the trimmed picture; 48-bit when asked for and the
// buffer's storage holds it, else 24-bit.
bool AllocateOutput(image::TIEBitmap& bitmap, int width, int height, bool deep, io::TIEProgressRec& progress) {
  if (deep && bitmap.Allocate(width, height, image::ieRGB48) && bitmap.PixelFormat() == image::ieRGB48 &&
      bitmap.Width() == width && bitmap.Height() == height)
    return true;
  return AllocatePicture(bitmap, width, height, image::ie24RGB, false, progress);
}

// Copies the picture LibRaw processed (RGB or grey, 8 or 16 bits a sample,
// rows packed) into the buffer.
void StoreProcessed(const TUnpackReport& report, const std::uint8_t* pixels, image::TIEBitmap& bitmap,
                    image::TIOParamsVals& params, io::TIEProgressRec& progress) {
  const int colors = report.Colors;
  const int bytesPerSample = report.Bits == 16 ? 2 : 1;
  const std::uint64_t rowBytes = std::uint64_t(report.Width) * static_cast<unsigned>(colors * bytesPerSample);
  if ((colors != 1 && colors != 3) || (report.Bits != 8 && report.Bits != 16) ||
      rowBytes * static_cast<unsigned>(report.Height) > report.Bytes) {
    progress.Fail(TIEFailureKind::InvalidData, "LibRaw developed a picture of another layout");
    return;
  }
  if (!AllocateOutput(bitmap, report.Width, report.Height, params.NativePixelFormat && report.Bits == 16, progress))
    return;
  const bool deep = bitmap.PixelFormat() == image::ieRGB48;
  for (int y = 0; y < report.Height; ++y) {
    const std::uint8_t* in = pixels + rowBytes * static_cast<unsigned>(y);
    std::uint8_t* out = bitmap.Scanline(y);
    for (int x = 0; x < report.Width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const std::uint8_t* sample = in + (static_cast<std::size_t>(x) * colors + (colors == 3 ? c : 0)) * bytesPerSample;
        std::uint16_t v = sample[0];
        // LibRaw's 16-bit samples are in the host's order.
        if (bytesPerSample == 2) std::memcpy(&v, sample, 2);
        if (deep)
          std::memcpy(out + (static_cast<std::size_t>(x) * 3 + c) * 2, &v, 2);
        else
          out[static_cast<std::size_t>(x) * 3 + (2 - c)] = static_cast<std::uint8_t>(bytesPerSample == 2 ? v >> 8 : v);
      }
    }
  }
  params.BitsPerSample = deep ? 16 : 8;
  params.SamplesPerPixel = 3;
  params.SetImageCount(1);
  const bool match = params.RawMatchThumbnail && params.ExifThumbnail != nullptr &&
                     !params.ExifThumbnail->IsEmpty() && params.ExifThumbnail->PixelFormat() == image::ie24RGB;
  if (match) raw_detail::MatchHistogram(bitmap, *params.ExifThumbnail);
  params.Width = bitmap.Width();
  params.Height = bitmap.Height();
}

void Decode(LibRaw& raw, std::vector<std::uint8_t>& data, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
            io::TIEProgressRec& progress) {
  const libraw_image_sizes_t& sizes = raw.imgdata.sizes;
  const bool process = LibRawProcesses(raw);
  const std::uint32_t filters = raw.imgdata.idata.filters;
  const int half = params.RawHalfSize && filters != 0 ? 1 : 0;
  const int border = half || process ? 0 : (filters != 0 ? 1 : 0);
  const int rowRepeat = Identified(raw, params).RowRepeat;
  const std::int64_t imageWidth = (std::int64_t(sizes.width) + half) >> half;
  const std::int64_t imageHeight = (std::int64_t(sizes.height) + half) >> half;
  const std::int64_t outWidth = imageWidth - 2 * border;
  const std::int64_t outHeight = (imageHeight - 2 * border) * (process ? 1 : rowRepeat);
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

  TUnpackJob job;
  job.Data = data.data();
  job.Size = data.size();
  job.Limits = params.Limits;
  job.Half = half != 0;
  job.Process = process;
  job.Deep = deep;
  job.AutoBalance = params.RawAutoWhiteBalance;
  // The unpacked image, or LibRaw's picture (pixel aspect stretches it, at
  // most to twice the larger side) in the widest samples it writes.
  const std::int64_t side = std::max(imageWidth, imageHeight) * 2;
  job.MaxBytes = std::min(process ? image::BytesOf(side * side, 6) : image::BytesOf(imageWidth * imageHeight, 8),
                          params.Limits.BufferBudget());
  TUnpackReport report;
  std::unique_ptr<TSharedMapping> pixels;
  if (!UnpackIsolated(job, std::max(rawPixels, imageWidth * imageHeight), report, pixels, progress)) return;
  progress.Report(70);

  if (process) {
    StoreProcessed(report, pixels->Data(), bitmap, params, progress);
    if (progress.IsAborting()) return;
    progress.Report(85);
    progress.Report(90);
    progress.Report(100);
    return;
  }

  // The levels unpacking settled.
  libraw_colordata_t& color = raw.imgdata.color;
  color.black = report.Black;
  std::memcpy(color.cblack, report.CBlack, sizeof color.cblack);
  color.maximum = report.Maximum;
  TRawCamera camera = Identified(raw, params);
  TRawImage image{report.Width, report.Height, reinterpret_cast<std::uint16_t(*)[4]>(pixels->Data())};
  if (image.Width != imageWidth || image.Height != imageHeight ||
      report.Bytes != std::uint64_t(imageWidth) * std::uint64_t(imageHeight) * 8) {
    progress.Fail(TIEFailureKind::InvalidData, "LibRaw unpacked a picture of another size");
    return;
  }

  raw_detail::TRawWhiteBalance wb{params.RawAutoWhiteBalance, params.RawCameraWhiteBalance, DevelopsToSrgb(params),
                                  params.RawRedScale, params.RawBlueScale};
  raw_detail::ScaleColors(image, camera, raw_detail::WhiteBalanceMultipliers(image, camera, wb));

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
  if (!progress.IsAborting() && params.AdjustOrientation) {
    ApplyOrientation(bitmap, raw_detail::OrientationOfFlip(raw->imgdata.sizes.flip));
    params.Width = bitmap.Width();
    params.Height = bitmap.Height();
  }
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
    // The loader asks this of every file with a raw's signs before it reads
    // one: LibRaw identifies it once, in the child, and says yes or no.
    if (ReadWholeFile(stream, limits, data, nullptr)) {
      const TIsolatedOutcome outcome = RunIsolated(
          [&] {
            std::unique_ptr<LibRaw> probe = NewLibRaw(limits);
            const bool known = probe->open_buffer(data.data(), data.size()) == LIBRAW_SUCCESS &&
                               probe->imgdata.sizes.width >= 3 && probe->imgdata.sizes.height >= 3;
            return known ? 0 : 1;
          },
          kStructureTimeoutMs);
      found = outcome.End == TIsolatedOutcome::TEnd::Exited && outcome.Code == 0;
    }
  } catch (...) {
    found = false;
  }
  stream.SetPosition(start);
  return found;
}

}  // namespace tintavo::formats
