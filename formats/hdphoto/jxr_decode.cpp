#include "formats/hdphoto/jxr_decode.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "image/convert.h"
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
  // Colour samples stored multiplied by alpha.
  bool Premultiplied = false;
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
    {&GUID_PKPixelFormat32bppPBGRA, "32bppPBGRA", nullptr, TJxrLayout::BGR32, true},
    {&GUID_PKPixelFormat32bppRGB, "32bppRGB", nullptr, TJxrLayout::RGB32},
    {&GUID_PKPixelFormat32bppRGBA, "32bppRGBA", nullptr, TJxrLayout::RGB32},
    {&GUID_PKPixelFormat32bppPRGBA, "32bppPRGBA", nullptr, TJxrLayout::RGB32, true},
    {&GUID_PKPixelFormat16bppRGB555, "16bppRGB555", nullptr, TJxrLayout::RGB555},
    {&GUID_PKPixelFormat16bppRGB565, "16bppRGB565", nullptr, TJxrLayout::RGB565},
    {&GUID_PKPixelFormat32bppRGB101010, "32bppRGB101010", nullptr, TJxrLayout::RGB101010},
    {&GUID_PKPixelFormat48bppRGB, "48bppRGB", nullptr, TJxrLayout::RGB48},
    {&GUID_PKPixelFormat64bppRGBA, "64bppRGBA", nullptr, TJxrLayout::RGBA64},
    {&GUID_PKPixelFormat64bppPRGBA, "64bppPRGBA", nullptr, TJxrLayout::RGBA64, true},
    {&GUID_PKPixelFormat48bppRGBFixedPoint, "48bppRGBFixedPoint", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat48bppRGBHalf, "48bppRGBHalf", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat64bppRGBFixedPoint, "64bppRGBFixedPoint", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat64bppRGBHalf, "64bppRGBHalf", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat96bppRGBFixedPoint, "96bppRGBFixedPoint", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat96bppRGBFloat, "96bppRGBFloat", nullptr, TJxrLayout::RGBFloat96},
    // Read as it stands (the fourth float unused): no conversion pass.
    {&GUID_PKPixelFormat128bppRGBFloat, "128bppRGBFloat", nullptr, TJxrLayout::RGBAFloat128},
    {&GUID_PKPixelFormat128bppRGBFixedPoint, "128bppRGBFixedPoint", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat32bppRGBE, "32bppRGBE", &GUID_PKPixelFormat96bppRGBFloat, TJxrLayout::RGBFloat96},
    {&GUID_PKPixelFormat64bppRGBAFixedPoint, "64bppRGBAFixedPoint", &GUID_PKPixelFormat128bppRGBAFloat, TJxrLayout::RGBAFloat128},
    {&GUID_PKPixelFormat64bppRGBAHalf, "64bppRGBAHalf", &GUID_PKPixelFormat128bppRGBAFloat, TJxrLayout::RGBAFloat128},
    {&GUID_PKPixelFormat128bppRGBAFixedPoint, "128bppRGBAFixedPoint", &GUID_PKPixelFormat128bppRGBAFloat, TJxrLayout::RGBAFloat128},
    {&GUID_PKPixelFormat128bppRGBAFloat, "128bppRGBAFloat", nullptr, TJxrLayout::RGBAFloat128},
    {&GUID_PKPixelFormat128bppPRGBAFloat, "128bppPRGBAFloat", nullptr, TJxrLayout::RGBAFloat128, true},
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
// A colour sample stored multiplied by its alpha, back to the colour itself:
// a translucent pixel keeps its colour when the alpha goes. A clear pixel
// has no colour left to recover and stays black.
std::uint8_t Unpremultiply8(unsigned c, unsigned a) {
  if (a == 0) return 0;
  return static_cast<std::uint8_t>(std::min<unsigned>(255, (c * 255 + a / 2) / a));
}
std::uint8_t Unpremultiply16(unsigned c, unsigned a) {
  if (a == 0) return 0;
  return static_cast<std::uint8_t>(std::min<unsigned>(65535, (c * 65535 + a / 2) / a) >> 8);
}

