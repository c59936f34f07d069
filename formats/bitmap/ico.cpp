/*
 * Reads Windows icon and cursor files: a directory of 16-byte entries, each pointing at either PNG
 * data or a bitmap info header followed by a colour table, colour rows and a 1-bit AND mask.
 * ICOReadStream and CURReadStream choose an entry, or start at the info header for a headerless
 * resource, and settle the size and depth from the entry and the header. They then check the size
 * in PublishSize, allocate the bitmap and an opaque mask, and hand over to DecodePixels. Icon
 * streams that start with 'BM' go to the BMP reader, and entries that start with the PNG signature
 * go to the PNG reader. ProbeDirectory backs both type checks.
 */
#include "formats/bitmap/ico.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "formats/bitmap/bmp.h"
#include "formats/png/png.h"
#include "image/limits.h"
#include "io/byte_reader.h"
#include "io/errors.h"

namespace tintavo::formats {
namespace {

using image::TIEBitmap;
using image::TIEMask;
using image::TIOParamsVals;
using image::TRGB;
using io::TIEProgressRec;
using io::TIEStream;

constexpr int kDirectoryHeaderSize = 6;
constexpr int kEntrySize = 16;
constexpr int kInfoHeaderSize = 40;
constexpr int kTypeIcon = 1;
constexpr int kTypeCursor = 2;
// The probe needs a stream longer than this: a 6-byte directory header plus one 16-byte entry.
constexpr int kMinProbeSize = 22;
// Icons and cursors are small; a header announcing more than this is not one.
constexpr std::int64_t kMaxSide = 32768;

// Width and Height keep the raw size bytes; callers read 0 as "take the size from elsewhere",
// which is the info header for icons and 256 for cursors.
struct DirectoryEntry {
  int Width = 0;   // the width byte
  int Height = 0;  // the height byte
  int Colors = 0;
  int Reserved = 0;
  int Word4 = 0;  // icon planes, cursor hot spot x
  int Word6 = 0;  // icon depth, cursor hot spot y
  std::uint32_t Size = 0;
  std::uint32_t Offset = 0;
};

DirectoryEntry ReadEntry(TIEStream& stream) {
  std::uint8_t b[kEntrySize];
  io::ReadZeroFilled(stream, b, kEntrySize);
  io::TByteReader in(b);
  DirectoryEntry e;
  e.Width = in.U8();
  e.Height = in.U8();
  e.Colors = in.U8();
  e.Reserved = in.U8();
  e.Word4 = in.U16LE();
  e.Word6 = in.U16LE();
  e.Size = in.U32LE();
  e.Offset = in.U32LE();
  return e;
}

// The image count of a directory header (reserved, type, count).
int DirectoryCount(std::span<const std::uint8_t> head) { return io::U16LEAt(head, 4); }

// Bits needed for a colour count: the index of its only bit for a power of
// two (16 → 4, 2 → 1), else the position of its highest bit plus one.
int BitsNeeded(unsigned n) {
  // The n == 0 guard keeps the downward scan from running past bit 0. Examples: 256 gives 8, 255
  // gives 8, 3 gives 2.
  if (n == 0) return 0;
  int highest = 31;
  while (!(n & (1u << highest))) --highest;
  return (n & (n - 1)) == 0 ? highest : highest + 1;
}

struct InfoHeader {
  std::int32_t Width = 0;
  std::int32_t Height = 0;  // colour rows plus mask rows
  int BitCount = 0;
  std::int32_t XPelsPerMeter = 0;
  std::int32_t YPelsPerMeter = 0;
};

InfoHeader ParseInfoHeader(std::span<const std::uint8_t> b) {
  InfoHeader h;
  h.Width = io::I32LEAt(b, 4);
  h.Height = io::I32LEAt(b, 8);
  h.BitCount = io::U16LEAt(b, 14);
  h.XPelsPerMeter = io::I32LEAt(b, 24);
  h.YPelsPerMeter = io::I32LEAt(b, 28);
  return h;
}

int DpiFromPelsPerMeter(std::int32_t ppm) {
  // Halves go to the even neighbour.
  return static_cast<int>(std::nearbyint(ppm / 100.0 * 2.54));
}

void SetResolution(TIOParamsVals& params, const InfoHeader& h) {
  const int x = DpiFromPelsPerMeter(h.XPelsPerMeter);
  const int y = DpiFromPelsPerMeter(h.YPelsPerMeter);
  // A zero or negative density gives a value below 1, so the global default is used.
  params.SetDpiX(x < 1 ? image::GlobalSettings().DefaultDpiX : x);
  params.SetDpiY(y < 1 ? image::GlobalSettings().DefaultDpiY : y);
}

// Longer info headers (V4, V5) keep their extra fields before the colour
// table: the header's own size field says how far the table lies.
void SkipRestOfInfoHeader(TIEStream& stream, std::span<const std::uint8_t> headerBytes) {
  // The seek happens only when the header is longer than 40 bytes and the rest fits in the stream;
  // otherwise the colour table is taken to start right after the 40 bytes. Example: a 124-byte
  // header skips 84 more bytes.
  const std::uint32_t size = io::U32LEAt(headerBytes, 0);
  if (size > kInfoHeaderSize && size - kInfoHeaderSize <= std::uint64_t(std::max<std::int64_t>(0, stream.Remaining())))
    stream.Seek(std::int64_t(size) - kInfoHeaderSize, io::TSeekOrigin::Current);
}

bool IsWhite(image::TColor c) { return (c & 0xFFFFFF) == 0xFFFFFF; }
// Weighted brightness with 0.21, 0.71 and 0.08: pure green gives 181 and counts as light, pure red
// gives 53 and counts as dark, and grey 128 is just light.
bool IsLight(TRGB c) { return (c.r * 21 + c.g * 71 + c.b * 8) / 100 >= 128; }

// Everything the pixel pass needs about one entry.
struct Layout {
  int Width = 0;
  int Height = 0;
  int Depth = 0;
  std::int64_t ColorStride = 0;  // bytes per stored colour row
  std::int64_t AndStride = 0;    // bytes per stored AND-mask row
};

// storedRow counts from the file's first row, which is the image's bottom row. Bits past the end
// of the read mask count as not set, so a short mask never reads past the vector.
bool AndBit(const std::vector<std::uint8_t>& andMask, const Layout& l, int storedRow, int x) {
  const std::size_t at = static_cast<std::size_t>(storedRow * l.AndStride + (x >> 3));
  return at < andMask.size() && (andMask[at] & (0x80 >> (x & 7))) != 0;
}

std::vector<std::uint8_t> ReadAndMask(TIEStream& stream, const Layout& l) {
  std::vector<std::uint8_t> andMask(static_cast<std::size_t>(l.AndStride * l.Height));
  io::ReadZeroFilled(stream, andMask.data(), static_cast<std::int64_t>(andMask.size()));
  return andMask;
}

// Compares only the bytes left in the stream with the size of a whole mask.
bool AndMaskPresent(TIEStream& stream, const Layout& l) { return stream.Remaining() >= l.Height * l.AndStride; }

// Writes one pixel colour into a row of either ie1g or ie24RGB.
void PutColor(TIEBitmap& bitmap, std::uint8_t* row, int x, TRGB c) {
  // For a 1-bit buffer, the colour's brightness decides whether the bit is set or cleared.
  if (bitmap.PixelFormat() == image::ie1g) {
    const auto bit = static_cast<std::uint8_t>(0x80 >> (x & 7));
    if (IsLight(c))
      row[x >> 3] |= bit;
    else
      row[x >> 3] &= static_cast<std::uint8_t>(~bit);
  } else {
    std::uint8_t* p = row + 3 * x;
    p[0] = c.b, p[1] = c.g, p[2] = c.r;
  }
}

TRGB MapEntry(const TIOParamsVals& params, unsigned index) {
  // An index past the colour table gives an all-zero colour.
  return index < params.ColorMap.size() ? params.ColorMap[index] : TRGB{};
}

// The index of pixel x in a stored 4- or 8-bit row.
unsigned IndexAt(const std::uint8_t* stored, int depth, int x) {
  // Any depth other than 4 reads a whole byte; callers pass only 4 or 8.
  if (depth == 4) return (x & 1) ? (stored[x >> 1] & 0x0F) : (stored[x >> 1] >> 4);
  return stored[x];
}

struct DecodeSettings {
  bool Cursor = false;
  bool Native = false;
  bool IgnoreAlpha = false;
  image::TColor Background = 0xFFFFFF;
};

// Decodes the colour bitmap and the AND mask; image row h − 1 comes first.
void DecodePixels(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressRec& progress,
                  const Layout& l, const DecodeSettings& s, TIEMask* mask) {
  const int w = l.Width, h = l.Height;
  const TRGB background = image::ColorToRGB(s.Background);
  std::vector<std::uint8_t> stored(static_cast<std::size_t>(l.ColorStride));
  const bool oneBitBuffer = bitmap.PixelFormat() == image::ie1g;
  progress.Begin(h);

  // Fast path: a 1-bit icon into a 1-bit buffer copies each stored row byte for byte, cut to the
  // shorter of the stored row and the bitmap row. Cursors take the general path, so their pixels
  // go through PutColor instead.
  if (l.Depth == 1 && oneBitBuffer && !s.Cursor) {
    const std::size_t copy = std::min<std::size_t>(stored.size(), static_cast<std::size_t>(bitmap.RowBytes()));
    for (int r = 0; r < h; ++r) {
      io::ReadZeroFilled(stream, stored.data(), l.ColorStride);
      std::memcpy(bitmap.Scanline(h - 1 - r), stored.data(), copy);
    }
    const auto andMask = ReadAndMask(stream, l);
    // With any background other than pure white, transparent pixels keep their colour bits.
    const bool invert = IsWhite(s.Background);
    for (int r = 0; r < h; ++r) {
      std::uint8_t* row = bitmap.Scanline(h - 1 - r);
      for (int x = 0; x < w; ++x) {
        if (!AndBit(andMask, l, r, x)) continue;
        if (mask) mask->SetPixel(x, h - 1 - r, 0);
        // Over a white background a transparent pixel shows its colour bit inverted.
        if (invert) row[x >> 3] ^= static_cast<std::uint8_t>(0x80 >> (x & 7));
      }
    }
    progress.Report(100);
    return;
  }

  // Indexed depths read all the colour rows at once, then the whole AND mask. A transparent pixel
  // is drawn in the background colour, except with native indices, where the index is kept and
  // only the mask records transparency.
  if (l.Depth == 1 || l.Depth == 4 || l.Depth == 8) {
    std::vector<std::uint8_t> colors(static_cast<std::size_t>(l.ColorStride * h));
    io::ReadZeroFilled(stream, colors.data(), static_cast<std::int64_t>(colors.size()));
    const auto andMask = ReadAndMask(stream, l);
    const bool indices = s.Native && bitmap.PixelFormat() == image::ie8p;
    for (int r = 0; r < h; ++r) {
      const std::uint8_t* in = colors.data() + r * l.ColorStride;
      std::uint8_t* row = bitmap.Scanline(h - 1 - r);
      for (int x = 0; x < w; ++x) {
        const bool transparent = AndBit(andMask, l, r, x);
        if (transparent && mask) mask->SetPixel(x, h - 1 - r, 0);
        if (l.Depth == 1) {
          // 1-bit pixels on this path are drawn black or white, not through the colour table.
          const bool on = (in[x >> 3] & (0x80 >> (x & 7))) != 0;
          PutColor(bitmap, row, x, transparent ? background : (on ? TRGB{255, 255, 255} : TRGB{}));
        } else if (indices) {
          row[x] = static_cast<std::uint8_t>(IndexAt(in, l.Depth, x));
        } else {
          PutColor(bitmap, row, x, transparent ? background : MapEntry(params, IndexAt(in, l.Depth, x)));
        }
      }
      progress.Step();
    }
    return;
  }

  // 24- and 32-bit rows store blue, green and red for each pixel, plus alpha at 32 bits, which
  // goes straight into the mask.
  if (l.Depth == 24 || l.Depth == 32) {
    const int bytesPerPixel = l.Depth / 8;
    bool anyAlpha = false;
    for (int r = 0; r < h; ++r) {
      io::ReadZeroFilled(stream, stored.data(), l.ColorStride);
      std::uint8_t* row = bitmap.Scanline(h - 1 - r);
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* p = stored.data() + std::size_t(x) * bytesPerPixel;
        PutColor(bitmap, row, x, TRGB{p[0], p[1], p[2]});
        if (l.Depth == 32) {
          anyAlpha = anyAlpha || p[3] != 0;
          if (mask) mask->SetPixel(x, h - 1 - r, p[3]);
        }
      }
      // Reports every 64 rows: row 63 of 128 gives 49.
      if (r % 64 == 63) progress.Report(r * 100 / h);
    }
    // 24-bit pixels and 32-bit pixels without alpha take the AND mask.
    if ((l.Depth == 24 || !anyAlpha) && AndMaskPresent(stream, l)) {
      const auto andMask = ReadAndMask(stream, l);
      if (mask)
        for (int r = 0; r < h; ++r)
          for (int x = 0; x < w; ++x) mask->SetPixel(x, h - 1 - r, AndBit(andMask, l, r, x) ? 0 : 255);
    }
    progress.Report(100);
  }
  // Any other depth decodes nothing.
}

// A mask that is 255 everywhere adds nothing; ICOReadStream drops it with this test.
bool AllOpaque(const TIEMask& mask) {
  for (int y = 0; y < mask.Height; ++y) {
    const std::uint8_t* row = mask.RowAddress(y);
    for (int x = 0; x < mask.Width; ++x)
      if (row[x] != 255) return false;
  }
  return true;
}

// Records the picture's size; true when the pixel pass should follow (not a
// preview, and a size within reason that the file and the caller's limits
// allow, else Aborting). Stored colour rows load as far as the file goes, so
// the file needs one whole row and a fair share of the rest.
bool PublishSize(TIEStream& stream, TIOParamsVals& params, TIEProgressRec& progress, const Layout& layout,
                 bool preview) {
  // The size is published even for a preview, which then stops here.
  params.Width = params.SourceWidth = layout.Width;
  params.Height = params.SourceHeight = layout.Height;
  if (preview) return false;
  // MakeLayout clamps sides to kMaxSide + 1, so an oversized header size is caught here rather
  // than wrapping in the int cast.
  if (layout.Width < 1 || layout.Height < 1 || layout.Width > kMaxSide || layout.Height > kMaxSide) {
    progress.Fail(image::TIEFailureKind::InvalidData, "icon size out of range");
    return false;
  }
  // A 24-bit buffer and an 8-bit mask at most.
  const std::int64_t bufferBytes =
      image::BytesOf(layout.Height, image::RowBytesFor(layout.Width, 24) + image::RowBytesFor(layout.Width, 8));
  if (!params.Limits.Allows(layout.Width, layout.Height, bufferBytes)) {
    progress.Fail(image::TIELimitBreach::Picture);
    return false;
  }
  if (!image::PlainFileCanBack(layout.ColorStride, layout.Height, stream.Remaining())) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return false;
  }
  return true;
}

