#include "formats/hdphoto/hdp_container.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "formats/hdphoto/hdphoto.h"
#include "formats/tiff_structure/tiff_directory.h"
#include "io/byte_reader.h"
#include "io/stream.h"

namespace tintavo::formats {
namespace {

using image::TIEFailureKind;

constexpr std::uint8_t kHdpMagic = 0xBC;
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kEntryBytes = 12;

constexpr std::uint16_t kTagPixelFormat = 0xBC01;
constexpr std::uint16_t kTagImageWidth = 0xBC80;
constexpr std::uint16_t kTagImageHeight = 0xBC81;
constexpr std::uint16_t kTagWidthResolution = 0xBC82;
constexpr std::uint16_t kTagHeightResolution = 0xBC83;
constexpr std::uint16_t kTagImageOffset = 0xBCC0;
constexpr std::uint16_t kTagImageByteCount = 0xBCC1;
constexpr std::uint16_t kTagAlphaOffset = 0xBCC2;
constexpr std::uint16_t kTagAlphaByteCount = 0xBCC3;

// The tags the probe asks of the first directory.
constexpr std::uint16_t kProbeTags[] = {kTagImageWidth, kTagImageHeight, kTagPixelFormat, kTagImageOffset,
                                        kTagImageByteCount};
// Bytes the probe reads ahead of the directory walk.
constexpr int kProbeReadAhead = 1024;

constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeRational = 5;
constexpr std::uint16_t kTypeFloat = 11;
constexpr std::uint16_t kTypeDouble = 12;

constexpr char kCodeStreamSignature[8] = {'W', 'M', 'P', 'H', 'O', 'T', 'O', '\0'};
// Signature, four bytes of flags and formats, then the size in 16- or
// 32-bit words, then the tile counts.
constexpr std::size_t kLongestImageHeader = 8 + 4 + 8 + 3;
// A code stream has at most 4096 tiles each way.
constexpr int kTileCountBits = 12;
constexpr std::uint32_t kMacroblockPixels = 16;

// Bytes per value of the TIFF field types; 0 for a type we do not know.
std::uint32_t TypeBytes(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

THdpParseResult Fail(TIEFailureKind kind, std::string text) { return {false, kind, std::move(text)}; }

// Reads bits most significant first, 0 past the end.
class TBitReader {
 public:
  explicit TBitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint32_t Bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++pos_) {
      const std::uint8_t byte = io::ByteAt(bytes_, pos_ / 8);
      value = (value << 1) | ((byte >> (7 - pos_ % 8)) & 1u);
    }
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

struct TEntry {
  std::uint16_t Type = 0;
  std::uint32_t Count = 0;
  // The value field, or the offset of the values when they do not fit.
  std::size_t ValueAt = 0;
};

std::uint32_t UIntOf(std::span<const std::uint8_t> file, const TEntry& e) {
  if (e.Count != 1) return 0;
  if (e.Type == kTypeShort) return io::U16LEAt(file, e.ValueAt);
  if (e.Type == kTypeLong) return io::U32LEAt(file, e.ValueAt);
  return 0;
}

double RealOf(std::span<const std::uint8_t> file, const TEntry& e) {
  if (e.Count != 1) return 0;
  switch (e.Type) {
    case kTypeFloat:
      return std::bit_cast<float>(io::U32LEAt(file, e.ValueAt));
    case kTypeDouble: {
      const std::uint64_t bits =
          io::U32LEAt(file, e.ValueAt) | (std::uint64_t{io::U32LEAt(file, e.ValueAt + 4)} << 32);
      return std::bit_cast<double>(bits);
    }
    case kTypeRational: {
      const std::uint32_t denominator = io::U32LEAt(file, e.ValueAt + 4);
      return denominator == 0 ? 0 : double(io::U32LEAt(file, e.ValueAt)) / denominator;
    }
    default:
      return UIntOf(file, e);
  }
}

// A part of the file [offset, offset + bytes) that must lie inside it.
bool InsideFile(std::span<const std::uint8_t> file, std::uint64_t offset, std::uint64_t bytes) {
  return offset <= file.size() && bytes <= file.size() - offset;
}

}  // namespace

THdpParseResult ParseJxrCodeStreamHeader(std::span<const std::uint8_t> bytes, THdpCodeStream& out) {
  if (bytes.size() < sizeof kCodeStreamSignature ||
      std::memcmp(bytes.data(), kCodeStreamSignature, sizeof kCodeStreamSignature) != 0)
    return Fail(TIEFailureKind::InvalidData, "the image data has no code stream signature");
  if (bytes.size() < kLongestImageHeader)
    return Fail(TIEFailureKind::Truncated, "the file ends inside the code stream header");
  TBitReader bits(bytes.subspan(sizeof kCodeStreamSignature));
  bits.Bits(8);  // version, hard tiling
  const bool tiled = bits.Bits(1) != 0;
  bits.Bits(7);  // frequency order, transform, index table, overlap
  const bool shortHeader = bits.Bits(1) != 0;
  bits.Bits(6);  // long words, windowing, trimmed flexbits, reserved, red-blue order, premultiplied
  out.InterleavedAlpha = bits.Bits(1) != 0;
  bits.Bits(8);  // output colour format and bit depth
  const int sizeBits = shortHeader ? 16 : 32;
  const std::uint64_t width = std::uint64_t{bits.Bits(sizeBits)} + 1;
  const std::uint64_t height = std::uint64_t{bits.Bits(sizeBits)} + 1;
  if (width > UINT32_MAX || height > UINT32_MAX)
    return Fail(TIEFailureKind::OverLimit, image::LimitBreachText(image::TIELimitBreach::BufferSide));
  out.Width = static_cast<std::uint32_t>(width);
  out.Height = static_cast<std::uint32_t>(height);
  out.TileColumns = out.TileRows = 1;
  if (tiled) {
    out.TileColumns = bits.Bits(kTileCountBits) + 1;
    out.TileRows = bits.Bits(kTileCountBits) + 1;
  }
  // Every tile holds at least one macroblock; more tiles than macroblocks
  // would only make the decoder size its tables from nonsense.
  const std::uint64_t columns = (width + kMacroblockPixels - 1) / kMacroblockPixels;
  const std::uint64_t rows = (height + kMacroblockPixels - 1) / kMacroblockPixels;
  if (out.TileColumns > columns || out.TileRows > rows)
    return Fail(TIEFailureKind::InvalidData, "the code stream has more tiles than macroblocks");
  return {true, TIEFailureKind::None, {}};
}

THdpParseResult ParseHdpContainer(std::span<const std::uint8_t> file, THdpContainer& out) {
  out = THdpContainer{};
  if (file.size() < kHeaderBytes || file[0] != 'I' || file[1] != 'I' || file[2] != kHdpMagic)
    return Fail(TIEFailureKind::InvalidData, "no HD Photo header");
  const std::uint32_t directoryAt = io::U32LEAt(file, 4);
  if (!InsideFile(file, directoryAt, 2)) return Fail(TIEFailureKind::Truncated, "the directory lies past the end of the file");
  const std::uint16_t count = io::U16LEAt(file, directoryAt);
  if (!InsideFile(file, std::uint64_t{directoryAt} + 2, std::uint64_t{count} * kEntryBytes))
    return Fail(TIEFailureKind::Truncated, "the file ends inside the directory");

  bool haveOffset = false;
  bool haveBytes = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = directoryAt + 2 + std::size_t{i} * kEntryBytes;
    const std::uint16_t tag = io::U16LEAt(file, at);
    TEntry e{io::U16LEAt(file, at + 2), io::U32LEAt(file, at + 4), at + 8};
    const std::uint64_t valueBytes = std::uint64_t{TypeBytes(e.Type)} * e.Count;
    if (valueBytes > 4) {
      const std::uint32_t offset = io::U32LEAt(file, at + 8);
      // jxrlib copies such values (metadata blocks, profiles) by the size
      // the entry gives.
      if (!InsideFile(file, offset, valueBytes))
        return Fail(TIEFailureKind::InvalidData, "directory entry " + std::to_string(tag) + " points outside the file");
      e.ValueAt = offset;
    }
    switch (tag) {
      case kTagPixelFormat:
        if (valueBytes == out.PixelFormat.size())
          for (std::size_t b = 0; b < out.PixelFormat.size(); ++b) out.PixelFormat[b] = io::ByteAt(file, e.ValueAt + b);
        break;
      case kTagWidthResolution:
        out.ResolutionX = RealOf(file, e);
        break;
      case kTagHeightResolution:
        out.ResolutionY = RealOf(file, e);
        break;
      case kTagImageOffset:
        out.ImageOffset = UIntOf(file, e);
        haveOffset = true;
        break;
      case kTagImageByteCount:
        out.ImageBytes = UIntOf(file, e);
        haveBytes = true;
        break;
      case kTagAlphaOffset:
        out.AlphaOffset = UIntOf(file, e);
        break;
      case kTagAlphaByteCount:
        out.AlphaBytes = UIntOf(file, e);
        break;
      case kTagImageWidth:
      case kTagImageHeight:
      default:
        break;
    }
  }
  if (!haveOffset || !haveBytes || out.ImageBytes == 0)
    return Fail(TIEFailureKind::InvalidData, "the directory names no image data");
  // A count that runs past the end is cut to the file: jxrlib's own encoder
  // writes the end offset of the alpha data as its count, and a cut file
  // keeps what it has.
  out.DeclaredEnd = std::uint64_t{out.ImageOffset} + out.ImageBytes;
  // The alpha count may be the end offset itself (see above): the data
  // runs past the file only when neither reading ends inside it.
  if (out.AlphaBytes != 0)
    out.DeclaredEnd = std::max(out.DeclaredEnd, std::min(std::uint64_t{out.AlphaOffset} + out.AlphaBytes,
                                                         std::max<std::uint64_t>(out.AlphaBytes, out.AlphaOffset)));
  if (out.ImageOffset >= file.size()) return Fail(TIEFailureKind::Truncated, "the image data lies past the end of the file");
  out.ImageBytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(out.ImageBytes, file.size() - out.ImageOffset));
  THdpParseResult image = ParseJxrCodeStreamHeader(file.subspan(out.ImageOffset, out.ImageBytes), out.Image);
  if (!image.Ok) return image;
  if (out.AlphaBytes != 0) {
    if (out.AlphaOffset >= file.size())
      return Fail(TIEFailureKind::Truncated, "the alpha data lies past the end of the file");
    out.AlphaBytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(out.AlphaBytes, file.size() - out.AlphaOffset));
    THdpParseResult alpha = ParseJxrCodeStreamHeader(file.subspan(out.AlphaOffset, out.AlphaBytes), out.Alpha);
    if (!alpha.Ok) return alpha;
    if (out.Alpha.Width != out.Image.Width || out.Alpha.Height != out.Image.Height)
      return Fail(TIEFailureKind::InvalidData, "the alpha plane's size differs from the picture's");
  }
  return {true, TIEFailureKind::None, {}};
}

bool IsHDPhotoStream(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  bool result = false;
  try {
    io::TIEBufferedReadStream in(stream, kProbeReadAhead);
    tiff_detail::TIFFDirectory d;
    result = in.Size() - in.Position() > 8 && tiff_detail::LoadFirstDirectory(in, d, true) &&
             std::all_of(std::begin(kProbeTags), std::end(kProbeTags), [&](std::uint16_t tag) { return d.Has(tag); });
  } catch (...) {
    result = false;
  }
  stream.SetPosition(start);
  return result;
}

}  // namespace tintavo::formats
