#include "formats/pcx/pcx.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <vector>

#include "image/settings.h"

namespace tintavo::formats {
namespace {

using image::TRGB;

constexpr std::uint8_t kPcxManufacturer = 0x0A;
constexpr int kPcxMaxProbeVersion = 5;
constexpr int kPcxHeaderSize = 128;
constexpr int kPcxHeaderPaletteOffset = 16;
constexpr int kPcxHeaderPaletteEntries = 16;
constexpr int kPcxEndPaletteEntries = 256;
constexpr int kPcxEndPaletteSize = kPcxEndPaletteEntries * 3;
// A byte at or above this value starts a run; its low six bits are the count.
constexpr std::uint8_t kPcxRunMarker = 0xC0;
constexpr std::uint8_t kPcxRunCountMask = 0x3F;
// The most bytes one two-byte run can stand for.
constexpr std::int64_t kPcxLongestRun = 63;
// Pixel memory a picture may claim beyond what its data could possibly fill.
// Above it a header announcing a huge picture over a few bytes is refused
// rather than allocated.
constexpr std::int64_t kMaxUnbackedPixelBytes = std::int64_t(16) << 20;

std::uint16_t U16At(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset + 2 > bytes.size()) return 0;
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

struct PcxHeader {
  std::uint8_t Manufacturer = 0;
  std::uint8_t Version = 0;
  std::uint8_t Encoding = 0;
  int BitsPerPixel = 0;
  int Width = 0;
  int Height = 0;
  int DpiX = 0;
  int DpiY = 0;
  std::array<TRGB, kPcxHeaderPaletteEntries> Palette{};
  int Planes = 0;
  int BytesPerLine = 0;
};

PcxHeader ParseHeader(std::span<const std::uint8_t> raw) {
  PcxHeader h;
  h.Manufacturer = raw[0];
  h.Version = raw[1];
  h.Encoding = raw[2];
  h.BitsPerPixel = raw[3];
  h.Width = int(U16At(raw, 8)) - int(U16At(raw, 4)) + 1;
  h.Height = int(U16At(raw, 10)) - int(U16At(raw, 6)) + 1;
  h.DpiX = U16At(raw, 12);
  h.DpiY = U16At(raw, 14);
  for (int i = 0; i < kPcxHeaderPaletteEntries; ++i) {
    const std::size_t at = kPcxHeaderPaletteOffset + std::size_t(i) * 3;
    h.Palette[i] = TRGB{raw[at + 2], raw[at + 1], raw[at]};
  }
  h.Planes = raw[65];
  h.BytesPerLine = U16At(raw, 66);
  return h;
}

enum class PcxLayout { Mono, Nibbles, Indexed, Rgb, Ega, Undecoded };

PcxLayout LayoutOf(const PcxHeader& h) {
  if (h.Planes == 1 && h.BitsPerPixel == 1) return PcxLayout::Mono;
  if (h.Planes == 1 && h.BitsPerPixel == 4) return PcxLayout::Nibbles;
  if (h.Planes == 1 && h.BitsPerPixel == 8) return PcxLayout::Indexed;
  if (h.Planes == 3 && h.BitsPerPixel == 8) return PcxLayout::Rgb;
  if (h.Planes == 4 && h.BitsPerPixel == 1) return PcxLayout::Ega;
  return PcxLayout::Undecoded;
}

// The picture data is read in chunks of this size (or less, when the stream
// holds less) rather than all at once or in small reads.
constexpr std::size_t kPcxChunkSize = std::size_t(1) << 20;

// Index of the first byte in `word` (as it lay in memory) that starts a run,
// or 8 when none does.
std::size_t FirstRunMarker(std::uint64_t word) {
  constexpr std::uint64_t kTopBits = 0x8080808080808080ULL;
  // Bit 7 of each byte is set where that byte has both top bits set; the
  // shift's carry between bytes lands in bit 0 and is masked away.
  const std::uint64_t marks = word & (word << 1) & kTopBits;
  if (marks == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) return std::size_t(std::countr_zero(marks)) / 8;
  return std::size_t(std::countl_zero(marks)) / 8;
}

// Decodes the picture's lines one after another. A run that does not fit in
// its line carries over into the next line, of the next plane or row.
class PcxLineDecoder {
 public:
  // Reads at most `available` bytes from the stream's position on.
  PcxLineDecoder(io::TIEStream& stream, std::int64_t available, bool runLength)
      : stream_(stream),
        unread_(std::max<std::int64_t>(available, 0)),
        buffer_(static_cast<std::size_t>(std::min<std::int64_t>(unread_, kPcxChunkSize))),
        runLength_(runLength) {}