// Each row is rounded up to a multiple of 4 bytes. Example: width 20 at 4 bits is 80 bits, and (80
// + 31) / 32 * 4 = 12 bytes; its AND row is (20 + 31) / 32 * 4 = 4 bytes. Negative sides clamp to
// 0.
Layout MakeLayout(std::int64_t w, std::int64_t h, int depth) {
  Layout l;
  l.Width = static_cast<int>(std::clamp<std::int64_t>(w, 0, kMaxSide + 1));
  l.Height = static_cast<int>(std::clamp<std::int64_t>(h, 0, kMaxSide + 1));
  l.Depth = depth;
  l.ColorStride = ((std::int64_t(l.Width) * depth + 31) / 32) * 4;
  l.AndStride = ((std::int64_t(l.Width) + 31) / 32) * 4;
  return l;
}

void ReadColorTable(TIEStream& stream, TIOParamsVals& params, int count) {
  // The old colour map is freed even when no new table follows. Each stored entry takes 4 bytes,
  // and the fourth is skipped.
  params.FreeColorMap();
  if (count <= 0) return;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(count) * 4);
  io::ReadZeroFilled(stream, raw.data(), static_cast<std::int64_t>(raw.size()));
  std::vector<TRGB> map(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) map[i] = TRGB{raw[i * 4], raw[i * 4 + 1], raw[i * 4 + 2]};
  params.SetColorMap(map.data(), count);
}