std::uint8_t FiveBits(unsigned v) { return static_cast<std::uint8_t>(((v & 31) << 3) | ((v & 31) >> 2)); }
std::uint8_t SixBits(unsigned v) { return static_cast<std::uint8_t>(((v & 63) << 2) | ((v & 63) >> 4)); }

// Ink amounts (0 = no ink, `step` bytes apart, most significant byte last
// of `sampleBytes`) into the buffer's inverted CMYK, then into blue, green,
// red.
void CmykToBgr(const std::uint8_t* s, std::uint8_t* d, int width, int step, int sampleBytes,
               std::vector<std::uint8_t>& scratch) {
  scratch.resize(static_cast<std::size_t>(width) * 4);
  for (int x = 0; x < width; ++x, s += step)
    for (int c = 0; c < 4; ++c)
      scratch[std::size_t(x) * 4 + c] = static_cast<std::uint8_t>(255 - s[c * sampleBytes + sampleBytes - 1]);
  image::ConvertRow(image::kConvertCMYKInv, scratch.data(), d, width);
}

// One decoded row into a row of the 24-bit buffer (blue, green, red).
void RowTo24(TJxrLayout layout, bool premultiplied, const std::uint8_t* s, std::uint8_t* d, int width,
             std::vector<std::uint8_t>& scratch) {
  if (premultiplied) {
    switch (layout) {
      case TJxrLayout::BGR32:
        for (int x = 0; x < width; ++x, s += 4, d += 3)
          d[0] = Unpremultiply8(s[0], s[3]), d[1] = Unpremultiply8(s[1], s[3]), d[2] = Unpremultiply8(s[2], s[3]);
        return;
      case TJxrLayout::RGB32:
        for (int x = 0; x < width; ++x, s += 4, d += 3)
          d[0] = Unpremultiply8(s[2], s[3]), d[1] = Unpremultiply8(s[1], s[3]), d[2] = Unpremultiply8(s[0], s[3]);
        return;
      case TJxrLayout::RGBA64:
        for (int x = 0; x < width; ++x, s += 8, d += 3) {
          const unsigned a = WordAt(s + 6);
          d[0] = Unpremultiply16(WordAt(s + 4), a), d[1] = Unpremultiply16(WordAt(s + 2), a),
          d[2] = Unpremultiply16(WordAt(s), a);
        }
        return;
      case TJxrLayout::RGBAFloat128:
        for (int x = 0; x < width; ++x, s += 16, d += 3) {
          const float a = FloatAt(s + 12);
          const auto plain = [a](float c) { return a > 0 ? c / a : 0.0f; };
          d[0] = LinearToByte(plain(FloatAt(s + 8))), d[1] = LinearToByte(plain(FloatAt(s + 4))),
          d[2] = LinearToByte(plain(FloatAt(s)));
        }
        return;
      default:
        break;
    }
  }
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

// Whether jxrlib's samples are the buffer's bytes as they stand, so that it
// decodes straight into the buffer's rows.
bool StoredAsIs(TJxrLayout layout, image::TIEPixelKind kind) {
  return (layout == TJxrLayout::BGR24 && kind == image::ie24RGB) ||
         (layout == TJxrLayout::BlackWhite && kind == image::ie1g) ||
         (layout == TJxrLayout::Gray8 && kind == image::ie8g) ||
         (layout == TJxrLayout::Gray16 && kind == image::ie16gray) ||
         (layout == TJxrLayout::RGB48 && kind == image::ieRGB48) ||
         (layout == TJxrLayout::CMYK32 && kind == image::ieCMYK);
}

// Writable shared or private memory, taken in at once rather than a page
// fault per page.
std::uint8_t* MapPopulated(std::int64_t bytes, int fd) {
  const int flags = (fd >= 0 ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS) | MAP_POPULATE;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE, flags, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

}  // namespace

image::TIEPixelKind JxrTargetKind(TJxrLayout layout, bool native) {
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

namespace {

// One decode of `size` bytes at `data` into the buffer's rows; `rows`
// gives the memory for them once their size is known (the pixel file, or
// memory of the child's own for a second decode). Fills `report`.
template <typename RowsFor>
int DecodeFrame(const std::uint8_t* data, std::size_t size, const TJxrJob& job, TJxrReport& report,
                RowsFor rowsFor, std::uint8_t*& rowsOut) {
  // Objects are left for the process's exit to free: the child ends right
  // after its decodes.
  WMPStream* stream = nullptr;
  ERR err = CreateWS_Memory(&stream, const_cast<std::uint8_t*>(data), size);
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
  report.WholeRows = height;
  if (width <= 0 || height <= 0)
    return Refuse(report, TIEFailureKind::InvalidData, "the frame is empty", WMP_errInvalidParameter);

  const TFormatRow* row = nullptr;
  for (const TFormatRow& candidate : kFormats)
    if (IsEqualGUID(source, *candidate.Source)) row = &candidate;
  if (row == nullptr)
    return Refuse(report, TIEFailureKind::Unsupported, "no path for the frame's pixel format", WMP_errUnsupportedFormat);
  report.Layout = row->Layout;
  std::snprintf(report.FormatName, sizeof report.FormatName, "%s", row->Name);

  // The buffer's rows go into the pixel file. jxrlib decodes in the source
  // format and converts in place, so its rows are as wide as the wider of
  // the two; where they are not the buffer's bytes as they stand, it decodes
  // into memory of the child's own and each row is converted once.
  const image::TIEPixelKind kind = JxrTargetKind(row->Layout, job.Native);
  const std::int64_t stride = image::RowBytesFor(width, image::PixelKindBits(kind), job.RowAlign);
  report.Stride = stride;
  const std::int64_t sourceRow = (FormatBits(source) * width + 7) / 8;
  if (sourceRow <= 0)
    return Refuse(report, TIEFailureKind::Unsupported, "jxrlib does not know the frame's pixel format", WMP_errUnsupportedFormat);
  const std::int64_t decodeStride = std::max(sourceRow, JxrLayoutRowBytes(row->Layout, width));
  if (job.HeaderOnly) return 0;

  const bool direct = row->ConvertTo == nullptr && StoredAsIs(row->Layout, kind) && decodeStride <= stride;
  const std::int64_t bytes = image::BytesOf(height, stride);
  const std::int64_t decodeBytes = direct ? 0 : image::BytesOf(height, decodeStride);
  if (stride <= 0 || bytes > job.MaxPixelBytes || decodeBytes > job.MaxPixelBytes - bytes || decodeStride > UINT32_MAX ||
      stride > UINT32_MAX)
    return Refuse(report, TIEFailureKind::OverLimit, image::LimitBreachText(image::TIELimitBreach::CodecMemory),
                  WMP_errOutOfMemory);
  std::uint8_t* rows = rowsFor(bytes);
  if (rows == nullptr)
    return Refuse(report, TIEFailureKind::OverLimit, "no memory for the decoded frame", WMP_errOutOfMemory);
  rowsOut = rows;
  std::uint8_t* decoded = direct ? rows : MapPopulated(decodeBytes, -1);
  if (decoded == nullptr)
    return Refuse(report, TIEFailureKind::OverLimit, "no memory for the decoded frame", WMP_errOutOfMemory);
  const std::int64_t step = direct ? stride : decodeStride;

  // jxrlib leaves the alpha samples out unless asked; premultiplied colour
  // needs them to be undone.
  if (row->Premultiplied) decoder->WMP.wmiSCP.uAlphaMode = 2;
  const PKRect rect{0, 0, width, height};
  if (row->ConvertTo != nullptr) {
    PKFormatConverter* converter = nullptr;
    if (Failed(err = PKCodecFactory_CreateFormatConverter(&converter)) ||
        Failed(err = converter->Initialize(converter, decoder, nullptr, *row->ConvertTo)))
      return Refuse(report, TIEFailureKind::Unsupported, "jxrlib cannot convert the frame's samples", err);
    err = converter->Copy(converter, &rect, decoded, static_cast<U32>(step));
  } else {
    err = decoder->Copy(decoder, &rect, decoded, static_cast<U32>(step));
  }
  if (Failed(err)) return Refuse(report, TIEFailureKind::InvalidData, "jxrlib cannot decode the frame", err);

  const std::size_t used = static_cast<std::size_t>(JxrLayoutRowBytes(row->Layout, width));
  std::vector<std::uint8_t> scratch;
  for (std::int64_t y = 0; y < height; ++y) {
    std::uint8_t* d = rows + y * stride;
    const std::uint8_t* s = decoded + y * step;
    if (kind == image::ieCMYK) {
      // The buffer keeps CMYK inverted (255 = no ink).
      for (std::size_t i = 0; i < used; ++i) d[i] = static_cast<std::uint8_t>(255 - s[i]);
    } else if (direct) {
      continue;
    } else if (kind == image::ie24RGB) {
      RowTo24(row->Layout, row->Premultiplied, s, d, width, scratch);
    } else {
      std::memcpy(d, s, used);
    }
  }
  return 0;
}

// The file's bytes, and past its end `fill` up to `paddedSize`.
std::vector<std::uint8_t> Padded(const TJxrJob& job, std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(job.PaddedSize, fill);
  std::memcpy(bytes.data(), job.Data, job.Size);
  return bytes;
}

}  // namespace

int JxrDecodeInChild(const TJxrJob& job, TJxrReport& report, int pixelFile) {
  report = TJxrReport{};
  report.Magic = kJxrReportMagic;
  // The pixel file's pages are reserved first: a shortage then fails here
  // rather than killing the child at the first row written.
  const auto toPixelFile = [pixelFile](std::int64_t bytes) -> std::uint8_t* {
    if (::posix_fallocate(pixelFile, 0, static_cast<off_t>(bytes)) != 0) return nullptr;
    return MapPopulated(bytes, pixelFile);
  };
  std::uint8_t* rows = nullptr;
  if (job.HeaderOnly || job.PaddedSize <= job.Size) return DecodeFrame(job.Data, job.Size, job, report, toPixelFile, rows);

  // A cut file: jxrlib decodes whatever follows the cut as data, and says
  // nothing. Decoded once with the missing bytes all zero and once all
  // ones, the rows that come out the same in both depend on no missing
  // byte; the first row that differs is where the file's picture ends.
  std::vector<std::uint8_t> zeros;
  std::vector<std::uint8_t> ones;
  try {
    zeros = Padded(job, 0x00);
    ones = Padded(job, 0xFF);
  } catch (const std::bad_alloc&) {
    return Refuse(report, TIEFailureKind::OverLimit, "no memory to read the cut file", WMP_errOutOfMemory);
  }
  if (const int status = DecodeFrame(zeros.data(), zeros.size(), job, report, toPixelFile, rows); status != 0 ||
      report.FailureKind != 0)
    return status;
  TJxrReport second{};
  std::uint8_t* otherRows = nullptr;
  const auto toOwnMemory = [](std::int64_t bytes) { return MapPopulated(bytes, -1); };
  if (const int status = DecodeFrame(ones.data(), ones.size(), job, second, toOwnMemory, otherRows); status != 0)
    return status;
  if (second.FailureKind != 0 || otherRows == nullptr || second.Stride != report.Stride ||
      second.Height != report.Height) {
    report.WholeRows = 0;
    return 0;
  }
  const std::size_t stride = static_cast<std::size_t>(report.Stride);
  int whole = 0;
  while (whole < report.Height &&
         std::memcmp(rows + std::size_t(whole) * stride, otherRows + std::size_t(whole) * stride, stride) == 0)
    ++whole;
  report.WholeRows = whole;
  return 0;
}

}  // namespace tintavo::formats
