#include "formats/dicom/dicom_pixels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "formats/shared/packbits.h"
#include "formats/shared/picture_buffer.h"
#include "image/limits.h"
#include "image/pixel_block.h"

namespace tintavo::formats::dicom_detail {
namespace {

using image::TIEFailureKind;

constexpr std::size_t kRleHeaderSize = 64;
constexpr int kRleMaxSegments = 15;
// PackBits turns two bytes into at most 128.
constexpr std::int64_t kRleBestPixelsPerByte = 64;

std::uint8_t Clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

// Rescaled, windowed value of one stored sample, in 0 … top when a window
// applies, else the rescaled value itself.
double Windowed(double sample, const TDicomImageInfo& info, double top) {
  const double v = sample * info.RescaleSlope + info.RescaleIntercept;
  if (info.WindowCenter == -1.0 || info.WindowWidth == -1.0) return v;
  const double c = info.WindowCenter - 0.5;
  const double w = info.WindowWidth;
  // The ramp divides by W − 1: a width of 1 or less is a threshold at the centre.
  if (w <= 1.0) return v <= c ? 0.0 : top;
  const double lo = std::trunc(c - (w - 1) / 2);
  const double hi = std::trunc(c + (w - 1) / 2);
  if (v <= lo) return 0.0;
  if (v < hi) return ((v - c) / (w - 1) + 0.5) * top;
  return top;
}

// The stored-value → output table for stored values lo … hi, stretched so
// that the smallest value of the picture becomes 0 and the largest `top`.
// The rescale is linear and the window never falls, so the picture's
// extremes are those of its smallest and largest stored values. A flat
// picture has nothing to stretch: its one value is kept, clipped to 0 … top.
template <typename Out>
void StretchTable(int lo, int hi, const TDicomImageInfo& info, double top, std::vector<Out>& table) {
  const double a = Windowed(lo, info, top), b = Windowed(hi, info, top);
  const double vmin = std::min(a, b), vmax = std::max(a, b);
  table.resize(static_cast<std::size_t>(hi - lo + 1));
  // Outside the window whole runs of values share one result: the division
  // of the stretch is done once per run.
  double previous = std::numeric_limits<double>::quiet_NaN();
  Out previousOut = 0;
  for (int s = lo; s <= hi; ++s) {
    const double v = Windowed(s, info, top);
    if (v == previous) {
      table[static_cast<std::size_t>(s - lo)] = previousOut;
      continue;
    }
    const double out = vmax > vmin ? std::trunc((v - vmin) / (vmax - vmin) * top) : std::trunc(std::clamp(v, 0.0, top));
    // Rescale values past the range of a double leave no number: black.
    previousOut = static_cast<Out>(out >= 0.0 ? std::min(out, top) : 0.0);
    previous = v;
    table[static_cast<std::size_t>(s - lo)] = previousOut;
  }
}

}  // namespace

// Rescale, window and stretch of `height` rows of 16-bit samples, `width`
// each, read from `source` (one run, row after row) into the buffer's rows;
// the MONOCHROME1 inversion is folded into the table.
void MapGray16(const std::uint16_t* source, image::TIEBitmap& bitmap, const TDicomImageInfo& info,
               TRowProgress& rowProgress) {
  const int width = bitmap.Width(), height = bitmap.Height();
  const std::size_t count = std::size_t(width) * std::size_t(height);
  // Signed samples are shifted by 32768 so that one unsigned table serves.
  const std::uint16_t flip = info.PixelRepresentation == 1 ? 0x8000 : 0;
  // The extremes in signed 16-bit terms, which every x86-64 compares eight
  // at a time (unsigned 16-bit minima need SSE4.1): flipping the top bit
  // keeps the order of unsigned values in their signed view.
  const std::uint16_t toSigned = static_cast<std::uint16_t>(flip ^ 0x8000);
  std::int16_t lowest = INT16_MAX, highest = INT16_MIN;
  for (std::size_t i = 0; i < count; ++i) {
    const auto s = static_cast<std::int16_t>(source[i] ^ toSigned);
    lowest = std::min(lowest, s);
    highest = std::max(highest, s);
  }
  const auto lo = static_cast<std::uint16_t>(static_cast<std::uint16_t>(lowest) ^ 0x8000);
  const auto hi = static_cast<std::uint16_t>(static_cast<std::uint16_t>(highest) ^ 0x8000);
  const int bias = flip ? -32768 : 0;
  std::vector<std::uint16_t> table;
  StretchTable(int(lo) + bias, int(hi) + bias, info, 65535.0, table);
  if (info.IsMonochrome1())
    for (std::uint16_t& t : table) t = static_cast<std::uint16_t>(65535 - t);
  const std::uint16_t* t = table.data() - lo;
  // Four samples per 64-bit load and store: the lookups are the pass's
  // whole work, and one load and one store per pixel besides them would
  // double its memory operations.
  const bool wide = std::endian::native == std::endian::little;
  const std::uint64_t flip4 = flip * 0x0001000100010001ull;
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint16_t*>(bitmap.Scanline(y));
    const std::uint16_t* in = source + std::size_t(y) * std::size_t(width);
    int x = 0;
    if (wide) {
      for (; x + 4 <= width; x += 4) {
        std::uint64_t v;
        std::memcpy(&v, in + x, 8);
        v ^= flip4;
        const std::uint64_t out = std::uint64_t(t[v & 0xFFFF]) | (std::uint64_t(t[(v >> 16) & 0xFFFF]) << 16) |
                                  (std::uint64_t(t[(v >> 32) & 0xFFFF]) << 32) | (std::uint64_t(t[v >> 48]) << 48);
        std::memcpy(row + x, &out, 8);
      }
    }
    for (; x < width; ++x) row[x] = t[static_cast<std::uint16_t>(in[x] ^ flip)];
    rowProgress.Row(y);
  }
}