// The caller's mask, or a new one, sized to the image and wholly opaque.
void PrepareOpaqueMask(std::unique_ptr<TIEMask>& mask, const Layout& l) {
  if (!mask) mask = std::make_unique<TIEMask>();
  // If allocation fails the mask is dropped, and decoding goes on without one.
  if (!mask->Allocate(l.Width, l.Height, 8)) {
    mask.reset();
    return;
  }
  mask->Fill(255);
}

// A match needs reserved word 0, the wanted type, a nonzero count, and for each entry a zero
// reserved byte, a nonzero size and an offset no smaller than the bytes read so far. An EIEError
// counts as no match; on a match, a mismatch or that error the start position is restored.
bool ProbeDirectory(TIEStream& stream, int wantedType) {
  const std::int64_t start = stream.Position();
  bool found = false;
  try {
    if (stream.Size() - start > kMinProbeSize) {
      std::uint8_t head[kDirectoryHeaderSize];
      stream.ReadBuffer(head, kDirectoryHeaderSize);
      const int count = DirectoryCount(head);
      found = io::U16LEAt(head, 0) == 0 && io::U16LEAt(head, 2) == wantedType && count != 0;
      for (int i = 0; found && i < count; ++i) {
        const DirectoryEntry e = ReadEntry(stream);
        // Example: after the first entry, Position − start is 22, so its offset must be at least
        // 22.
        found = e.Reserved == 0 && e.Size != 0 && std::int64_t(e.Offset) >= stream.Position() - start;
      }
    }
  } catch (const io::EIEError&) {
    found = false;
  }
  stream.SetPosition(start);
  return found;
}

}  // namespace

