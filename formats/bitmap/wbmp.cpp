#include "formats/bitmap/wbmp.h"

#include <cstdint>

#include "image/limits.h"
#include "image/settings.h"

namespace tintavo::formats {
namespace {

constexpr int kMaxIntegerBytes = 4;

// A multi-byte integer: 7 bits a byte, high bit set while more follow, at
// most four bytes (28 bits).
std::uint32_t ReadMultiByte(io::TIEStream& stream) {
  std::uint32_t value = 0;
  for (int i = 0; i < kMaxIntegerBytes; ++i) {
    std::uint8_t b = 0;
    if (stream.Read(&b, 1) != 1) break;
    value = value * 128 + (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  return value;
}

}  // namespace

void WBMPReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                    io::TIEProgressRec& progress, bool preview) {
  const std::uint32_t type = ReadMultiByte(stream);
  const std::uint32_t fixedHeader = ReadMultiByte(stream);
  const auto width = static_cast<int>(ReadMultiByte(stream));
  const auto height = static_cast<int>(ReadMultiByte(stream));
  if (type != 0 || fixedHeader != 0) {
    progress.Fail(image::TIEFailureKind::Unsupported, "WBMP type other than 0");
    return;
  }
  if (width == 0 || height == 0) {
    progress.Fail(image::TIEFailureKind::InvalidData, "picture of zero width or height");
    return;
  }
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  params.Width = params.SourceWidth = width;
  params.Height = params.SourceHeight = height;
  params.SetDpiX(image::GlobalSettings().DefaultDpiX);
  params.SetDpiY(image::GlobalSettings().DefaultDpiY);
  params.FreeColorMap();
  if (preview) return;

  progress.Begin(height);
  // Sides run up to 2^28 pixels: a large picture's rows must be in the file
  // before its memory is asked for; a small one cut short still loads.
  const std::int64_t rowBytes = (std::int64_t(width) + 7) / 8;
  const std::int64_t bufferBytes = image::BytesOf(height, image::RowBytesFor(width, 1));
  if (!params.Limits.Allows(width, height, bufferBytes)) {
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }
  if (bufferBytes > image::kFreeBufferBytes && !image::PlainFileCanBack(rowBytes, height, stream.Remaining())) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return;
  }
  if (!bitmap.Allocate(width, height, image::ie1g)) {
    progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the picture");
    return;
  }
  // WBMP's 1 = white is ie1g's own convention: rows go in as they are.
  for (int y = 0; y < height; ++y) {
    if (stream.Read(bitmap.Scanline(y), rowBytes) < rowBytes) return;
    progress.Report(static_cast<int>(y * progress.StepPercent));
  }
}

}  // namespace tintavo::formats