  // Decodes `count` bytes (the header's bytes per line) into the start of
  // `line`; whatever the data cannot supply, and the rest of `line`, is zero.
  void Next(std::span<std::uint8_t> line, std::size_t count) {
    count = std::min(count, line.size());
    const std::size_t done = runLength_ ? DecodeRuns(line.data(), count) : Copy(line.data(), count);
    std::fill(line.begin() + static_cast<std::ptrdiff_t>(done), line.end(), std::uint8_t{0});
  }

 private:
  // Keeps the unused bytes, moved to the front, and reads more after them.
  // False when no byte could be added.
  bool Refill() {
    const std::size_t kept = fill_ - pos_;
    if (unread_ == 0 || kept == buffer_.size()) return false;
    std::memmove(buffer_.data(), buffer_.data() + pos_, kept);
    pos_ = 0;
    fill_ = kept;
    const auto want = static_cast<std::int64_t>(std::min<std::uint64_t>(buffer_.size() - kept, std::uint64_t(unread_)));
    const std::int64_t got = std::clamp<std::int64_t>(stream_.Read(buffer_.data() + kept, want), 0, want);
    // A stream that delivers less than it claimed to hold is at its end.
    unread_ = got < want ? 0 : unread_ - got;
    fill_ += static_cast<std::size_t>(got);
    return got > 0;
  }

  std::size_t Copy(std::uint8_t* out, std::size_t count) {
    std::size_t i = 0;
    while (i < count && (pos_ < fill_ || Refill())) {
      const std::size_t n = std::min(count - i, fill_ - pos_);
      std::memcpy(out + i, buffer_.data() + pos_, n);
      pos_ += n;
      i += n;
    }
    return i;
  }

  std::size_t DecodeRuns(std::uint8_t* out, std::size_t count) {
    std::size_t i = std::min<std::size_t>(carry_, count);
    std::memset(out, carryValue_, i);
    carry_ -= i;
    while (i < count) {
      i = DecodeBuffered(out, i, count);
      if (i == count) break;
      // Out of buffered bytes, or a run's value byte still to come.
      if (!Refill()) {
        // What is left is at most a run byte without its value.
        pos_ = fill_;
        break;
      }
    }
    return i;
  }

  // Decodes from the buffered bytes into out[i, count) until the line is full
  // or the buffer cannot supply a whole literal or run; returns the new i.
  std::size_t DecodeBuffered(std::uint8_t* out, std::size_t i, std::size_t count) {
    const std::uint8_t* p = buffer_.data() + pos_;
    const std::uint8_t* const end = buffer_.data() + fill_;
    std::uint8_t* o = out + i;
    std::uint8_t* const stop = out + count;
    // While the line has room for eight literals and a whole fill, and the
    // buffer holds eight bytes and a run pair, each step takes the literals
    // before the next run byte and then one token; a literal token is taken
    // as a run of one of its own value, so tokens need no branch of their own.
    constexpr std::ptrdiff_t kStepRoom = 8 + kPcxLongestRun + 1;
    constexpr std::ptrdiff_t kStepBytes = 8 + 2;
    while (stop - o >= kStepRoom && end - p >= kStepBytes) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      std::memcpy(o, p, 8);
      const std::size_t literal = FirstRunMarker(word);
      o += literal;
      p += literal;
      const std::uint8_t b = p[0];
      const bool isRun = b >= kPcxRunMarker;
      const std::uint8_t value = isRun ? p[1] : b;
      // Bytes past the token stay inside the line and are written over later.
      std::memset(o, value, kPcxLongestRun + 1);
      o += isRun ? (b & kPcxRunCountMask) : 1;
      p += isRun ? 2 : 1;
    }
    while (o < stop && p < end) {
      if (stop - o >= 8 && end - p >= 8) {
        // Eight bytes go across at once; only those before the first run
        // byte count, the rest is written over later within this line.
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        std::memcpy(o, p, 8);
        const std::size_t literal = FirstRunMarker(word);
        o += literal;
        p += literal;
        if (literal == 8) continue;
      } else if (*p < kPcxRunMarker) {
        *o++ = *p++;
        continue;
      }
      if (end - p < 2) break;
      const std::size_t run = p[0] & kPcxRunCountMask;
      const std::uint8_t value = p[1];
      p += 2;
      const auto room = static_cast<std::size_t>(stop - o);
      if (room > static_cast<std::size_t>(kPcxLongestRun)) {
        // A fixed-size fill is cheaper than a sized one; the bytes past the
        // run stay inside the line and are written over later.
        std::memset(o, value, kPcxLongestRun);
        o += run;
      } else {
        const std::size_t fits = std::min(run, room);
        std::memset(o, value, fits);
        o += fits;
        carry_ = run - fits;
        carryValue_ = value;
      }
    }
    pos_ = static_cast<std::size_t>(p - buffer_.data());
    return static_cast<std::size_t>(o - out);
  }