// The directory form picks entry IcoImageIndex and jumps to its offset; the resource form starts
// at the info header and takes its size from there.
void ICOReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressRec& progress,
                   bool preview, std::unique_ptr<TIEMask>& mask, bool ignoreAlpha) {
  const std::int64_t start = stream.Position();
  const bool resource = params.HeaderlessResource;
  DirectoryEntry entry;
  if (!resource) {
    std::uint8_t head[kDirectoryHeaderSize];
    io::ReadZeroFilled(stream, head, kDirectoryHeaderSize);
    // A stream that starts with 'BM' is read as a whole bitmap file, with its size capped at
    // INT32_MAX.
    if (head[0] == 'B' && head[1] == 'M') {
      stream.SetPosition(start);
      BMPReadStream(stream, bitmap, params, progress, static_cast<std::int32_t>(std::min<std::int64_t>(stream.Size(), INT32_MAX)),
                    preview, false, mask, ignoreAlpha);
      return;
    }
    const int count = DirectoryCount(head);
    // An index outside the directory returns with nothing decoded and no failure reported.
    if (params.IcoImageIndex < 0 || params.IcoImageIndex >= count) return;
    params.IcoSizes.fill({0, 0});
    // Up to kIcoListSize entries are listed; entries with a zero size byte keep {0, 0}.
    for (int i = 0; i < std::min(count, image::TIOIcoGroup::kIcoListSize); ++i) {
      const DirectoryEntry e = ReadEntry(stream);
      if (e.Width == 0 || e.Height == 0) continue;
      params.IcoSizes[i] = {e.Width, e.Height};
      // The bit count comes from the depth word, else from the colour count, else 24.
      params.IcoBitCounts[i] = e.Word6 != 0 ? e.Word6 : e.Colors != 0 ? BitsNeeded(e.Colors) : 24;
    }
    stream.SetPosition(start + kDirectoryHeaderSize);
    // An entry with a zero size byte is passed over and the last one used.
    for (int i = 0; i < count; ++i) {
      entry = ReadEntry(stream);
      if (i == params.IcoImageIndex && entry.Width != 0 && entry.Height != 0) break;
    }
    // Entry offsets count from the start of the directory.
    stream.SetPosition(start + entry.Offset);
  }

  std::uint8_t headerBytes[kInfoHeaderSize];
  io::ReadZeroFilled(stream, headerBytes, kInfoHeaderSize);
  // If the entry's data starts with the PNG signature, the stream steps back over the 40 bytes and
  // the PNG reader decodes it.
  if (!resource && std::memcmp(headerBytes, kPngSignature, sizeof kPngSignature) == 0) {
    stream.Seek(-kInfoHeaderSize, io::TSeekOrigin::Current);
    PNGReadStream(stream, bitmap, params, progress, false);
    return;
  }
  const InfoHeader header = ParseInfoHeader(headerBytes);
  SkipRestOfInfoHeader(stream, headerBytes);
  // The header height covers colour and mask rows, so 64 gives 32. The unsigned cast turns a
  // negative height into a large value, which the size check later rejects.
  const auto halfHeight = static_cast<std::int64_t>(static_cast<std::uint32_t>(header.Height) / 2);
  if (resource) {
    params.SetImageIndex(0);
    params.IcoSizes[0] = {header.Width, static_cast<int>(halfHeight)};
    // Only the low byte is kept, as in a directory entry, so a width of 256 becomes 0 and the
    // header's size is used below.
    entry.Width = header.Width & 0xFF;
    entry.Height = static_cast<int>(halfHeight & 0xFF);
  }
  SetResolution(params, header);

  // The header's bit count wins over the entry's depth word, which wins over the colour count.
  int depth = entry.Word6 != 0 ? entry.Word6 : 0;
  if (header.BitCount != 0) depth = header.BitCount;
  if (depth == 0) depth = BitsNeeded(entry.Colors);
  if (depth == 0) {
    progress.Fail(image::TIEFailureKind::InvalidData, "no colour depth");
    return;
  }
  // Example: depth 4 gives 4 bits in 1 sample, and depth 32 gives 8 bits in 4 samples.
  params.BitsPerSample = depth <= 8 ? depth : depth == 24 || depth == 32 ? 8 : depth;
  params.SamplesPerPixel = depth == 24 ? 3 : depth == 32 ? 4 : 1;

  std::int64_t w = entry.Width != 0 ? entry.Width : header.Width;
  std::int64_t h = entry.Height != 0 ? entry.Height : halfHeight;
  // The directory's size bytes are a hint; a header of a sane size that
  // disagrees with them in width or height wins.
  const bool widthDiffers = entry.Width != header.Width && entry.Width != 0;
  const bool heightDiffers = entry.Height != halfHeight && entry.Height != 0;
  // Example: entry bytes 32×32 with a 48×96 header give halfHeight 48; both header values are
  // under 2048, so 48×48 is used.
  if ((widthDiffers || heightDiffers) && header.Width > 0 && halfHeight > 0 && header.Width < 2048 &&
      header.Height < 2048) {
    w = header.Width;
    h = halfHeight;
  }
  // Only depths up to 8 have a table of 2^depth entries, e.g. 16 entries (64 bytes) at depth 4.
  ReadColorTable(stream, params, depth <= 8 ? 1 << depth : 0);
  const Layout layout = MakeLayout(w, h, depth);
  if (!PublishSize(stream, params, progress, layout, preview)) return;

  const bool native = params.NativePixelFormat;
  // Native output keeps 1, 24 and 32 bits as the default formats, turns 4 and 8 bits into a
  // palette buffer, and throws for any other depth.
  image::TIEPixelKind format = depth == 1 ? image::ie1g : image::ie24RGB;
  if (native) {
    if (depth == 4 || depth == 8)
      format = image::ie8p;
    else if (depth != 1 && depth != 24 && depth != 32)
      throw io::EUnsupportedPixelFormat();
  }
  bitmap.Allocate(layout.Width, layout.Height, format);
  // A failed allocation shows up as a size that differs from the one asked for.
  if (bitmap.Width() != layout.Width || bitmap.Height() != layout.Height) {
    progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the icon");
    return;
  }
  // The palette buffer gets the colour table read above, entry for entry.
  if (format == image::ie8p)
    for (int i = 0; i < params.ColorMapCount; ++i) bitmap.SetPaletteEntry(i, image::RGBToColor(params.ColorMap[i]));

  if (!ignoreAlpha) PrepareOpaqueMask(mask, layout);
  DecodeSettings settings;
  settings.Native = native;
  settings.IgnoreAlpha = ignoreAlpha;
  settings.Background = params.IcoBackground;
  // When alpha is ignored no mask is touched, and any mask the caller passed is left as it was.
  DecodePixels(stream, bitmap, params, progress, layout, settings, ignoreAlpha ? nullptr : mask.get());
  // A mask with every value at 255 is dropped.
  if (!ignoreAlpha && mask && AllOpaque(*mask)) mask.reset();
}

void CURReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TIEProgressRec& progress,
                   bool preview, std::unique_ptr<TIEMask>& mask, bool ignoreAlpha) {
  const std::int64_t start = stream.Position();
  const bool resource = params.HeaderlessResource;
  DirectoryEntry entry;
  std::int64_t w = 0, h = 0;
  // The resource form starts with the hot spot's two 16-bit words and has no directory.
  if (resource) {
    std::uint8_t hotSpot[4];
    io::ReadZeroFilled(stream, hotSpot, 4);
    params.CurHotSpotX = io::U16LEAt(hotSpot, 0);
    params.CurHotSpotY = io::U16LEAt(hotSpot, 2);
  } else {
    std::uint8_t head[kDirectoryHeaderSize];
    io::ReadZeroFilled(stream, head, kDirectoryHeaderSize);
    const int count = DirectoryCount(head);
    if (params.CurImageIndex < 0 || params.CurImageIndex >= count) return;
    // Entries are read in order up to CurImageIndex, and the last one read is the chosen one.
    for (int i = 0; i <= params.CurImageIndex; ++i) entry = ReadEntry(stream);
    params.CurHotSpotX = entry.Word4;
    params.CurHotSpotY = entry.Word6;
    // A zero size byte stands for 256.
    w = entry.Width != 0 ? entry.Width : 256;
    h = entry.Height != 0 ? entry.Height : 256;
    stream.SetPosition(start + entry.Offset);
  }

  std::uint8_t headerBytes[kInfoHeaderSize];
  io::ReadZeroFilled(stream, headerBytes, kInfoHeaderSize);
  const InfoHeader header = ParseInfoHeader(headerBytes);
  SkipRestOfInfoHeader(stream, headerBytes);
  if (resource) {
    // Resource cursors take the header's size, with the mask rows halved away as for icons.
    w = header.Width;
    h = static_cast<std::int64_t>(static_cast<std::uint32_t>(header.Height) / 2);
  }
  SetResolution(params, header);

  // A colour byte of 255 is read as 256.
  const int colors = entry.Colors == 255 ? 256 : entry.Colors;
  int depth = header.BitCount;
  if (depth == 0) depth = BitsNeeded(static_cast<unsigned>(colors));
  if (depth == 0) {
    progress.Fail(image::TIEFailureKind::InvalidData, "no colour depth");
    return;
  }
  params.BitsPerSample = depth;
  params.SamplesPerPixel = 1;
  // Without a colour count the table has 2^depth entries; from depth 31 up INT64_MAX is used, so
  // the shift cannot overflow. Tables over 256 entries are not read, e.g. depth 24 gives 16777216
  // and no table.
  const std::int64_t tableCount = colors != 0 ? colors : (depth < 31 ? std::int64_t(1) << depth : INT64_MAX);
  if (tableCount <= 256)
    ReadColorTable(stream, params, static_cast<int>(tableCount));
  else
    params.FreeColorMap();

  const Layout layout = MakeLayout(w, h, depth);
  if (!PublishSize(stream, params, progress, layout, preview)) return;
  // Two table entries make a monochrome cursor whatever its depth says; its
  // pixels are then reduced to light and dark, never written past the row.
  bitmap.Allocate(layout.Width, layout.Height, tableCount == 2 ? image::ie1g : image::ie24RGB);
  if (bitmap.Width() != layout.Width || bitmap.Height() != layout.Height) {
    progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the icon");
    return;
  }
  if (!ignoreAlpha) PrepareOpaqueMask(mask, layout);
  DecodeSettings settings;
  settings.Cursor = true;
  settings.IgnoreAlpha = ignoreAlpha;
  settings.Background = params.CurBackground;
  DecodePixels(stream, bitmap, params, progress, layout, settings, ignoreAlpha ? nullptr : mask.get());
}

bool IsICOStream(TIEStream& stream) { return ProbeDirectory(stream, kTypeIcon); }
bool IsCURStream(TIEStream& stream) { return ProbeDirectory(stream, kTypeCursor); }

// Reads only the count word, without checking the directory, and restores the position.
int ICOImageCount(TIEStream& stream) {
  const std::int64_t start = stream.Position();
  std::uint8_t head[kDirectoryHeaderSize];
  io::ReadZeroFilled(stream, head, kDirectoryHeaderSize);
  stream.SetPosition(start);
  return DirectoryCount(head);
}

}  // namespace tintavo::formats