void ConvertYbrRow(std::uint8_t* bgr, int width) {
  for (int x = 0; x < width; ++x) {
    std::uint8_t* p = bgr + 3 * x;
    std::uint8_t r, g, b;
    // ie24RGB order holds blue, green, red: here Cr, Cb, Y.
    YbrFullToRgb(p[2], p[1], p[0], r, g, b);
    p[0] = b;
    p[1] = g;
    p[2] = r;
  }
}

void YbrFullToRgb(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, std::uint8_t& r, std::uint8_t& g,
                  std::uint8_t& b) {
  const double yy = y, pb = cb - 128.0, pr = cr - 128.0;
  r = Clamp8(std::round(yy + 1.402 * pr));
  g = Clamp8(std::round(yy - 0.344136 * pb - 0.714136 * pr));
  b = Clamp8(std::round(yy + 1.772 * pb));
}

bool AllocateFrame(image::TIEBitmap& bitmap, int width, int height, image::TIEPixelKind format,
                   image::TIOParamsVals& params, io::TIEProgressRec& progress) {
  if (width <= 0 || height <= 0) {
    progress.Fail(TIEFailureKind::InvalidData, "the picture has no size");
    return false;
  }
  const std::int64_t bytes = image::BytesOf(height, image::RowBytesFor(width, image::PixelKindBits(format)));
  if (!params.Limits.Allows(width, height, bytes)) {
    progress.Fail(image::TIELimitBreach::Picture);
    return false;
  }
  return AllocatePicture(bitmap, width, height, format, false, progress);
}

void WindowGray16(image::TIEBitmap& bitmap, const TDicomImageInfo& info) {
  const int width = bitmap.Width(), height = bitmap.Height();
  if (width <= 0 || height <= 0) return;
  // Signed samples are shifted by 32768 so that one unsigned table serves.
  const std::uint16_t flip = info.PixelRepresentation == 1 ? 0x8000 : 0;
  int lo = 0xFFFF, hi = 0;
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint16_t*>(bitmap.Scanline(y));
    std::uint16_t rowLo = 0xFFFF, rowHi = 0;
    for (int x = 0; x < width; ++x) {
      const std::uint16_t s = static_cast<std::uint16_t>(row[x] ^ flip);
      rowLo = std::min(rowLo, s);
      rowHi = std::max(rowHi, s);
    }
    lo = std::min<int>(lo, rowLo);
    hi = std::max<int>(hi, rowHi);
  }
  const int bias = flip ? -32768 : 0;
  std::vector<std::uint16_t> table;
  StretchTable(lo + bias, hi + bias, info, 65535.0, table);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint16_t*>(bitmap.Scanline(y));
    for (int x = 0; x < width; ++x) row[x] = table[static_cast<std::uint16_t>(row[x] ^ flip) - lo];
  }
}

