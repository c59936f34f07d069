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

#include "formats/shared/isolated_run.h"
#include "formats/shared/picture_buffer.h"
#include "formats/shared/whole_stream.h"
#include "formats/hdphoto/hdp_container.h"
#include "formats/hdphoto/jxr_decode.h"
#include "formats/hdphoto/jxr_symbols.h"
#include "formats/metadata/embedded_tiff.h"
#include "image/limits.h"
#include "io/truncation.h"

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
// What jxrlib may read past the end its directory gives, filled like the
// missing bytes when a cut file is decoded.
constexpr std::int64_t kPaddingSlack = 64 * 1024;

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
  TSharedMapping shared(sizeof(TJxrReport));
  if (!shared.Ok()) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory to start the HD Photo decoder");
    return false;
  }
  std::string missing;
  if (!JxrLibraryReady(missing)) {
    progress.Fail(TIEFailureKind::MissingCodec, missing);
    return false;
  }
  auto* childReport = static_cast<TJxrReport*>(static_cast<void*>(shared.Data()));
  const std::int64_t timeout = kBaseTimeoutMs + pixels / 1000000 * kTimeoutMsPerMegapixel;
  const TIsolatedOutcome outcome = RunIsolated(
      [&] { return JxrDecodeInChild(job, *childReport, pixelFile); },
      static_cast<int>(std::min<std::int64_t>(timeout, INT32_MAX)));
  std::memcpy(&report, childReport, sizeof report);
  report.Text[sizeof report.Text - 1] = '\0';
  const std::string printed = FirstLine(outcome.Output);
  TIsolatedTexts texts;
  texts.NotStarted = "the HD Photo decoder could not be started";
  texts.TimedOut = "jxrlib did not finish the frame in time";
  texts.Crashed = "jxrlib stopped on damaged data";
  texts.Failed = "jxrlib ended without a result";
  texts.Said = printed.empty() ? std::string() : ": " + printed;
  if (!IsolatedRunSucceeded(outcome, texts, progress)) return false;
  if (report.Magic != kJxrReportMagic) {
    progress.Fail(TIEFailureKind::InvalidData, texts.Failed + texts.Said);
    return false;
  }
  if (report.FailureKind != 0) {
    const auto kind = static_cast<TIEFailureKind>(
        std::clamp<int>(report.FailureKind, 1, static_cast<int>(TIEFailureKind::MissingCodec)));
    progress.Fail(kind, report.Text + texts.Said);
    return false;
  }
  return true;
}

