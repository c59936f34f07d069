#include "formats/hdphoto/hdphoto.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "formats/codecs/picture_buffer.h"
#include "formats/hdphoto/hdp_container.h"
#include "formats/hdphoto/isolated_run.h"
#include "formats/hdphoto/jxr_decode.h"
#include "formats/tiff/tiff.h"
#include "image/convert.h"
#include "image/limits.h"

namespace tintavo::formats {
namespace {

using image::TIEFailureKind;
using image::TIEPixelKind;

// A flat picture coded at the lowest quality spends about one byte on 500
// pixels; a file announcing many more pixels per byte than this cannot hold
// the picture.
constexpr std::int64_t kBestPixelsPerByte = std::int64_t(1) << 14;
// jxrlib keeps a few macroblock rows of 32-bit samples per channel (up to
// sixteen) beside the picture.
constexpr std::int64_t kCodecRowBytesPerPixel = 16 * 4 * 16 * 3;
// The child is given a minute, and two seconds more per million pixels,
// before it counts as hung.
constexpr int kBaseTimeoutMs = 60000;
constexpr std::int64_t kTimeoutMsPerMegapixel = 2000;
constexpr std::int64_t kLargestSampleBytes = 16;

// An owned file descriptor.
struct TFd {
  int Fd = -1;
  explicit TFd(int fd) : Fd(fd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

// A mapping that is unmapped on every exit.
struct TMapping {
  void* Address = MAP_FAILED;
  std::size_t Bytes = 0;
  TMapping(std::size_t bytes, int prot, int flags, int fd) : Bytes(bytes) {
    if (bytes > 0) Address = ::mmap(nullptr, bytes, prot, flags, fd, 0);
  }
  TMapping(const TMapping&) = delete;
  TMapping& operator=(const TMapping&) = delete;
  ~TMapping() {
    if (Address != MAP_FAILED) ::munmap(Address, Bytes);
  }
  bool Ok() const { return Address != MAP_FAILED; }
  const std::uint8_t* Bytes8() const { return static_cast<const std::uint8_t*>(Address); }
};

// The buffer format of a frame: black-and-white always stays 1 bit, the
// native formats of the table only when asked for, everything else 24-bit.
TIEPixelKind TargetKind(TJxrLayout layout, bool native) {
  if (layout == TJxrLayout::BlackWhite) return image::ie1g;
  if (!native) return image::ie24RGB;
  switch (layout) {
    case TJxrLayout::Gray8: return image::ie8g;
    case TJxrLayout::Gray16: return image::ie16gray;
    case TJxrLayout::RGB48: return image::ieRGB48;
    case TJxrLayout::CMYK32: return image::ieCMYK;
    default: return image::ie24RGB;
  }
}

// Linear light (scRGB) to an sRGB byte, clipped.
std::uint8_t LinearToByte(float value) {
  if (!(value > 0)) return 0;
  if (value >= 1) return 255;
  const double encoded = value <= 0.0031308 ? 12.92 * value : 1.055 * std::pow(value, 1 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(std::lround(encoded * 255));
}

float FloatAt(const std::uint8_t* p) {
  float value;
  std::memcpy(&value, p, sizeof value);
  return value;
}
std::uint16_t WordAt(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t LongAt(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint8_t FiveBits(unsigned v) { return static_cast<std::uint8_t>(((v & 31) << 3) | ((v & 31) >> 2)); }
std::uint8_t SixBits(unsigned v) { return static_cast<std::uint8_t>(((v & 63) << 2) | ((v & 63) >> 4)); }

// Ink amounts (0 = no ink, `step` bytes apart, most significant byte at
// `high`) into the buffer's inverted CMYK, then into blue, green, red.
void CmykToBgr(const std::uint8_t* s, std::uint8_t* d, int width, int step, int sampleBytes,
               std::vector<std::uint8_t>& scratch) {
  scratch.resize(static_cast<std::size_t>(width) * 4);
  for (int x = 0; x < width; ++x, s += step)
    for (int c = 0; c < 4; ++c) scratch[std::size_t(x) * 4 + c] = static_cast<std::uint8_t>(255 - s[c * sampleBytes + sampleBytes - 1]);
  image::ConvertRow(image::kConvertCMYKInv, scratch.data(), d, width);
}

// One decoded row into a row of the 24-bit buffer (blue, green, red).
void RowTo24(TJxrLayout layout, const std::uint8_t* s, std::uint8_t* d, int width, std::vector<std::uint8_t>& scratch) {
  switch (layout) {
    case TJxrLayout::Gray8:
      image::ConvertRow(image::kConvertGray8, s, d, width);
      return;
    case TJxrLayout::Gray16:
      for (int x = 0; x < width; ++x, s += 2, d += 3) d[0] = d[1] = d[2] = s[1];
      return;
    case TJxrLayout::GrayFloat:
      for (int x = 0; x < width; ++x, s += 4, d += 3) d[0] = d[1] = d[2] = LinearToByte(FloatAt(s));
      return;
    case TJxrLayout::BGR24:
      std::memcpy(d, s, static_cast<std::size_t>(width) * 3);
      return;
    case TJxrLayout::RGB24:
      image::ConvertRow(image::kConvertRGB, s, d, width);
      return;
    case TJxrLayout::BGR32:
      for (int x = 0; x < width; ++x, s += 4, d += 3) d[0] = s[0], d[1] = s[1], d[2] = s[2];
      return;
    case TJxrLayout::RGB32:
      for (int x = 0; x < width; ++x, s += 4, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
      return;
    case TJxrLayout::RGB555:
      for (int x = 0; x < width; ++x, s += 2, d += 3) {
        const unsigned v = WordAt(s);
        d[0] = FiveBits(v), d[1] = FiveBits(v >> 5), d[2] = FiveBits(v >> 10);
      }
      return;
    case TJxrLayout::RGB565:
      for (int x = 0; x < width; ++x, s += 2, d += 3) {
        const unsigned v = WordAt(s);
        d[0] = FiveBits(v), d[1] = SixBits(v >> 5), d[2] = FiveBits(v >> 11);
      }
      return;
    case TJxrLayout::RGB101010:
      for (int x = 0; x < width; ++x, s += 4, d += 3) {
        const std::uint32_t v = LongAt(s);
        d[0] = static_cast<std::uint8_t>((v >> 2) & 255), d[1] = static_cast<std::uint8_t>((v >> 12) & 255),
        d[2] = static_cast<std::uint8_t>((v >> 22) & 255);
      }
      return;
    case TJxrLayout::RGB48:
      image::ConvertRow(image::kConvertRGB48LE, s, d, width);
      return;
    case TJxrLayout::RGBA64:
      for (int x = 0; x < width; ++x, s += 8, d += 3) d[0] = s[5], d[1] = s[3], d[2] = s[1];
      return;
    case TJxrLayout::RGBFloat96:
    case TJxrLayout::RGBAFloat128: {
      const int step = layout == TJxrLayout::RGBFloat96 ? 12 : 16;
      for (int x = 0; x < width; ++x, s += step, d += 3)
        d[0] = LinearToByte(FloatAt(s + 8)), d[1] = LinearToByte(FloatAt(s + 4)), d[2] = LinearToByte(FloatAt(s));
      return;
    }
    case TJxrLayout::CMYK32:
      CmykToBgr(s, d, width, 4, 1, scratch);
      return;
    case TJxrLayout::CMYKA40:
      CmykToBgr(s, d, width, 5, 1, scratch);
      return;
    case TJxrLayout::CMYK64:
      CmykToBgr(s, d, width, 8, 2, scratch);
      return;
    case TJxrLayout::CMYKA80:
      CmykToBgr(s, d, width, 10, 2, scratch);
      return;
    case TJxrLayout::BlackWhite:
    case TJxrLayout::None:
      return;
  }
}

// One decoded row into a buffer row of its own format.
void RowToNative(TJxrLayout layout, const std::uint8_t* s, std::uint8_t* d, int width) {
  const std::size_t bytes = static_cast<std::size_t>(JxrLayoutRowBytes(layout, width));
  if (layout == TJxrLayout::CMYK32) {
    // The buffer keeps CMYK inverted.
    for (std::size_t i = 0; i < bytes; ++i) d[i] = static_cast<std::uint8_t>(255 - s[i]);
    return;
  }
  std::memcpy(d, s, bytes);
}

// Trunc of a resolution the file gives as a float; one that is no number or
// out of range counts as none (the front then puts in its default).
int TruncatedDpi(float resolution) {
  if (!(resolution >= 0 && resolution < 2147483648.0f)) return 0;
  return static_cast<int>(std::trunc(resolution));
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

// Runs jxrlib over `data` in a child process. False, with the reason set,
// when the child failed or did not come back.
bool RunDecoder(const TJxrJob& job, std::int64_t pixels, int pixelFile, TJxrReport& report,
                io::TIEProgressRec& progress) {
  TMapping shared(sizeof(TJxrReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1);
  if (!shared.Ok()) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory to start the HD Photo decoder");
    return false;
  }
  auto* childReport = static_cast<TJxrReport*>(shared.Address);
  const std::int64_t timeout = kBaseTimeoutMs + pixels / 1000000 * kTimeoutMsPerMegapixel;
  const TIsolatedOutcome outcome = RunIsolated(
      [&] { return JxrDecodeInChild(job, *childReport, pixelFile); },
      static_cast<int>(std::min<std::int64_t>(timeout, INT32_MAX)));
  std::memcpy(&report, childReport, sizeof report);
  report.Text[sizeof report.Text - 1] = '\0';
  const std::string printed = FirstLine(outcome.Output);
  const std::string said = printed.empty() ? std::string() : ": " + printed;
  switch (outcome.End) {
    case TIsolatedOutcome::TEnd::NotStarted:
      progress.Fail(TIEFailureKind::MissingCodec, "the HD Photo decoder could not be started");
      return false;
    case TIsolatedOutcome::TEnd::TimedOut:
      progress.Fail(TIEFailureKind::InvalidData, "jxrlib did not finish the frame in time");
      return false;
    case TIsolatedOutcome::TEnd::Crashed:
      progress.Fail(TIEFailureKind::InvalidData,
                    "jxrlib stopped on damaged data (signal " + std::to_string(outcome.Code) + ")" + said);
      return false;
    case TIsolatedOutcome::TEnd::Exited:
      break;
  }
  if (outcome.Code != 0 || report.Magic != kJxrReportMagic) {
    progress.Fail(TIEFailureKind::InvalidData, "jxrlib ended without a result" + said);
    return false;
  }
  if (report.FailureKind != 0) {
    const auto kind = static_cast<TIEFailureKind>(
        std::clamp<int>(report.FailureKind, 1, static_cast<int>(TIEFailureKind::MissingCodec)));
    progress.Fail(kind, report.Text + said);
    return false;
  }
  return true;
}

void ReadHdp(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
             io::TIEProgressRec& progress, bool preview) {
  const std::int64_t start = stream.Position();
  const std::int64_t fileBytes = std::max<std::int64_t>(0, stream.Size() - start);
  if (!params.Limits.AllowsCodecMemory(fileBytes)) {
    progress.Fail(TIEFailureKind::OverLimit, "the file is larger than a load may hold");
    return;
  }
  // jxrlib decodes in a child process, which gets the file as this copy.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(fileBytes));
  const std::int64_t got = fileBytes > 0 ? stream.Read(data.data(), fileBytes) : 0;
  data.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));

  // Sizes are checked before jxrlib sees a byte.
  THdpContainer container;
  const THdpParseResult parsed = ParseHdpContainer(data, container);
  if (!parsed.Ok) {
    progress.Fail(parsed.Kind, parsed.Text);
    return;
  }
  const std::int64_t width = container.Image.Width;
  const std::int64_t height = container.Image.Height;
  const std::int64_t pixels = width * height;
  if (!image::FileCanBack(pixels, container.ImageBytes, kBestPixelsPerByte)) {
    progress.Fail(TIEFailureKind::OverLimit, "the file is too small for the picture it announces");
    return;
  }
  // The largest buffer of the table (48-bit) and the decoder's rows.
  const std::int64_t bufferBytes = image::BytesOf(height, image::RowBytesFor(width, 48));
  if (width > INT32_MAX || height > INT32_MAX ||
      !params.Limits.Allows(width, height, bufferBytes + image::BytesOf(width, kCodecRowBytesPerPixel))) {
    progress.Fail(TIEFailureKind::OverLimit, "the picture needs more memory than allowed");
    return;
  }

  TJxrJob job;
  job.Data = data.data();
  job.Size = data.size();
  job.FrameIndex = params.ImageIndex;
  job.HeaderOnly = preview;
  // The decoded block may take up to the widest sample layout; the rest of
  // the budget goes to it.
  job.MaxPixelBytes = std::min(image::BytesOf(pixels, kLargestSampleBytes),
                               std::max<std::int64_t>(0, params.Limits.BufferBudget() - bufferBytes));
  TFd pixelFile(::memfd_create("tintavo-hdp", MFD_CLOEXEC));
  if (pixelFile.Fd < 0) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for the decoded frame");
    return;
  }
  TJxrReport report;
  if (!RunDecoder(job, pixels, pixelFile.Fd, report, progress)) return;

  // The child's word is checked like the file's.
  const TJxrLayout layout = report.Layout;
  const int bits = JxrLayoutBits(layout);
  if (bits == 0 || report.Width <= 0 || report.Height <= 0 || std::int64_t(report.Width) * report.Height > pixels) {
    progress.Fail(TIEFailureKind::InvalidData, "jxrlib describes a frame the file does not announce");
    return;
  }
  const TIEPixelKind kind = TargetKind(layout, params.NativePixelFormat);

  // Metadata from the TIFF-structured directory first: the frame's own
  // facts below override what it says.
  stream.SetPosition(start);
  ReadTIFFParams(stream, params);
  stream.SetPosition(start + got);
  params.SourceWidth = params.Width = report.Width;
  params.SourceHeight = params.Height = report.Height;
  params.SamplesPerPixel = image::PixelKindChannels(kind);
  params.BitsPerSample = image::PixelKindBits(kind) / std::max(1, params.SamplesPerPixel);
  params.SetDpiX(TruncatedDpi(report.ResolutionX));
  params.SetDpiY(TruncatedDpi(report.ResolutionY));
  params.HdpPixelFormat = report.FormatName;
  if (preview) return;

  const std::int64_t rowBytes = JxrLayoutRowBytes(layout, report.Width);
  struct stat st {};
  if (report.Stride < rowBytes || ::fstat(pixelFile.Fd, &st) != 0 ||
      image::BytesOf(report.Height, report.Stride) > st.st_size) {
    progress.Fail(TIEFailureKind::InvalidData, "jxrlib returned fewer rows than the frame has");
    return;
  }
  // Mapped in one go rather than a page fault per page.
  const TMapping rows(static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED | MAP_POPULATE, pixelFile.Fd);
  if (!rows.Ok()) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory to read the decoded frame");
    return;
  }
  if (!AllocatePicture(bitmap, report.Width, report.Height, kind, false, progress)) return;
  std::vector<std::uint8_t> scratch;
  for (int y = 0; y < report.Height; ++y) {
    const std::uint8_t* source = rows.Bytes8() + std::size_t(y) * static_cast<std::size_t>(report.Stride);
    if (kind == image::ie24RGB)
      RowTo24(layout, source, bitmap.Scanline(y), report.Width, scratch);
    else
      RowToNative(layout, source, bitmap.Scanline(y), report.Width);
  }
}

}  // namespace

void HDPReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview) {
  progress.Report(0);
  try {
    ReadHdp(stream, bitmap, params, progress, preview);
  } catch (...) {
    progress.Report(100);
    throw;
  }
  progress.Report(100);
}

void HDPReadStep(io::TIEReadContext& context) {
  HDPReadStream(context.Stream, context.Bitmap, context.Params, context.Progress, false);
}

int HDPImageCount(io::TIEStream& stream) { return IsHDPhotoStream(stream) ? 1 : 0; }

}  // namespace tintavo::formats
