#include "formats/hdphoto/jxr_decode.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "image/limits.h"

// jxrlib's headers define max and min as macros; they come last and the
// macros go at once.
#include <JXRGlue.h>
#undef max
#undef min

namespace tintavo::formats {
namespace {

using image::TIEFailureKind;

// Each pixel format jxrlib can decode to, the one-step jxrlib conversion to
// a layout we read (null: none needed), and that layout.
struct TFormatRow {
  const PKPixelFormatGUID* Source;
  const char* Name;
  const PKPixelFormatGUID* ConvertTo;
  TJxrLayout Layout;
};

const TFormatRow kFormats[] = {
    {&GUID_PKPixelFormatBlackWhite, "BlackWhite", nullptr, TJxrLayout::BlackWhite},
    {&GUID_PKPixelFormat8bppGray, "8bppGray", nullptr, TJxrLayout::Gray8},
    {&GUID_PKPixelFormat16bppGray, "16bppGray", nullptr, TJxrLayout::Gray16},
    {&GUID_PKPixelFormat16bppGrayFixedPoint, "16bppGrayFixedPoint", &GUID_PKPixelFormat32bppGrayFloat, TJxrLayout::GrayFloat},
    {&GUID_PKPixelFormat16bppGrayHalf, "16bppGrayHalf", &GUID_PKPixelFormat32bppGrayFloat, TJxrLayout::GrayFloat},
    {&GUID_PKPixelFormat32bppGrayFixedPoint, "32bppGrayFixedPoint", &GUID_PKPixelFormat32bppGrayFloat, TJxrLayout::GrayFloat},
    {&GUID_PKPixelFormat32bppGrayFloat, "32bppGrayFloat", nullptr, TJxrLayout::GrayFloat},
    {&GUID_PKPixelFormat24bppBGR, "24bppBGR", nullptr, TJxrLayout::BGR24},
    {&GUID_PKPixelFormat24bppRGB, "24bppRGB", nullptr, TJxrLayout::RGB24},
    {&GUID_PKPixelFormat32bppBGR, "32bppBGR", nullptr, TJxrLayout::BGR32},
    {&GUID_PKPixelFormat32bppBGRA, "32bppBGRA", nullptr, TJxrLayout::BGR32},
    {&GUID_PKPixelFormat32bppPBGRA, "32bppPBGRA", nullptr, TJxrLayout::BGR32},
    {&GUID_PKPixelFormat32bppRGB, "32bppRGB", nullptr, TJxrLayout::RGB32},
    {&GUID_PKPixelFormat32bppRGBA, "32bppRGBA", nullptr, TJxrLayout::RGB32},
    {&GUID_PKPixelFormat32bppPRGBA, "32bppPRGBA", nullptr, TJxrLayout::RGB32},
    {&GUID_PKPixelFormat16bppRGB555, "16bppRGB555", nullptr, TJxrLayout::RGB555},
    {&GUID_PKPixelFormat16bppRGB565, "16bppRGB565", nullptr, TJxrLayout::RGB565},
    {&GUID_PKPixelFormat32bppRGB101010, "32bppRGB101010", nullptr, TJxrLayout::RGB101010},
    {&GUID_PKPixelFormat48bppRGB, "48bppRGB", nullptr, TJxrLayout::RGB48},
    {&GUID_PKPixelFormat64bppRGBA, "64bppRGBA", nullptr, TJxrLayout::RGBA64},
    {&GUID_PKPixelFormat64bppPRGBA, "64bppPRGBA", nullptr, TJxrLayout::RGBA64},
    {&GUID_PKPixelFormat48bppRGBFixedPoint, "48bppRGBFixedPoint", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat48bppRGBHalf, "48bppRGBHalf", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat64bppRGBFixedPoint, "64bppRGBFixedPoint", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat64bppRGBHalf, "64bppRGBHalf", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat96bppRGBFixedPoint, "96bppRGBFixedPoint", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat96bppRGBFloat, "96bppRGBFloat", nullptr, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat128bppRGBFloat, "128bppRGBFloat", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat128bppRGBFixedPoint, "128bppRGBFixedPoint", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat32bppRGBE, "32bppRGBE", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat64bppRGBAFixedPoint, "64bppRGBAFixedPoint", &GUID_PKPixelFormat128bppRGBAFloat, TJxrLayout::RGBAFloat128},
    {&GUID_PKPixelFormat64bppRGBAHalf, "64bppRGBAHalf", &GUID_PKPixelFormat128bppRGBAFloat, TJxrLayout::RGBAFloat128},
    {&GUID_PKPixelFormat128bppRGBAFixedPoint, "128bppRGBAFixedPoint", &GUID_PKPixelFormat128bppRGBAFloat, TJxrLayout::RGBAFloat128},
    {&GUID_PKPixelFormat128bppRGBAFloat, "128bppRGBAFloat", nullptr, TJxrLayout::RGBAFloat128},
    {&GUID_PKPixelFormat128bppPRGBAFloat, "128bppPRGBAFloat", nullptr, TJxrLayout::RGBAFloat128},
    {&GUID_PKPixelFormat32bppCMYK, "32bppCMYK", nullptr, TJxrLayout::CMYK32},
    {&GUID_PKPixelFormat64bppCMYK, "64bppCMYK", nullptr, TJxrLayout::CMYK64},
    {&GUID_PKPixelFormat40bppCMYKAlpha, "40bppCMYKAlpha", nullptr, TJxrLayout::CMYKA40},
    {&GUID_PKPixelFormat80bppCMYKAlpha, "80bppCMYKAlpha", nullptr, TJxrLayout::CMYKA80},
};

void SetText(TJxrReport& report, const char* text, long code) {
  std::snprintf(report.Text, sizeof report.Text, "%s (jxrlib error %ld)", text, code);
}

int Refuse(TJxrReport& report, TIEFailureKind kind, const char* text, long code) {
  report.FailureKind = static_cast<std::int32_t>(kind);
  SetText(report, text, code);
  return 0;
}

// Bits per pixel jxrlib stores for a pixel format, 0 when it does not know it.
std::int64_t FormatBits(const PKPixelFormatGUID& format) {
  PKPixelInfo info{};
  info.pGUIDPixFmt = &format;
  if (Failed(PixelFormatLookup(&info, LOOKUP_FORWARD))) return 0;
  return info.cbitUnit;
}

}  // namespace

int JxrLayoutBits(TJxrLayout layout) {
  switch (layout) {
    case TJxrLayout::None: return 0;
    case TJxrLayout::BlackWhite: return 1;
    case TJxrLayout::Gray8: return 8;
    case TJxrLayout::Gray16: case TJxrLayout::RGB555: case TJxrLayout::RGB565: return 16;
    case TJxrLayout::BGR24: case TJxrLayout::RGB24: return 24;
    case TJxrLayout::GrayFloat: case TJxrLayout::BGR32: case TJxrLayout::RGB32: case TJxrLayout::RGB101010:
    case TJxrLayout::CMYK32: return 32;
    case TJxrLayout::CMYKA40: return 40;
    case TJxrLayout::RGB48: return 48;
    case TJxrLayout::RGBA64: case TJxrLayout::CMYK64: return 64;
    case TJxrLayout::CMYKA80: return 80;
    case TJxrLayout::RGBFloat96: return 96;
    case TJxrLayout::RGBAFloat128: return 128;
  }
  return 0;
}

std::int64_t JxrLayoutRowBytes(TJxrLayout layout, std::int64_t width) {
  return (width * JxrLayoutBits(layout) + 7) / 8;
}

int JxrDecodeInChild(const TJxrJob& job, TJxrReport& report, int pixelFile) {
  report = TJxrReport{};
  report.Magic = kJxrReportMagic;
  // Objects are left for the process's exit to free: the child ends right
  // after this call.
  WMPStream* stream = nullptr;
  ERR err = CreateWS_Memory(&stream, const_cast<std::uint8_t*>(job.Data), job.Size);
  if (Failed(err)) return Refuse(report, TIEFailureKind::OverLimit, "jxrlib cannot open the data", err);
  PKImageDecode* decoder = nullptr;
  err = PKImageDecode_Create_WMP(&decoder);
  if (Failed(err)) return Refuse(report, TIEFailureKind::OverLimit, "jxrlib cannot create its decoder", err);
  err = decoder->Initialize(decoder, stream);
  if (Failed(err)) return Refuse(report, TIEFailureKind::InvalidData, "jxrlib cannot read the header", err);

  U32 frames = 0;
  if (Failed(decoder->GetFrameCount(decoder, &frames)) || frames == 0) frames = 1;
  report.FrameCount = frames;
  if (job.FrameIndex < 0 || static_cast<U32>(job.FrameIndex) >= frames)
    return Refuse(report, TIEFailureKind::InvalidData, "the file has no such frame", WMP_errIndexNotFound);

  PKPixelFormatGUID source{};
  I32 width = 0, height = 0;
  Float resX = 0, resY = 0;
  if (Failed(err = decoder->GetPixelFormat(decoder, &source)) || Failed(err = decoder->GetSize(decoder, &width, &height)))
    return Refuse(report, TIEFailureKind::InvalidData, "jxrlib cannot describe the frame", err);
  if (Failed(decoder->GetResolution(decoder, &resX, &resY))) resX = resY = 0;
  report.Width = width;
  report.Height = height;
  report.ResolutionX = resX;
  report.ResolutionY = resY;
  if (width <= 0 || height <= 0)
    return Refuse(report, TIEFailureKind::InvalidData, "the frame is empty", WMP_errInvalidParameter);

  const TFormatRow* row = nullptr;
  for (const TFormatRow& candidate : kFormats)
    if (IsEqualGUID(source, *candidate.Source)) row = &candidate;
  if (row == nullptr)
    return Refuse(report, TIEFailureKind::Unsupported, "no path for the frame's pixel format", WMP_errUnsupportedFormat);
  report.Layout = row->Layout;
  std::snprintf(report.FormatName, sizeof report.FormatName, "%s", row->Name);

  // jxrlib decodes in the source format and converts in place, so rows
  // are as wide as the wider of the two.
  const std::int64_t sourceRow = (FormatBits(source) * width + 7) / 8;
  const std::int64_t stride = std::max(sourceRow, JxrLayoutRowBytes(row->Layout, width));
  report.Stride = stride;
  if (sourceRow <= 0)
    return Refuse(report, TIEFailureKind::Unsupported, "jxrlib does not know the frame's pixel format", WMP_errUnsupportedFormat);
  if (job.HeaderOnly) return 0;

  const std::int64_t bytes = image::BytesOf(height, stride);
  if (bytes > job.MaxPixelBytes || stride > UINT32_MAX)
    return Refuse(report, TIEFailureKind::OverLimit, "the frame needs more memory than allowed", WMP_errOutOfMemory);
  if (::ftruncate(pixelFile, static_cast<off_t>(bytes)) != 0)
    return Refuse(report, TIEFailureKind::OverLimit, "no memory for the decoded frame", WMP_errOutOfMemory);
  void* pixels =
      ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, pixelFile, 0);
  if (pixels == MAP_FAILED)
    return Refuse(report, TIEFailureKind::OverLimit, "no memory for the decoded frame", WMP_errOutOfMemory);

  const PKRect rect{0, 0, width, height};
  if (row->ConvertTo != nullptr) {
    PKFormatConverter* converter = nullptr;
    if (Failed(err = PKCodecFactory_CreateFormatConverter(&converter)) ||
        Failed(err = converter->Initialize(converter, decoder, nullptr, *row->ConvertTo)))
      return Refuse(report, TIEFailureKind::Unsupported, "jxrlib cannot convert the frame's samples", err);
    err = converter->Copy(converter, &rect, static_cast<U8*>(pixels), static_cast<U32>(stride));
  } else {
    err = decoder->Copy(decoder, &rect, static_cast<U8*>(pixels), static_cast<U32>(stride));
  }
  if (Failed(err)) return Refuse(report, TIEFailureKind::InvalidData, "jxrlib cannot decode the frame", err);
  return 0;
}

}  // namespace tintavo::formats