void ReadHdp(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
             io::TIEProgressRec& progress, bool preview, image::TColor background) {
  const std::int64_t start = stream.Position();
  // jxrlib decodes in a child process, which gets the file as this copy.
  std::vector<std::uint8_t> data;
  if (!ReadRestOfStream(stream, params.Limits, data, &progress)) return;

  // Sizes are checked before jxrlib sees a byte.
  THdpContainer container;
  const THdpParseResult parsed = ParseHdpContainer(data, container);
  if (!parsed.Ok) {
    progress.Fail(parsed.Kind, parsed.Text);
    return;
  }
  const std::int64_t width = container.Image.Width;
  const std::int64_t height = container.Image.Height;
  // Sizes of up to 2^32 each would overflow their product.
  if (width > INT32_MAX || height > INT32_MAX) {
    progress.Fail(image::TIELimitBreach::BufferSide);
    return;
  }
  const std::int64_t pixels = width * height;
  if (!image::FileCanBack(pixels, container.ImageBytes, kBestPixelsPerByte)) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return;
  }
  // The largest buffer of the table (48-bit) and the decoder's rows.
  const std::int64_t bufferBytes = image::BytesOf(height, image::RowBytesFor(width, 48));
  if (width > INT32_MAX || height > INT32_MAX ||
      !params.Limits.Allows(width, height, bufferBytes + image::BytesOf(width, kCodecRowBytesPerPixel))) {
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }

  TJxrJob job;
  job.Data = data.data();
  job.Size = data.size();
  job.FrameIndex = params.ImageIndex;
  job.HeaderOnly = preview;
  job.Native = params.NativePixelFormat;
  job.RowAlign = bitmap.RowAlign();
  // The buffer's rows, and jxrlib's block of the widest sample layout
  // where it cannot decode straight into them, within the budget.
  job.MaxPixelBytes = std::min(bufferBytes + image::BytesOf(pixels, kLargestSampleBytes), params.Limits.BufferBudget());
  // A cut file: the child finds the rows its bytes still decide. No code
  // stream needs more bytes than its picture's widest samples.
  if (!preview && container.DeclaredEnd > data.size()) {
    const std::uint64_t missing = container.DeclaredEnd - data.size();
    if (missing > std::uint64_t(image::BytesOf(pixels, kLargestSampleBytes) + kPaddingSlack)) {
      progress.Fail(TIEFailureKind::InvalidData, "the directory announces more image data than the picture can hold");
      return;
    }
    job.PaddedSize = static_cast<std::size_t>(container.DeclaredEnd + kPaddingSlack);
  }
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
  const TIEPixelKind kind = JxrTargetKind(layout, params.NativePixelFormat);
  const int wholeRows = std::clamp(report.WholeRows, 0, report.Height);
  if (!preview && wholeRows == 0) {
    progress.Fail(TIEFailureKind::Truncated, "the file ends before the picture's first whole row");
    return;
  }

  // Metadata from the TIFF-structured directory first: the frame's own
  // facts below override what it says.
  stream.SetPosition(start);
  ReadTIFFParams(stream, params);
  stream.SetPosition(start + static_cast<std::int64_t>(data.size()));
  params.SourceWidth = params.Width = report.Width;
  params.SourceHeight = params.Height = report.Height;
  params.SamplesPerPixel = image::PixelKindChannels(kind);
  params.BitsPerSample = image::PixelKindBits(kind) / std::max(1, params.SamplesPerPixel);
  params.SetDpiX(TruncatedDpi(report.ResolutionX));
  params.SetDpiY(TruncatedDpi(report.ResolutionY));
  params.HdpPixelFormat = report.FormatName;
  if (preview) return;

  // The child wrote the buffer's rows into the pixel file: mapped, it
  // becomes the buffer, and no pixel is copied here.
  const std::int64_t stride = image::RowBytesFor(report.Width, image::PixelKindBits(kind), bitmap.RowAlign());
  const std::int64_t bytes = image::BytesOf(report.Height, stride);
  struct stat st {};
  if (report.Stride != stride || ::fstat(pixelFile.Fd, &st) != 0 || bytes > st.st_size) {
    progress.Fail(TIEFailureKind::InvalidData, "jxrlib returned fewer rows than the frame has");
    return;
  }
  // Taken in at once: the pages are the child's, already filled, and the
  // buffer's reader gets them without a page fault each.
  TSharedMapping rows(static_cast<std::size_t>(bytes), pixelFile.Fd);
  if (!rows.Ok()) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory to read the decoded frame");
    return;
  }
  if (bitmap.AdoptMapping(rows.Data(), rows.Size(), report.Width, report.Height, kind)) {
    rows.Release();
    bitmap.FreeAlphaPlane();
  } else {
    // A buffer that cannot take the mapping (a device bitmap) gets a copy.
    if (!AllocatePicture(bitmap, report.Width, report.Height, kind, false, progress)) return;
    const std::size_t rowBytes = static_cast<std::size_t>(std::min<std::int64_t>(stride, bitmap.RowBytes()));
    for (int y = 0; y < report.Height; ++y)
      std::memcpy(bitmap.Scanline(y), rows.Data() + std::size_t(y) * static_cast<std::size_t>(stride), rowBytes);
  }
  // A cut file keeps the rows its bytes decide; the rest shows the
  // background.
  if (wholeRows < report.Height) {
    io::FillMissingRows(bitmap, wholeRows, background);
    io::ReportTruncated(progress, io::EndsAtRowText(wholeRows, report.Height));
  }
}

}  // namespace

void HDPReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview, image::TColor background) {
  progress.Report(0);
  try {
    ReadHdp(stream, bitmap, params, progress, preview, background);
  } catch (...) {
    progress.Report(100);
    throw;
  }
  progress.Report(100);
}

void HDPReadStep(io::TIEReadContext& context) {
  HDPReadStream(context.Stream, context.Bitmap, context.Params, context.Progress, context.Preview, context.Background);
}

int HDPImageCount(io::TIEStream& stream) { return IsHDPhotoStream(stream) ? 1 : 0; }

}  // namespace tintavo::formats