void WindowGray8(image::TIEBitmap& bitmap, const TDicomImageInfo& info, int bytesPerRow) {
  const int height = bitmap.Height();
  bytesPerRow = std::min(bytesPerRow, bitmap.RowBytes());
  if (bytesPerRow <= 0 || height <= 0) return;
  const std::uint8_t flip = info.PixelRepresentation == 1 ? 0x80 : 0;
  int lo = 0xFF, hi = 0;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = bitmap.Scanline(y);
    for (int x = 0; x < bytesPerRow; ++x) {
      const int s = row[x] ^ flip;
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
  }
  const int bias = flip ? -128 : 0;
  std::vector<std::uint8_t> table;
  StretchTable(lo + bias, hi + bias, info, 255.0, table);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bitmap.Scanline(y);
    for (int x = 0; x < bytesPerRow; ++x) row[x] = table[static_cast<std::size_t>((row[x] ^ flip) - lo)];
  }
}

void InvertIfMonochrome1(image::TIEBitmap& bitmap, const TDicomImageInfo& info, int bytesPerRow) {
  if (!info.IsMonochrome1()) return;
  const int height = bitmap.Height();
  if (bitmap.PixelFormat() == image::ie16gray) {
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<std::uint16_t*>(bitmap.Scanline(y));
      for (int x = 0; x < bitmap.Width(); ++x) row[x] = static_cast<std::uint16_t>(65535 - row[x]);
    }
    return;
  }
  bytesPerRow = std::min(bytesPerRow, bitmap.RowBytes());
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bitmap.Scanline(y);
    for (int x = 0; x < bytesPerRow; ++x) row[x] = static_cast<std::uint8_t>(255 - row[x]);
  }
}

std::int64_t NativeFrameBytes(const TDicomImageInfo& info) {
  const std::int64_t pixels = std::int64_t(info.Columns) * info.Rows;
  if (info.IsOneBit()) return (pixels + 7) / 8;
  if (info.BitsAllocated == 12 && info.BitsStored == 12 && info.SamplesPerPixel == 1) return (pixels * 3 + 1) / 2;
  // Subsampled colour stores four bytes for every two pixels.
  if (info.SamplesPerPixel == 3 && info.BitsAllocated == 8 && info.IsYbrFull422()) return (pixels + 1) / 2 * 4;
  return pixels * std::max(info.SamplesPerPixel, 0) * info.BytesPerSample();
}

std::int64_t NativeFrameBits(const TDicomImageInfo& info) {
  return info.IsOneBit() ? std::int64_t(info.Columns) * info.Rows : NativeFrameBytes(info) * 8;
}

int NativeFrameUnitBits(const TDicomImageInfo& info) {
  return info.OneBitInSwappedWords() || info.EightBitInSwappedWords() ? 16 : 8;
}

namespace {

// The table of 16-bit entries from the words the file stored and the
// descriptor read so far.
void BuildLut(TDicomImageInfo& info, int table) {
  const std::vector<std::uint16_t>& words = info.LutWords[table];
  std::vector<std::uint16_t>& lut = info.Lut[table];
  lut = words;
  if (info.LutEntryBits[table] != 8 || words.empty()) return;
  const std::int64_t entries = info.LutEntries[table];
  if (entries > std::int64_t(words.size())) {
    // 8-bit entries are stored like samples of 8 bits allocated: two to a
    // word, the first entry in the word's low byte (the table's VR is OW).
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(entries), words.size() * 2);
    lut.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t w = words[i / 2];
      lut[i] = static_cast<std::uint16_t>(((i & 1) ? (w >> 8) : (w & 0xFF)) * 257);
    }
  } else if (std::all_of(words.begin(), words.end(), [](std::uint16_t e) { return e <= 0xFF; })) {
    // One 8-bit entry to a word.
    for (std::uint16_t& e : lut) e = static_cast<std::uint16_t>(e * 257);
  }
}

// The 16-bit word at byte `at` of an element's value, in the data set's
// byte order.
std::uint16_t WordAt(const TDicomImageInfo& info, std::span<const std::uint8_t> value, std::size_t at) {
  return info.LittleEndian ? std::uint16_t(value[at] | (value[at + 1] << 8))
                           : std::uint16_t((value[at] << 8) | value[at + 1]);
}

}  // namespace

void SetLutDescriptor(TDicomImageInfo& info, int table, std::span<const std::uint8_t> value) {
  if (table < 0 || table > 2 || value.size() < 6) return;
  // An entry count of 0 stands for 2^16.
  const std::uint16_t entries = WordAt(info, value, 0);
  info.LutEntries[table] = entries == 0 ? 65536 : entries;
  info.LutEntryBits[table] = WordAt(info, value, 4);
  BuildLut(info, table);
}