  io::TIEStream& stream_;
  std::int64_t unread_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
  bool runLength_;
  std::size_t carry_ = 0;
  std::uint8_t carryValue_ = 0;
};

// Bytes one line of a plane needs to hold `width` pixels at the header's depth;
// depth 0 is counted as 1 bit so that every pixel costs the file something.
std::int64_t MinLineBytes(const PcxHeader& h) {
  return (std::int64_t(h.Width) * std::max(h.BitsPerPixel, 1) + 7) / 8;
}

// True when the data cannot fill the picture even at the best run-length
// ratio and the picture is too large to allocate on the file's word.
bool ClaimsTooMuch(const PcxHeader& h, std::int64_t dataBytes, image::TIEPixelKind kind) {
  const std::int64_t line = std::max<std::int64_t>(h.BytesPerLine, MinLineBytes(h));
  const std::int64_t needed = line * std::max(h.Planes, 1) * h.Height;
  const std::int64_t supplied = h.Encoding == 1 ? (dataBytes / 2 + 1) * kPcxLongestRun : dataBytes;
  const std::int64_t pixelBytes = image::RowBytesFor(h.Width, image::PixelKindBits(kind)) * h.Height;
  return needed > supplied && pixelBytes > kMaxUnbackedPixelBytes;
}

// Red, green and blue lines into blue, green, red pixels. Pairs of pixels but
// the last are stored as one 8-byte word whose two spare bytes the next pair
// overwrites.
void Interleave(std::uint8_t* __restrict out, const std::uint8_t* __restrict r, const std::uint8_t* __restrict g,
                const std::uint8_t* __restrict b, std::size_t width) {
  std::size_t x = 0;
  for (; x + 2 < width; x += 2) {
    std::uint64_t pair = std::uint64_t(b[x]) | (std::uint64_t(g[x]) << 8) | (std::uint64_t(r[x]) << 16) |
                         (std::uint64_t(b[x + 1]) << 24) | (std::uint64_t(g[x + 1]) << 32) |
                         (std::uint64_t(r[x + 1]) << 40);
    if constexpr (std::endian::native == std::endian::big) pair = __builtin_bswap64(pair);
    std::memcpy(out + x * 3, &pair, 8);
  }
  for (; x < width; ++x) {
    out[x * 3] = b[x];
    out[x * 3 + 1] = g[x];
    out[x * 3 + 2] = r[x];
  }
}

void DecodeRows(const PcxHeader& h, PcxLayout layout, PcxLineDecoder& decoder,
                const std::array<TRGB, kPcxEndPaletteEntries>& endPalette, image::TIEBitmap& bitmap,
                io::TIEProgressRec& progress) {
  const std::size_t width = static_cast<std::size_t>(h.Width);
  const auto bytesPerLine = static_cast<std::size_t>(h.BytesPerLine);
  // Every plane line is decoded into a buffer that holds at least a full row,
  // so a header with too few bytes per line leaves the rest black.
  const std::size_t lineSize = std::max<std::size_t>(bytesPerLine, static_cast<std::size_t>(MinLineBytes(h)));
  const int planes = layout == PcxLayout::Undecoded ? 0 : h.Planes;
  std::vector<std::uint8_t> lines(lineSize * static_cast<std::size_t>(std::max(planes, 1)));
  auto plane = [&](int k) { return std::span<std::uint8_t>(lines).subspan(lineSize * std::size_t(k), lineSize); };

  progress.StepPercent = 100.0 / h.Height;
  int lastPercent = -1;
  for (int row = 0; row < h.Height; ++row) {
    const int percent = static_cast<int>(row * progress.StepPercent);
    if (percent != lastPercent) {
      progress.Report(percent);
      lastPercent = percent;
    }
    if (progress.IsAborting()) return;
    if (layout == PcxLayout::Undecoded) continue;
    for (int k = 0; k < planes; ++k) decoder.Next(plane(k), bytesPerLine);

    std::uint8_t* out = bitmap.Scanline(row);
    const std::uint8_t* p0 = plane(0).data();
    switch (layout) {
      case PcxLayout::Mono:
        std::memcpy(out, p0, (width + 7) / 8);
        break;
      case PcxLayout::Nibbles:
        for (std::size_t x = 0; x < width; ++x) {
          const std::uint8_t b = p0[x / 2];
          const TRGB c = h.Palette[(x & 1) ? (b & 0x0F) : (b >> 4)];
          std::memcpy(out + x * 3, &c, 3);
        }
        break;
      case PcxLayout::Indexed:
        for (std::size_t x = 0; x < width; ++x) std::memcpy(out + x * 3, &endPalette[p0[x]], 3);
        break;
      case PcxLayout::Rgb:
        Interleave(out, p0, plane(1).data(), plane(2).data(), width);
        break;
      case PcxLayout::Ega:
        for (std::size_t x = 0; x < width; ++x) {
          const int bit = 0x80 >> (x & 7);
          int index = 0;
          for (int k = 0; k < 4; ++k)
            if (plane(k)[x / 8] & bit) index |= 1 << k;
          std::memcpy(out + x * 3, &h.Palette[index], 3);
        }
        break;
      case PcxLayout::Undecoded:
        break;
    }
  }
}

}  // namespace

