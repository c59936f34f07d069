#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/jpeg_codec/jpeg_decode.h"
#include "formats/tiff/tiff_decode.h"

namespace tintavo::formats::tiff_detail {
namespace {

using image::TIEBitmap;
using image::TIEFailureKind;
using io::TIEProgressRec;

// No real JPEG stream holds more pixels per byte than this.
constexpr std::int64_t kJpegPixelsPerByte = 4096;

// Length of the JPEG stream at `start`: segments are skipped by their
// length, entropy-coded bytes passed over, and the end-of-image marker ends
// it. The whole stream is scanned at most once.
std::int64_t ScanJpegLength(io::TIEStream& stream, std::int64_t start) {
  io::TIEBufferedReadStream in(stream, 8192);
  in.SetPosition(start);
  const std::int64_t size = in.Size();
  std::uint8_t b = 0;
  while (in.Read(&b, 1) == 1) {
    if (b != 0xFF) continue;
    std::uint8_t m = 0;
    if (in.Read(&m, 1) != 1) break;
    if (m == 0xD9) return in.Position() - start;
    if ((m >= 0xC0 && m <= 0xCF) || (m >= 0xDA && m <= 0xFE)) {
      std::uint8_t len[2];
      if (in.Read(len, 2) != 2) break;
      const int length = (len[0] << 8) | len[1];
      if (length < 2) continue;
      in.Seek(length - 2, io::TSeekOrigin::Current);
      if (in.Position() >= size) break;
    } else if (m == 0xFF) {
      in.Seek(-1, io::TSeekOrigin::Current);
    }
  }
  return std::min(in.Position(), size) - start;
}

void Append(io::TIEStream& stream, std::int64_t at, std::int64_t count, std::vector<std::uint8_t>& out) {
  const std::int64_t size = stream.Size();
  if (at < 0 || at >= size || count <= 0) return;
  count = std::min(count, size - at);
  const std::size_t old = out.size();
  out.resize(old + static_cast<std::size_t>(count));
  stream.SetPosition(at);
  const std::int64_t got = stream.Read(out.data() + old, count);
  out.resize(old + static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
}

}  // namespace

void DecodeOldJpeg(const TIFFDirectory& /*dir*/, TTIFFVars& v, TIEBitmap& bitmap, TIEProgressRec& progress) {
  io::TIEStream& stream = *v.Stream;
  image::TIOParamsVals temp;
  if (v.Params != nullptr) {
    temp.Limits = v.Params->Limits;
    temp.JpegDctMethod = v.Params->JpegDctMethod;
  }
  if (v.StripByteCounts.empty()) {
    std::int64_t start = -1;
    if (v.JpegIfOffset != 0)
      start = PositionOf(v.Base, v.JpegIfOffset);
    else if (!v.StripOffsets.empty())
      start = PositionOf(v.Base, v.StripOffsets[0]);
    if (start < 0 || start >= stream.Size()) {
      progress.Fail(TIEFailureKind::InvalidData, "no JPEG data");
      return;
    }
    const std::int64_t length = ScanJpegLength(stream, start);
    std::vector<std::uint8_t> data;
    Append(stream, start, length, data);
    io::TIEMemoryStream jpeg(std::span<const std::uint8_t>(data.data(), data.size()));
    TJpegReadOptions options;
    options.PreScanIcc = true;
    options.CollectMetadata = false;
    JPEGReadStream(jpeg, bitmap, temp, progress, false, options);
    return;
  }

  const std::int64_t width = v.ImageWidth, height = v.ImageLength;
  if (width <= 0 || height <= 0 ||
      (v.Params != nullptr && !v.Params->Limits.Allows(width, height, image::BytesOf(height, width * 3)))) {
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }
  if (!image::FileCanBack(image::BytesOf(width, height), stream.Size() - v.Base, kJpegPixelsPerByte)) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return;
  }
  if (!bitmap.Allocate(static_cast<int>(width), static_cast<int>(height), image::ie24RGB)) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for the picture");
    return;
  }
  const std::size_t strips = v.StripOffsets.size();
  for (std::size_t r = 0; r < strips && !progress.IsAborting(); ++r) {
    const std::int64_t firstRow = static_cast<std::int64_t>(r) * v.RowsPerStrip;
    if (firstRow >= height) break;
    std::vector<std::uint8_t> data;
    if (v.JpegIfByteCount > 0) Append(stream, PositionOf(v.Base, v.JpegIfOffset), v.JpegIfByteCount, data);
    if (r > 0) {
      // Later strips lack the headers strip 0 begins with.
      std::uint8_t head[4] = {};
      stream.SetPosition(PositionOf(v.Base, v.StripOffsets[0]));
      if (stream.Read(head, 4) == 4) Append(stream, PositionOf(v.Base, v.StripOffsets[0]), ((head[2] << 8) | head[3]) + 2, data);
    }
    Append(stream, PositionOf(v.Base, v.StripOffsets[r]), r < v.StripByteCounts.size() ? v.StripByteCounts[r] : 0, data);
    io::TIEMemoryStream jpeg(std::span<const std::uint8_t>(data.data(), data.size()));
    TIEBitmap strip;
    strip.SetLocation(image::ieInMemory);
    TJpegReadOptions options;
    options.PreScanIcc = false;
    options.CollectMetadata = false;
    options.MaxRows = static_cast<int>(std::min<std::int64_t>(v.RowsPerStrip, height - firstRow));
    bool aborting = false;
    TIEProgressRec quiet;
    quiet.Aborting = &aborting;
    const int rows = JPEGReadStream(jpeg, strip, temp, strips == 1 ? progress : quiet, false, options);
    // A strip that delivered more than half its rows counts as read.
    if (strips == 1 && progress.IsAborting() && rows * 2 > options.MaxRows) *progress.Aborting = false;
    if (strips > 1 && aborting && rows * 2 <= options.MaxRows) {
      progress.Fail(TIEFailureKind::InvalidData, "JPEG strip " + std::to_string(r) + " is corrupt");
      break;
    }
    if (strip.PixelFormat() != image::ie24RGB) strip.ChangePixelFormat(image::ie24RGB);
    const std::int64_t copyRows = std::min<std::int64_t>({rows, strip.Height(), height - firstRow});
    const std::int64_t copyBytes = std::min<std::int64_t>(strip.Width(), width) * 3;
    for (std::int64_t y = 0; y < copyRows && strip.PixelFormat() == image::ie24RGB; ++y)
      std::memcpy(bitmap.Scanline(static_cast<int>(firstRow + y)), strip.Scanline(static_cast<int>(y)),
                  static_cast<std::size_t>(copyBytes));
    if (strips > 1) progress.Report(static_cast<int>(static_cast<double>(r) / static_cast<double>(strips) * 100));
  }
}

}  // namespace tintavo::formats::tiff_detail
