// The bitmap reader's header pass: the file header, the core, info and OS/2
// headers, the bit-field masks and the colour table, and the parameters
// they decide.
#include "formats/bitmap/bmp_detail.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "image/settings.h"
#include "io/byte_reader.h"

namespace tintavo::formats::bmp_detail {

using image::TIOParamsVals;
using image::TRGB;
using io::TIEProgressRec;
using io::TIEStream;
using io::TSeekOrigin;

namespace {

constexpr std::uint32_t kCoreHeaderSize = 12;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kV2HeaderSize = 52;  // the first size with room for the red, green, blue masks
constexpr std::uint32_t kV3HeaderSize = 56;  // the first size with room for the alpha mask too
constexpr std::uint32_t kOs2V2HeaderSize = 64;
constexpr std::uint32_t kOs2ShortHeaderSize = 16;
constexpr int kInfoArea = 64;

// Pixels per metre to dots per inch, rounded to nearest with halves to even,
// in exact integer arithmetic: dpi = ppm × 127 / 5000.
int PixelsPerMetreToDpi(std::int32_t ppm) {
  const std::int64_t num = std::int64_t(ppm < 0 ? -std::int64_t(ppm) : ppm) * 127;
  std::int64_t q = num / 5000;
  const std::int64_t r = num % 5000;
  if (r > 2500 || (r == 2500 && (q & 1) != 0)) ++q;
  return static_cast<int>(ppm < 0 ? -q : q);
}

void FailTruncated(TIEProgressRec& progress, const char* where) {
  progress.Fail(image::TIEFailureKind::Truncated, std::string("file ends inside the ") + where);
}

// The 14-byte file header ("BM", file size, pixel offset); a headerless
// bitmap (an icon's or a resource's) takes its size from the stream.
bool ReadFileHeader(TIEStream& stream, TIEProgressRec& progress, bool headerless, HeaderResult& out) {
  if (headerless) {
    const std::int64_t whole = stream.Size();
    if (out.Size <= 0 && whole != 0) out.Size = whole;
    out.DataOffset = 0;
    return true;
  }
  std::array<std::uint8_t, kFileHeaderSize> file{};
  if (stream.Read(file.data(), kFileHeaderSize) != kFileHeaderSize) {
    FailTruncated(progress, "file header");
    return false;
  }
  if (io::U16LEAt(file, 0) != kBmSignature) {
    progress.Fail(image::TIEFailureKind::InvalidData, "no BM signature");
    return false;
  }
  const std::uint32_t fileSize = io::U32LEAt(file, 2);
  if (out.Size <= 0 && fileSize != 0) out.Size = fileSize;
  out.DataOffset = io::U32LEAt(file, 10);
  return true;
}

// Fields of an info header other than the size: core headers store 16-bit
// sides and always run bottom-up; the others store signed 32-bit ones.
struct InfoFields {
  std::int32_t PpmX = 0;
  std::int32_t PpmY = 0;
  std::uint32_t ColorsUsed = 0;
};

bool ReadInfoHeader(TIEStream& stream, TIOParamsVals& params, TIEProgressRec& progress, BmpHeader& h,
                    InfoFields& fields) {
  std::array<std::uint8_t, 4> sizeField{};
  if (stream.Read(sizeField.data(), 4) != 4) {
    FailTruncated(progress, "info header");
    return false;
  }
  stream.Seek(-4, TSeekOrigin::Current);
  params.FreeColorMap();
  h.HeaderSize = io::U32LEAt(sizeField, 0);

  std::array<std::uint8_t, kInfoArea> area{};
  if (h.HeaderSize == kCoreHeaderSize) {
    if (stream.Read(area.data(), kCoreHeaderSize) != kCoreHeaderSize) {
      FailTruncated(progress, "info header");
      return false;
    }
    h.Core = true;
    h.Width = io::U16LEAt(area, 4);
    h.Height = io::U16LEAt(area, 6);
    h.Bits = io::U16LEAt(area, 10);
  } else {
    const std::int64_t want = std::min<std::uint32_t>(h.HeaderSize, kInfoArea);
    if (stream.Read(area.data(), want) != want) {
      FailTruncated(progress, "info header");
      return false;
    }
    if (h.HeaderSize > kInfoArea) stream.Seek(std::int64_t(h.HeaderSize) - kInfoArea, TSeekOrigin::Current);
    h.Width = io::I32LEAt(area, 4);
    const std::int32_t height = io::I32LEAt(area, 8);
    h.TopDown = height < 0;
    h.Height = height < 0 ? -std::int64_t(height) : height;
    h.Bits = io::U16LEAt(area, 14);
    h.Compression = io::U32LEAt(area, 16);
    h.ImageSize = io::U32LEAt(area, 20);
    fields.PpmX = io::I32LEAt(area, 24);
    fields.PpmY = io::I32LEAt(area, 28);
    fields.ColorsUsed = io::U32LEAt(area, 32);
    if (fields.ColorsUsed > kMaxColors) fields.ColorsUsed = 0;
    // Longer headers carry the bit-field masks themselves, with the pixels
    // (not the masks) right after the header.
    if (h.HeaderSize >= kV2HeaderSize)
      h.Masks = {io::U32LEAt(area, 40), io::U32LEAt(area, 44), io::U32LEAt(area, 48)};
    // OS/2 2.x headers run 16 to 64 bytes; Windows ones are 40, 52, 56 or longer.
    h.Os2 = h.HeaderSize == kOs2V2HeaderSize || (h.HeaderSize >= kOs2ShortHeaderSize && h.HeaderSize < kInfoHeaderSize);
    if (h.HeaderSize >= kV3HeaderSize && !h.Os2) h.AlphaMask = io::U32LEAt(area, 52);
  }
  if (h.Height > INT32_MAX) {
    progress.Fail(image::TIEFailureKind::InvalidData, "height out of range");
    return false;
  }
  return true;
}

// The parameters the info header decides: header kind, size, resolution.
void PublishParameters(const BmpHeader& h, const InfoFields& fields, TIOParamsVals& params) {
  switch (h.HeaderSize) {
    case kCoreHeaderSize:
      params.BmpHeaderKind = 2;
      break;
    case kInfoHeaderSize:
      params.BmpHeaderKind = 1;
      break;
    case kOs2V2HeaderSize:
      params.BmpHeaderKind = 3;
      break;
    default:
      params.BmpHeaderKind = 0;
  }
  params.Width = params.SourceWidth = static_cast<int>(h.Width);
  params.Height = params.SourceHeight = static_cast<int>(h.Height);
  const int defaultX = image::GlobalSettings().DefaultDpiX;
  const int defaultY = image::GlobalSettings().DefaultDpiY;
  if (h.Core) {
    params.SetDpiX(defaultX);
    params.SetDpiY(defaultY);
  } else {
    const int dx = PixelsPerMetreToDpi(fields.PpmX);
    const int dy = PixelsPerMetreToDpi(fields.PpmY);
    params.SetDpiX(dx == 0 ? defaultX : dx);
    params.SetDpiY(dy == 0 ? defaultY : dy);
  }
}

// The parameters of the coding, once the colour table and masks are read:
// image count, run-length coding, samples.
void PublishCoding(const BmpHeader& h, TIOParamsVals& params) {
  params.SetImageCount(1);
  if (h.Compression == kBiRgb || h.Compression == kBiBitfields)
    params.BmpRunLength = 0;
  else if (h.Compression == kBiRle8 || h.Compression == kBiRle4 || (h.Os2 && h.Compression == kBiOs2Rle24))
    params.BmpRunLength = 1;

  switch (h.Bits) {
    case 1:
    case 2:
    case 4:
    case 8:
      params.BitsPerSample = h.Bits;
      params.SamplesPerPixel = 1;
      break;
    case 16:
      params.BitsPerSample = 5;
      params.SamplesPerPixel = 3;
      break;
    case 24:
      params.BitsPerSample = 8;
      params.SamplesPerPixel = 3;
      break;
    case 32:
      params.BitsPerSample = 8;
      params.SamplesPerPixel = 4;
      break;
    default:
      break;
  }
}

// The bit-field masks a 40-byte header keeps right after itself (three, or
// four with compression 6), then the colour table: core tables hold 3-byte
// entries, the others 4-byte ones.
bool ReadTableAndMasks(TIEStream& stream, TIEProgressRec& progress, BmpHeader& h, const InfoFields& fields,
                       TIOParamsVals& params) {
  if (h.HasBitfields() && !h.Os2 && h.HeaderSize < kV2HeaderSize) {
    std::array<std::uint8_t, 16> masks{};
    const std::int64_t want = h.Compression == kBiAlphaBitfields ? 16 : 12;
    if (stream.Read(masks.data(), want) != want) {
      FailTruncated(progress, "bit-field masks");
      return false;
    }
    h.Masks = {io::U32LEAt(masks, 0), io::U32LEAt(masks, 4), io::U32LEAt(masks, 8)};
    if (want == 16) h.AlphaMask = io::U32LEAt(masks, 12);
  }
  int entries = 0;
  if (h.Core) {
    if (KnownDepth(h.Bits) && h.Bits <= 8) entries = 1 << h.Bits;
  } else {
    entries = static_cast<int>(fields.ColorsUsed);
    if (entries == 0 && KnownDepth(h.Bits) && h.Bits <= 8) entries = 1 << h.Bits;
  }
  if (entries > 0) {
    const int entrySize = h.Core ? 3 : 4;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(entries * entrySize));
    if (stream.Read(table.data(), std::int64_t(table.size())) != std::int64_t(table.size())) {
      FailTruncated(progress, "colour table");
      return false;
    }
    std::vector<TRGB> map(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i)
      map[i] = TRGB{table[i * entrySize], table[i * entrySize + 1], table[i * entrySize + 2]};
    params.SetColorMap(map.data(), entries);
  }
  return true;
}

}  // namespace

bool ReadBmpHeaders(TIEStream& stream, TIOParamsVals& params, TIEProgressRec& progress, bool headerless,
                    std::int64_t start, HeaderResult& out) {
  if (!ReadFileHeader(stream, progress, headerless, out)) return false;
  InfoFields fields;
  if (!ReadInfoHeader(stream, params, progress, out.Header, fields)) return false;
  PublishParameters(out.Header, fields, params);
  if (!ReadTableAndMasks(stream, progress, out.Header, fields, params)) return false;
  PublishCoding(out.Header, params);
  if (out.DataOffset != 0) stream.Seek(start + out.DataOffset, TSeekOrigin::Begin);
  return true;
}

}  // namespace tintavo::formats::bmp_detail