void SetLutData(TDicomImageInfo& info, int table, std::span<const std::uint8_t> value) {
  if (table < 0 || table > 2) return;
  auto& words = info.LutWords[table];
  words.resize(value.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = WordAt(info, value, 2 * i);
  BuildLut(info, table);
}

void DecodeNative(io::TIEStream& stream, image::TIEBitmap& bitmap, const TDicomImageInfo& info,
                  image::TIOParamsVals& params, io::TIEProgressRec& progress, int firstBit) {
  if (info.EightBitInSwappedWords()) {
    // The frame's words, back in byte order, are decoded from memory as
    // plain bytes; a frame of an odd byte count may start in a word's second
    // byte. Only whole words the file holds are taken: a short file fails
    // the plain decode's length check.
    const std::int64_t skip = firstBit / 8;
    const std::int64_t frameBytes = NativeFrameBytes(info);
    if (frameBytes <= 0) return;
    const std::int64_t available = std::max<std::int64_t>(0, stream.Size() - stream.Position());
    const std::int64_t take = std::min((skip + frameBytes + 1) / 2 * 2, available / 2 * 2);
    std::vector<std::uint8_t> words(static_cast<std::size_t>(take));
    stream.ReadBuffer(words.data(), take);
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) std::swap(words[i], words[i + 1]);
    io::TIEMemoryStream bytes(std::span<const std::uint8_t>(words).subspan(
        static_cast<std::size_t>(std::min<std::int64_t>(skip, take))));
    TDicomImageInfo plain = info;
    plain.PixelDataVR = "OB";
    DecodeNative(bytes, bitmap, plain, params, progress, 0);
    return;
  }
  const int width = info.Columns, height = info.Rows;
  const int samples = info.SamplesPerPixel;
  const int stored = info.BitsStored;
  const bool palette = info.IsPalette();
  const bool packed12 = samples == 1 && info.BitsAllocated == 12 && stored == 12 && !palette;

  enum class Layout { None, OneBit, Palette1, Packed12, Gray16, Palette16, Gray8, Palette8, Rgb8, Ybr422 } layout =
      Layout::None;
  int sampleBytes = 1;
  if (info.IsOneBit()) {
    layout = palette ? Layout::Palette1 : Layout::OneBit;
  } else if (packed12) {
    layout = Layout::Packed12;
  } else if (samples == 1 && stored >= 9 && stored <= 16 && info.BytesPerSample() == 2) {
    layout = palette ? Layout::Palette16 : Layout::Gray16;
    sampleBytes = 2;
  } else if (samples == 1 && stored >= 1 && stored <= 8 && (info.BitsAllocated == 8 || info.BitsAllocated == 16)) {
    layout = palette ? Layout::Palette8 : Layout::Gray8;
    sampleBytes = info.BitsAllocated == 16 ? 2 : 1;
  } else if (samples == 3 && stored >= 1 && stored <= 8 && info.BitsAllocated == 8) {
    layout = info.IsYbrFull422() ? Layout::Ybr422 : Layout::Rgb8;
  }
  // A layout without a path decodes nothing; the record still describes it.
  if (layout == Layout::None || width <= 0 || height <= 0) return;

  const std::int64_t pixels = std::int64_t(width) * height;
  const bool swappedWords = info.OneBitInSwappedWords();
  const std::int64_t rowBytes = layout == Layout::Packed12 ? (std::int64_t(width) * 3 + 1) / 2
                                                            : std::int64_t(width) * samples * sampleBytes;
  std::int64_t need = image::BytesOf(height, rowBytes);
  if (layout == Layout::Packed12) need = (pixels * 3 + 1) / 2;
  else if (swappedWords) need = (firstBit + pixels + 15) / 16 * 2;
  else if (layout == Layout::OneBit || layout == Layout::Palette1) need = (firstBit + pixels + 7) / 8;
  else if (layout == Layout::Ybr422) need = (pixels + 1) / 2 * 4;
  if (stream.Size() - stream.Position() < need) {
    progress.Fail(TIEFailureKind::Truncated, "the pixel data is shorter than the picture needs");
    return;
  }
  image::TIEPixelKind format = image::ie8g;
  switch (layout) {
    case Layout::OneBit: format = image::ie1g; break;
    case Layout::Packed12: case Layout::Gray16: format = image::ie16gray; break;
    case Layout::Palette16: format = image::ieRGB48; break;
    case Layout::Palette1: case Layout::Palette8: case Layout::Rgb8: case Layout::Ybr422: format = image::ie24RGB; break;
    default: format = image::ie8g; break;
  }
  if (!AllocateFrame(bitmap, width, height, format, params, progress)) return;

  TRowProgress rowProgress(progress, height);
  const int shift = 8 - std::min(stored, 8);
  const bool little = info.LittleEndian;
  if (layout == Layout::Gray16) {
    // The frame comes in with one read, straight from the file into scratch
    // memory a run of loads reuses, and the window pass writes the buffer's
    // rows from there: no row-by-row reads, no copy in between.
    image::TScratchBlock scratch;
    if (!scratch.Allocate(need)) {
      progress.Fail(TIEFailureKind::OverLimit, "no memory for the frame's samples");
      return;
    }
    stream.ReadBuffer(scratch.Data(), need);
    auto* samples = reinterpret_cast<std::uint16_t*>(scratch.Data());
    const std::size_t count = static_cast<std::size_t>(need / 2);
    if (little != (std::endian::native == std::endian::little))
      for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::uint16_t>((samples[i] >> 8) | (samples[i] << 8));
    MapGray16(samples, bitmap, info, rowProgress);
    return;
  }
  if (layout == Layout::OneBit || layout == Layout::Palette1 || layout == Layout::Ybr422) {
    // All pack pixels across row ends: read the frame as one run.
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(need));
    stream.ReadBuffer(frame.data(), need);
    const bool invert = info.IsMonochrome1();
    // The bit stream's byte k is the file's byte k, or k ^ 1 in swapped words.
    const std::size_t swap = swappedWords ? 1 : 0;
    auto bitAt = [&](std::int64_t bit) {
      return (frame[static_cast<std::size_t>(bit >> 3) ^ swap] >> (bit & 7)) & 1;
    };
    // A 1-bit palette picture has two colours: index 0 and index 1.
    std::uint8_t colours[2][3] = {};
    if (layout == Layout::Palette1)
      for (int index = 0; index < 2; ++index)
        for (int c = 0; c < 3; ++c) colours[index][c] = static_cast<std::uint8_t>(info.LutAt(c, index) / 257);
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = bitmap.Scanline(y);
      const std::int64_t first = std::int64_t(y) * width;
      if (layout == Layout::OneBit) {
        // The file's first pixel is a byte's lowest bit; ie1g keeps it in the
        // highest, and a set bit is white (MONOCHROME2's 1).
        std::memset(row, 0, static_cast<std::size_t>(width + 7) / 8);
        for (int x = 0; x < width; ++x) {
          const bool on = bitAt(firstBit + first + x) != 0;
          if (on != invert) row[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
        }
      } else if (layout == Layout::Palette1) {
        for (int x = 0; x < width; ++x) {
          const std::uint8_t* colour = colours[bitAt(firstBit + first + x)];
          // ie24RGB holds blue, green, red.
          row[3 * x] = colour[2];
          row[3 * x + 1] = colour[1];
          row[3 * x + 2] = colour[0];
        }
      } else {
        for (int x = 0; x < width; ++x) {
          const std::int64_t i = first + x;
          const std::uint8_t* group = frame.data() + (i / 2) * 4;
          const std::uint8_t luma = static_cast<std::uint8_t>(group[i & 1] << shift);
          const std::uint8_t cb = static_cast<std::uint8_t>(group[2] << shift);
          const std::uint8_t cr = static_cast<std::uint8_t>(group[3] << shift);
          std::uint8_t r, g, b;
          YbrFullToRgb(luma, cb, cr, r, g, b);
          row[3 * x] = b;
          row[3 * x + 1] = g;
          row[3 * x + 2] = r;
        }
      }
      rowProgress.Row(y);
    }
    return;
  }
  if (layout == Layout::Rgb8 && info.PlanarConfiguration == 1) {
    std::vector<std::uint8_t> line(static_cast<std::size_t>(width));
    for (int plane = 0; plane < 3; ++plane) {
      for (int y = 0; y < height; ++y) {
        stream.ReadBuffer(line.data(), width);
        std::uint8_t* row = bitmap.Scanline(y);
        for (int x = 0; x < width; ++x) row[3 * x + 2 - plane] = static_cast<std::uint8_t>(line[x] << shift);
        rowProgress.Row(y);
      }
    }
    if (info.IsYbrFull())
      for (int y = 0; y < height; ++y) ConvertYbrRow(bitmap.Scanline(y), width);
    return;
  }

  std::vector<std::uint8_t> line(static_cast<std::size_t>(rowBytes));
  // Packed 12-bit rows of odd width share a byte: read the frame as one run.
  std::vector<std::uint8_t> packed;
  if (layout == Layout::Packed12) {
    packed.resize(static_cast<std::size_t>(need));
    stream.ReadBuffer(packed.data(), need);
  }
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bitmap.Scanline(y);
    if (layout != Layout::Packed12) stream.ReadBuffer(line.data(), rowBytes);
    switch (layout) {
      case Layout::Packed12: {
        auto* out = reinterpret_cast<std::uint16_t*>(row);
        for (int x = 0; x < width; ++x) {
          const std::int64_t i = std::int64_t(y) * width + x;
          const std::uint8_t* p = packed.data() + (i / 2) * 3;
          const std::size_t left = packed.size() - static_cast<std::size_t>((i / 2) * 3);
          const std::uint8_t b0 = p[0], b1 = left > 1 ? p[1] : 0, b2 = left > 2 ? p[2] : 0;
          out[x] = (i & 1) == 0 ? static_cast<std::uint16_t>((b1 & 0x0F) * 256 + b0)
                                : static_cast<std::uint16_t>(b2 * 16 + (b1 >> 4));
        }
        break;
      }
      case Layout::Palette16: {
        auto* out = reinterpret_cast<std::uint16_t*>(row);
        for (int x = 0; x < width; ++x) {
          const std::uint16_t s = little ? std::uint16_t(line[2 * x] | (line[2 * x + 1] << 8))
                                         : std::uint16_t((line[2 * x] << 8) | line[2 * x + 1]);
          // ieRGB48 holds red, green, blue words.
          out[3 * x] = info.LutAt(0, s);
          out[3 * x + 1] = info.LutAt(1, s);
          out[3 * x + 2] = info.LutAt(2, s);
        }
        break;
      }
      case Layout::Gray8:
        for (int x = 0; x < width; ++x) {
          // With 16 bits allocated the sample is the first byte in file order
          // of a little-endian word, the second of a big-endian one.
          const std::uint8_t s = sampleBytes == 2 ? line[2 * x + (little ? 0 : 1)] : line[x];
          row[x] = static_cast<std::uint8_t>(s << shift);
        }
        break;
      case Layout::Palette8:
        for (int x = 0; x < width; ++x) {
          const std::uint8_t s = sampleBytes == 2 ? line[2 * x + (little ? 0 : 1)] : line[x];
          const std::uint8_t index = static_cast<std::uint8_t>(s << shift);
          row[3 * x + 2] = static_cast<std::uint8_t>(info.LutAt(0, index) / 257);
          row[3 * x + 1] = static_cast<std::uint8_t>(info.LutAt(1, index) / 257);
          row[3 * x] = static_cast<std::uint8_t>(info.LutAt(2, index) / 257);
        }
        break;
      case Layout::Rgb8:
        for (int x = 0; x < width; ++x) {
          row[3 * x + 2] = static_cast<std::uint8_t>(line[3 * x] << shift);
          row[3 * x + 1] = static_cast<std::uint8_t>(line[3 * x + 1] << shift);
          row[3 * x] = static_cast<std::uint8_t>(line[3 * x + 2] << shift);
        }
        if (info.IsYbrFull()) ConvertYbrRow(row, width);
        break;
      default: break;
    }
    rowProgress.Row(y);
  }
  if (layout == Layout::Packed12) {
    WindowGray16(bitmap, info);
    InvertIfMonochrome1(bitmap, info, width);
  } else if (layout == Layout::Gray8) {
    InvertIfMonochrome1(bitmap, info, width);
  }
}