bool IsPCXStream(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  std::uint8_t head[2] = {};
  const bool ok = stream.Size() - start > kPcxHeaderSize && stream.Read(head, 2) == 2 &&
                  head[0] == kPcxManufacturer && head[1] <= kPcxMaxProbeVersion;
  stream.SetPosition(start);
  return ok;
}

void PCXReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview, std::int64_t size) {
  const std::int64_t start = stream.Position();
  std::array<std::uint8_t, kPcxHeaderSize> raw{};
  stream.ReadBuffer(raw.data(), kPcxHeaderSize);
  const PcxHeader h = ParseHeader(raw);
  // A picture whose last column or row lies before its first has no pixels
  // to allocate; it is as unusable as a bad header.
  if (h.Manufacturer != kPcxManufacturer || h.BitsPerPixel > 8 || h.Encoding > 1 || h.Width < 1 ||
      h.Height < 1) {
    progress.Abort();
    return;
  }

  params.Width = params.SourceWidth = h.Width;
  params.Height = params.SourceHeight = h.Height;
  params.SetImageCount(1);
  const auto& settings = image::GlobalSettings();
  const bool dpiKnown = h.DpiX != 0 && h.DpiY != 0;
  params.SetDpiX(dpiKnown ? h.DpiX : settings.DefaultDpiX);
  params.SetDpiY(dpiKnown ? h.DpiY : settings.DefaultDpiY);

  try {
    // The 256-colour palette fills the picture's last 768 bytes; the 0x0C
    // marker before it is not relied on. Unread entries stay black.
    std::array<TRGB, kPcxEndPaletteEntries> endPalette{};
    if (h.Planes == 1 && h.BitsPerPixel > 4 && size >= kPcxEndPaletteSize) {
      std::array<std::uint8_t, kPcxEndPaletteSize> rgb{};
      stream.SetPosition(start + size - kPcxEndPaletteSize);
      stream.Read(rgb.data(), kPcxEndPaletteSize);
      for (int i = 0; i < kPcxEndPaletteEntries; ++i)
        endPalette[i] = TRGB{rgb[i * 3 + 2], rgb[i * 3 + 1], rgb[i * 3]};
      stream.SetPosition(start + kPcxHeaderSize);
    }
    // The data runs to the picture's end, or to the stream's if that comes first.
    const std::int64_t dataStart = stream.Position();
    const std::int64_t dataBytes =
        std::max<std::int64_t>(0, std::min(size - kPcxHeaderSize, stream.Size() - dataStart));

    const bool ega = h.Planes == 4 && h.BitsPerPixel == 1;
    params.BitsPerSample = ega ? 4 : h.BitsPerPixel;
    params.SamplesPerPixel = ega ? 1 : h.Planes;
    params.PcxVersion = h.Version;
    if (h.BitsPerPixel == 8) {
      params.SetColorMap(endPalette.data(), kPcxEndPaletteEntries);
    } else if (ega) {
      params.SetColorMap(h.Palette.data(), kPcxHeaderPaletteEntries);
    } else {
      // 5 to 7 bits would ask for more entries than the header's 16.
      params.SetColorMap(h.Palette.data(), std::min(1 << h.BitsPerPixel, kPcxHeaderPaletteEntries));
    }
    if (preview) {
      stream.SetPosition(dataStart + dataBytes);
      return;
    }

    const PcxLayout layout = LayoutOf(h);
    const image::TIEPixelKind kind = layout == PcxLayout::Mono ? image::ie1g : image::ie24RGB;
    if (ClaimsTooMuch(h, dataBytes, kind) ||
        !bitmap.Allocate(h.Width, h.Height, kind)) {
      stream.SetPosition(dataStart + dataBytes);
      progress.Abort();
      return;
    }
    // Layouts without a decoder show black rather than stale memory.
    if (layout == PcxLayout::Undecoded) bitmap.Fill(0);
    PcxLineDecoder decoder(stream, dataBytes, h.Encoding == 1);
    DecodeRows(h, layout, decoder, endPalette, bitmap, progress);
    // Leave the stream past the picture, as a whole read of its data would.
    stream.SetPosition(dataStart + dataBytes);
  } catch (...) {
    progress.Abort();
  }
}

}  // namespace tintavo::formats
