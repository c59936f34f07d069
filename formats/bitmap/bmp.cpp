// The bitmap reader's front: it reads the headers, chooses how the pixels
// become the buffer's, checks the picture against the file and the limits,
// and hands the rows to their decoder, or embedded JPEG or PNG data to that
// format's reader.
#include "formats/bitmap/bmp.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "formats/bitmap/bmp_detail.h"
#include "formats/jpeg/jpeg.h"
#include "formats/png/png.h"
#include "image/limits.h"
#include "io/byte_reader.h"

namespace tintavo::formats {
namespace {

using namespace bmp_detail;

using image::TIEBitmap;
using image::TIEMask;
using image::TIEPixelKind;
using image::TIOParamsVals;
using image::TRGB;
using io::TIEProgressRec;
using io::TIEStream;

// Deflate's best (1032 bytes from one) at one bit a pixel is about 8,256
// pixels a byte; counted generously for codings we cannot decode.
constexpr std::int64_t kUnknownCodingPixelsPerByte = 65536;

constexpr TRGB kWhite{255, 255, 255};
constexpr TRGB kBlack{0, 0, 0};

enum class Path { None, Bits1, Bits2, Plain4, Rle4, Plain8, Rle8, Bits16, Bits24, Rle24, Bits32, Embedded };

bool EmbedsCodedPicture(const BmpHeader& h) {
  return !h.Os2 && !h.Core && (h.Compression == kBiJpeg || h.Compression == kBiPng);
}

Path ChoosePath(const BmpHeader& h) {
  if (EmbedsCodedPicture(h)) return Path::Embedded;
  switch (h.Bits) {
    case 1:
      return h.Compression == kBiRgb ? Path::Bits1 : Path::None;
    case 2:
      return h.Compression == kBiRgb ? Path::Bits2 : Path::None;
    case 4:
      return h.Compression == kBiRgb ? Path::Plain4 : h.Compression == kBiRle4 ? Path::Rle4 : Path::None;
    case 8:
      return h.Compression == kBiRgb ? Path::Plain8 : h.Compression == kBiRle8 ? Path::Rle8 : Path::None;
    case 16:
      return Path::Bits16;
    case 24:
      return h.Os2 && h.Compression == kBiOs2Rle24 ? Path::Rle24 : Path::Bits24;
    case 32:
      return Path::Bits32;
    default:
      return Path::None;
  }
}

MonoTable JudgeMonoTable(const TIOParamsVals& params) {
  // A one-entry table still names a colour; the missing entry is black.
  if (params.ColorMapCount < 2) return MonoTable::Coloured;
  const TRGB e0 = params.ColorMap[0];
  const TRGB e1 = params.ColorMap[1];
  if (e0 == kBlack && e1 == kWhite) return MonoTable::AsRead;
  // A white-black table means a set bit is black; ie1g wants set = white.
  if (e0 == kWhite && e1 == kBlack) return MonoTable::Inverted;
  // Any other pair of colours cannot be shown in black and white.
  return MonoTable::Coloured;
}

// How the file's pixels become the buffer's: the decoding path, the
// buffer's pixel format, the red, green, blue, alpha masks of 16- and
// 32-bit pixels, and whether there is alpha.
struct BmpLayout {
  Path Decoder = Path::None;
  MonoTable Mono = MonoTable::AsRead;
  TIEPixelKind Format = image::ie24RGB;
  std::array<std::uint32_t, 4> Masks{};
  bool ThroughMasks = false;  // else 32-bit pixels are blue, green, red, alpha bytes
  bool WantAlpha = false;
};

constexpr std::array<std::uint32_t, 3> kMasks555 = {0x7C00, 0x03E0, 0x001F};
constexpr std::array<std::uint32_t, 3> kMasks888 = {0xFF0000, 0x00FF00, 0x0000FF};
constexpr std::uint32_t kFourthByte = 0xFF000000;

// Bit fields come from the header; plain 16-bit pixels are 5-5-5 and plain
// 32-bit ones blue, green, red bytes. A header that declares an alpha mask
// gets its alpha whatever the caller asks; without one, a 32-bit file's
// fourth bytes are alpha only when the caller wants them.
void ChooseMasks(const BmpHeader& h, bool ignoreAlpha, BmpLayout& layout) {
  std::array<std::uint32_t, 3> colour = h.Bits == 16 ? kMasks555 : kMasks888;
  if (h.HasBitfields() && (h.Masks[0] | h.Masks[1] | h.Masks[2]) != 0) colour = h.Masks;
  std::uint32_t alpha = h.AlphaMask;
  if (alpha == 0 && h.Bits == 32 && !ignoreAlpha) alpha = kFourthByte;
  if (h.Bits == 16) alpha &= 0xFFFF;
  layout.Masks = {colour[0], colour[1], colour[2], alpha};
  layout.WantAlpha = alpha != 0;
  layout.ThroughMasks = h.Bits == 16 || colour != kMasks888 || (alpha != 0 && alpha != kFourthByte);
}

BmpLayout ChooseBmpLayout(const BmpHeader& h, const TIOParamsVals& params, bool ignoreAlpha) {
  BmpLayout layout;
  layout.Decoder = ChoosePath(h);
  layout.Mono = layout.Decoder == Path::Bits1 ? JudgeMonoTable(params) : MonoTable::AsRead;
  if (h.Bits == 1 && layout.Mono != MonoTable::Coloured)
    layout.Format = image::ie1g;
  else if ((h.Bits == 2 || h.Bits == 4 || h.Bits == 8) && params.NativePixelFormat)
    layout.Format = image::ie8p;
  if (layout.Decoder == Path::Bits16 || layout.Decoder == Path::Bits32) ChooseMasks(h, ignoreAlpha, layout);
  return layout;
}

// Refuses pictures the file or the caller's limits cannot back before
// asking for their memory, then allocates the buffer. Stored rows need one
// whole row and a fair share of the rest; run-length data can end the
// picture or jump over most of it with a delta, so it gets the sparse share.
// Depths and codings without a decoder (JPEG or PNG inside, depth 0 or 2)
// still need their data behind them: no coding packs more than
// kUnknownCodingPixelsPerByte pixels into a byte.
bool AllocateBuffer(const BmpHeader& h, const BmpLayout& layout, std::int64_t remaining, std::int64_t codedSize,
                    TIEBitmap& bitmap, const TIOParamsVals& params, TIEProgressRec& progress) {
  if (h.Width > INT32_MAX) {
    progress.Fail(image::TIELimitBreach::BufferSide);
    return false;
  }
  const Path path = layout.Decoder;
  const std::int64_t stride = image::RowBytesFor(h.Width, h.Bits);
  const bool plain = path == Path::Bits1 || path == Path::Bits2 || path == Path::Plain4 || path == Path::Plain8 ||
                     path == Path::Bits16 || path == Path::Bits24 || path == Path::Bits32;
  const std::int64_t pixels = image::BytesOf(h.Width, h.Height);
  const bool backed = plain                ? image::PlainFileCanBack(stride, h.Height, remaining)
                      : path == Path::None ? image::FileCanBack(pixels, remaining, kUnknownCodingPixelsPerByte)
                                           : image::SparseFileCanBack(pixels, codedSize);
  const std::int64_t bufferBytes =
      image::BytesOf(h.Height, image::RowBytesFor(h.Width, image::PixelKindBits(layout.Format)) +
                                   (layout.WantAlpha ? image::RowBytesFor(h.Width, 8) : 0));
  if (!params.Limits.Allows(h.Width, h.Height, bufferBytes)) {
    progress.Fail(image::TIELimitBreach::Picture);
    return false;
  }
  if (!backed) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return false;
  }
  if (!KnownDepth(h.Bits)) {
    progress.Fail(image::TIEFailureKind::InvalidData, "no bitmap has " + std::to_string(h.Bits) + " bits a pixel");
    return false;
  }
  if (!bitmap.Allocate(static_cast<int>(h.Width), static_cast<int>(h.Height), layout.Format) ||
      bitmap.BitCount() != image::PixelKindBits(layout.Format)) {
    progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the picture");
    return false;
  }
  if (layout.Format == image::ie8p) {
    for (int i = 0; i < params.ColorMapCount; ++i)
      bitmap.SetPaletteEntry(i, image::RGBToColor(params.ColorMap[i]));
  }
  return true;
}

// Decodes the rows along the chosen path.
void DecodeBmpRows(TIEStream& stream, TIEBitmap& bitmap, const TIOParamsVals& params, TIEProgressRec& progress,
                   const BmpHeader& h, const BmpLayout& layout, std::int64_t codedSize,
                   std::unique_ptr<TIEMask>& mask) {
  const bool native = params.NativePixelFormat;
  BmpDecoder decoder(stream, bitmap, params, progress, h);
  switch (layout.Decoder) {
    case Path::Bits1:
      decoder.Plain1(layout.Mono);
      break;
    case Path::Bits2:
      decoder.Plain2(native);
      break;
    case Path::Plain4:
      decoder.Plain4(native);
      break;
    case Path::Rle4:
      decoder.RunLength(codedSize, true, native);
      break;
    case Path::Plain8:
      decoder.Plain8(native);
      break;
    case Path::Rle8:
      decoder.RunLength(codedSize, false, native);
      break;
    case Path::Bits24:
      decoder.Bits24();
      break;
    case Path::Rle24:
      decoder.RunLength24(codedSize);
      break;
    case Path::Bits16:
    case Path::Bits32: {
      if (layout.WantAlpha) {
        if (!mask) mask = std::make_unique<TIEMask>();
        if (!mask->Allocate(bitmap.Width(), bitmap.Height(), 8)) {
          mask.reset();
          progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the picture's alpha");
          return;
        }
        mask->Fill(255);
      }
      bool anyNonZero = false, anyNotOpaque = false;
      if (layout.ThroughMasks)
        decoder.Masked(layout.Masks, layout.WantAlpha ? mask.get() : nullptr, anyNonZero, anyNotOpaque);
      else
        decoder.Bits32(layout.WantAlpha ? mask.get() : nullptr, anyNonZero, anyNotOpaque);
      // All-zero fourth bytes are padding, not transparency; all-255 ones
      // carry nothing either.
      if (layout.WantAlpha && (!anyNonZero || !anyNotOpaque)) mask.reset();
      break;
    }
    case Path::None:
    case Path::Embedded:
      // Codings without a decoder keep the buffer as allocated.
      break;
  }
}

}  // namespace

void BMPReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressRec& progress,
                   std::int32_t size, bool preview, bool headerless, std::unique_ptr<TIEMask>& mask,
                   bool ignoreAlpha) {
  const std::int64_t start = stream.Position();
  HeaderResult hr;
  hr.Size = size;
  if (!ReadBmpHeaders(stream, params, progress, headerless || params.HeaderlessResource, start, hr)) return;
  const BmpHeader& h = hr.Header;

  const std::int64_t position = stream.Position();
  const std::int64_t remaining = std::max<std::int64_t>(0, stream.Size() - position);
  std::int64_t codedSize = hr.Size >= 1 ? start + hr.Size - position : std::int64_t(h.ImageSize);
  codedSize = std::clamp<std::int64_t>(codedSize, 0, remaining);

  if (h.Width == 0 || h.Height == 0) preview = true;
  if (preview) return;
  if (h.Width < 0) {
    progress.Fail(image::TIEFailureKind::InvalidData, "negative width");
    return;
  }

  const BmpLayout layout = ChooseBmpLayout(h, params, ignoreAlpha);
  if (layout.Decoder == Path::Embedded) {
    // The pixels are a whole JPEG or PNG file; its own reader sizes the buffer.
    if (h.Compression == kBiJpeg)
      JPEGReadStream(stream, bitmap, params, progress, false);
    else
      PNGReadStream(stream, bitmap, params, progress, false);
    return;
  }
  if (!AllocateBuffer(h, layout, remaining, codedSize, bitmap, params, progress)) return;
  progress.Begin(static_cast<int>(h.Height));
  DecodeBmpRows(stream, bitmap, params, progress, h, layout, codedSize, mask);
}

bool IsBMPStream(TIEStream& stream) {
  const std::int64_t start = stream.Position();
  if (stream.Size() - start <= kFileHeaderSize) return false;
  std::array<std::uint8_t, 2> sig{};
  const bool ok = stream.Read(sig.data(), 2) == 2 && io::U16LEAt(sig, 0) == kBmSignature;
  stream.SetPosition(start);
  return ok;
}

}  // namespace tintavo::formats