void DecodeRle(std::span<const std::uint8_t> fragment, image::TIEBitmap& bitmap, const TDicomImageInfo& info,
               image::TIOParamsVals& params, io::TIEProgressRec& progress) {
  const int width = info.Columns, height = info.Rows;
  const int samples = info.SamplesPerPixel;
  const int stored = info.BitsStored;
  int segmentsNeeded = 0;
  image::TIEPixelKind format = image::ieEmpty;
  if (samples == 1 && stored >= 1 && stored <= 8 && info.BitsAllocated <= 8) {
    segmentsNeeded = 1;
    format = info.IsPalette() ? image::ie24RGB : image::ie8g;
  } else if (samples == 1 && stored >= 9 && stored <= 16 && info.BitsAllocated == 16 && !info.IsPalette()) {
    segmentsNeeded = 2;
    format = image::ie16gray;
  } else if (samples == 3 && stored >= 1 && stored <= 8 && info.BitsAllocated <= 8) {
    segmentsNeeded = 3;
    format = image::ie24RGB;
  }
  if (segmentsNeeded == 0 || width <= 0 || height <= 0) return;
  if (fragment.size() < kRleHeaderSize) {
    progress.Fail(TIEFailureKind::Truncated, "the RLE fragment is shorter than its header");
    return;
  }
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(fragment[at] | (fragment[at + 1] << 8) | (fragment[at + 2] << 16)) |
           (std::uint32_t(fragment[at + 3]) << 24);
  };
  const std::uint32_t count = u32(0);
  if (count < std::uint32_t(segmentsNeeded) || count > std::uint32_t(kRleMaxSegments)) {
    progress.Fail(TIEFailureKind::InvalidData, "the RLE header names " + std::to_string(count) + " segments");
    return;
  }
  const std::int64_t pixels = std::int64_t(width) * height;
  if (!image::FileCanBack(pixels * segmentsNeeded, std::int64_t(fragment.size()), kRleBestPixelsPerByte)) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return;
  }
  if (!AllocateFrame(bitmap, width, height, format, params, progress)) return;

  std::vector<std::uint8_t> plane(static_cast<std::size_t>(pixels));
  auto decodeSegment = [&](int s) -> bool {
    const std::uint32_t start = u32(4 + 4 * std::size_t(s));
    std::uint32_t stop = s + 1 < int(count) ? u32(4 + 4 * std::size_t(s + 1)) : std::uint32_t(fragment.size());
    stop = std::min<std::uint32_t>(stop, std::uint32_t(fragment.size()));
    if (start < kRleHeaderSize || start >= fragment.size() || stop <= start) return false;
    std::fill(plane.begin(), plane.end(), 0);
    UnpackBits(fragment.subspan(start, stop - start), plane);
    return true;
  };
  TRowProgress rowProgress(progress, height);
  for (int s = 0; s < segmentsNeeded; ++s) {
    if (!decodeSegment(s)) {
      progress.Fail(TIEFailureKind::InvalidData, "RLE segment " + std::to_string(s + 1) + " lies outside its fragment");
      return;
    }
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = bitmap.Scanline(y);
      const std::uint8_t* in = plane.data() + std::size_t(y) * width;
      if (format == image::ie8g) {
        std::memcpy(row, in, std::size_t(width));
      } else if (format == image::ie16gray) {
        auto* out = reinterpret_cast<std::uint16_t*>(row);
        for (int x = 0; x < width; ++x)
          out[x] = s == 0 ? std::uint16_t(in[x] << 8) : std::uint16_t(out[x] | in[x]);
      } else if (segmentsNeeded == 1) {
        for (int x = 0; x < width; ++x) {
          row[3 * x + 2] = static_cast<std::uint8_t>(info.LutAt(0, in[x]) / 257);
          row[3 * x + 1] = static_cast<std::uint8_t>(info.LutAt(1, in[x]) / 257);
          row[3 * x] = static_cast<std::uint8_t>(info.LutAt(2, in[x]) / 257);
        }
      } else {
        for (int x = 0; x < width; ++x) row[3 * x + 2 - s] = in[x];
      }
      if (s == segmentsNeeded - 1) rowProgress.Row(y);
    }
  }
  if (format == image::ie16gray) {
    WindowGray16(bitmap, info);
    InvertIfMonochrome1(bitmap, info, width);
  } else if (format == image::ie8g) {
    WindowGray8(bitmap, info, width);
    InvertIfMonochrome1(bitmap, info, width);
  } else if (segmentsNeeded == 3 && (info.IsYbrFull() || info.IsYbrFull422())) {
    // RLE codes every sample of every pixel, whichever of the two YBR_FULL
    // names the writer gave: three full planes either way.
    for (int y = 0; y < height; ++y) ConvertYbrRow(bitmap.Scanline(y), width);
  }
}

}  // namespace tintavo::formats::dicom_detail
