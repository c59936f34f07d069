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
#include "io/truncation.h"

namespace tintavo::formats::dicom_detail {
namespace {

using image::TIEFailureKind;

constexpr std::size_t kRleHeaderSize = 64;
constexpr int kRleMaxSegments = 15;
// PackBits turns two bytes into at most 128.
constexpr std::int64_t kRleBestPixelsPerByte = 64;

std::uint8_t Clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

bool HasWindow(const TDicomImageInfo& info) { return info.WindowCenter != -1.0 && info.WindowWidth != -1.0; }

// Rescaled, windowed value of one stored sample, in 0 … top when a window
// applies, else the rescaled value itself.
double Windowed(double sample, const TDicomImageInfo& info, double top) {
  const double v = sample * info.RescaleSlope + info.RescaleIntercept;
  if (!HasWindow(info)) return v;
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

// One displayed value from a windowed or rescaled one: with a window the
// value itself; without one stretched so that vmin is black and vmax white.
// A flat picture has nothing to stretch: its one value is kept, clipped to
// 0 … top. Rescale values past the range of a double leave no number: black.
double Displayed(double v, bool window, double vmin, double vmax, double top) {
  const double out = !window && vmax > vmin ? std::trunc((v - vmin) / (vmax - vmin) * top) : std::trunc(v);
  return out >= 0.0 ? std::min(out, top) : 0.0;
}

// The stored-value → output table for stored values lo … hi (the picture's
// extremes). The rescale is linear and the window never falls, so the
// picture's extremes are those of its smallest and largest stored values.
void DisplayTable(int lo, int hi, const TDicomImageInfo& info, double top, std::vector<std::uint16_t>& table) {
  const bool window = HasWindow(info);
  const double a = Windowed(lo, info, top), b = Windowed(hi, info, top);
  const double vmin = std::min(a, b), vmax = std::max(a, b);
  table.resize(static_cast<std::size_t>(hi - lo + 1));
  // Outside the window whole runs of values share one result: the division
  // of the stretch is done once per run.
  double previous = std::numeric_limits<double>::quiet_NaN();
  std::uint16_t previousOut = 0;
  for (int s = lo; s <= hi; ++s) {
    const double v = Windowed(s, info, top);
    if (v != previous) {
      previousOut = static_cast<std::uint16_t>(Displayed(v, window, vmin, vmax, top));
      previous = v;
    }
    table[static_cast<std::size_t>(s - lo)] = previousOut;
  }
  if (info.IsMonochrome1())
    for (std::uint16_t& t : table) t = static_cast<std::uint16_t>(top - t);
}

}  // namespace

int GrayBits(const TDicomImageInfo& info, int delivered) {
  const int stored = info.BitsStored;
  if (stored <= 0 || (delivered > 0 && stored > delivered)) return delivered;
  return stored;
}

bool ShowGray(std::uint16_t* words, int width, int height, int validRows, int bits, const TDicomImageInfo& info,
              image::TIEBitmap& bitmap, image::TIOParamsVals& params, io::TIEProgressRec& progress) {
  bits = std::clamp(bits, 1, 16);
  const bool narrow = bits <= 8;
  if (!AllocateFrame(bitmap, width, height, narrow ? image::ie8g : image::ie16gray, params, progress)) return false;
  validRows = std::clamp(validRows, 0, height);
  const std::size_t count = std::size_t(width) * std::size_t(validRows);
  if (count == 0) return true;
  const bool sign = info.PixelRepresentation == 1;
  // Only Bits Stored bits are the sample: the bits above may hold anything
  // (overlays, junk), and a signed sample's sign is its top stored bit.
  if (bits < 16) {
    const auto mask = static_cast<std::uint16_t>((1u << bits) - 1);
    const auto signBit = static_cast<std::uint16_t>(1u << (bits - 1));
    if (sign) {
      for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint16_t>(words[i] & mask);
        words[i] = (v & signBit) ? static_cast<std::uint16_t>(v | ~mask) : v;
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) words[i] = static_cast<std::uint16_t>(words[i] & mask);
    }
  }
  if (params.NativePixelFormat) {
    // Asked for the file's own terms (a pick's stored value, a region's
    // rescaled statistics): the samples as stored, before any window or
    // stretch; signed ones as two's complement words.
    for (int y = 0; y < validRows; ++y) {
      const std::uint16_t* in = words + std::size_t(y) * std::size_t(width);
      std::uint8_t* row = bitmap.Scanline(y);
      if (narrow)
        for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(in[x]);
      else
        std::memcpy(row, in, std::size_t(width) * 2);
    }
    return true;
  }
  // Signed samples are shifted by 32768 so that one unsigned table serves.
  const std::uint16_t flip = sign ? 0x8000 : 0;
  // The extremes in signed 16-bit terms, which every x86-64 compares eight
  // at a time (unsigned 16-bit minima need SSE4.1): flipping the top bit
  // keeps the order of unsigned values in their signed view.
  const std::uint16_t toSigned = static_cast<std::uint16_t>(flip ^ 0x8000);
  std::int16_t lowest = INT16_MAX, highest = INT16_MIN;
  for (std::size_t i = 0; i < count; ++i) {
    const auto s = static_cast<std::int16_t>(words[i] ^ toSigned);
    lowest = std::min(lowest, s);
    highest = std::max(highest, s);
  }
  const auto lo = static_cast<std::uint16_t>(static_cast<std::uint16_t>(lowest) ^ 0x8000);
  const auto hi = static_cast<std::uint16_t>(static_cast<std::uint16_t>(highest) ^ 0x8000);
  const int bias = flip ? -32768 : 0;
  std::vector<std::uint16_t> table;
  DisplayTable(int(lo) + bias, int(hi) + bias, info, narrow ? 255.0 : 65535.0, table);
  const std::uint16_t* t = table.data() - lo;
  TRowProgress rowProgress(progress, height);
  // Four samples per 64-bit load and store: the lookups are the pass's
  // whole work, and one load and one store per pixel besides them would
  // double its memory operations.
  const bool wide = std::endian::native == std::endian::little;
  const std::uint64_t flip4 = flip * 0x0001000100010001ull;
  for (int y = 0; y < validRows; ++y) {
    const std::uint16_t* in = words + std::size_t(y) * std::size_t(width);
    if (narrow) {
      std::uint8_t* row = bitmap.Scanline(y);
      for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(t[static_cast<std::uint16_t>(in[x] ^ flip)]);
    } else {
      auto* row = reinterpret_cast<std::uint16_t*>(bitmap.Scanline(y));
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
    }
    rowProgress.Row(y);
  }
  return true;
}

bool ShowGray32(const std::uint32_t* values, int width, int height, int validRows, int bits,
                const TDicomImageInfo& info, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                io::TIEProgressRec& progress) {
  bits = std::clamp(bits, 1, 32);
  if (!AllocateFrame(bitmap, width, height, image::ie16gray, params, progress)) return false;
  validRows = std::clamp(validRows, 0, height);
  const std::size_t count = std::size_t(width) * std::size_t(validRows);
  if (count == 0) return true;
  const bool sign = info.PixelRepresentation == 1;
  const std::uint64_t mask = bits == 32 ? 0xFFFFFFFFull : (std::uint64_t(1) << bits) - 1;
  const std::uint64_t signBit = std::uint64_t(1) << (bits - 1);
  auto stored = [&](std::uint32_t raw) {
    const std::uint64_t v = raw & mask;
    return sign && (v & signBit) ? std::int64_t(v) - std::int64_t(mask) - 1 : std::int64_t(v);
  };
  // Too many values for a table: the extremes of the stored values, then
  // each sample on its own.
  std::int64_t lo = stored(values[0]), hi = lo;
  for (std::size_t i = 1; i < count; ++i) {
    const std::int64_t s = stored(values[i]);
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
  constexpr double top = 65535.0;
  const bool window = HasWindow(info);
  const double a = Windowed(double(lo), info, top), b = Windowed(double(hi), info, top);
  const double vmin = std::min(a, b), vmax = std::max(a, b);
  const bool invert = info.IsMonochrome1();
  TRowProgress rowProgress(progress, height);
  for (int y = 0; y < validRows; ++y) {
    auto* row = reinterpret_cast<std::uint16_t*>(bitmap.Scanline(y));
    const std::uint32_t* in = values + std::size_t(y) * std::size_t(width);
    for (int x = 0; x < width; ++x) {
      const auto out = static_cast<std::uint16_t>(Displayed(Windowed(double(stored(in[x])), info, top), window, vmin, vmax, top));
      row[x] = invert ? static_cast<std::uint16_t>(65535 - out) : out;
    }
    rowProgress.Row(y);
  }
  return true;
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

namespace {

// "file ends at row 12 of 64": a frame cut short keeps the rows it has, the
// rest shows black.
void FinishCutFrame(image::TIEBitmap& bitmap, int validRows, io::TIEProgressRec& progress) {
  io::ReportTruncated(progress, io::EndsAtRowText(validRows, bitmap.Height()));
  io::FillMissingRows(bitmap, validRows, 0);
}

std::string LayoutText(const TDicomImageInfo& info) {
  return std::to_string(info.SamplesPerPixel) + " sample(s) of " + std::to_string(info.BitsAllocated) +
         " bits allocated (" + std::to_string(info.BitsStored) + " stored" +
         (info.Photometric.empty() ? std::string() : ", " + info.Photometric) + ")";
}

// The top 8 of `bits` stored bits of a colour sample.
std::uint8_t Top8(std::uint32_t v, int bits) {
  bits = std::clamp(bits, 1, 16);
  v &= (1u << bits) - 1;
  return static_cast<std::uint8_t>(bits > 8 ? v >> (bits - 8) : v << (8 - bits));
}

}  // namespace

void FailNoPath(const TDicomImageInfo& info, io::TIEProgressRec& progress, const std::string& where) {
  progress.Fail(TIEFailureKind::Unsupported, "no decoding path for " + where + " with " + LayoutText(info));
}

void DecodeNative(io::TIEStream& stream, std::int64_t available, image::TIEBitmap& bitmap, const TDicomImageInfo& info,
                  image::TIOParamsVals& params, io::TIEProgressRec& progress, int firstBit) {
  available = std::clamp<std::int64_t>(available, 0, std::max<std::int64_t>(0, stream.Size() - stream.Position()));
  if (info.EightBitInSwappedWords()) {
    // The frame's words, back in byte order, are decoded from memory as
    // plain bytes; a frame of an odd byte count may start in a word's second
    // byte. Only whole words the file holds are taken.
    const std::int64_t skip = firstBit / 8;
    const std::int64_t frameBytes = NativeFrameBytes(info);
    if (frameBytes <= 0) {
      FailNoPath(info, progress, "native pixel data");
      return;
    }
    const std::int64_t take = std::min((skip + frameBytes + 1) / 2 * 2, available / 2 * 2);
    std::vector<std::uint8_t> words(static_cast<std::size_t>(take));
    stream.ReadBuffer(words.data(), take);
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) std::swap(words[i], words[i + 1]);
    io::TIEMemoryStream bytes(std::span<const std::uint8_t>(words).subspan(
        static_cast<std::size_t>(std::min<std::int64_t>(skip, take))));
    TDicomImageInfo plain = info;
    plain.PixelDataVR = "OB";
    DecodeNative(bytes, bytes.Size(), bitmap, plain, params, progress, 0);
    return;
  }
  const int width = info.Columns, height = info.Rows;
  const int samples = info.SamplesPerPixel;
  const int stored = info.BitsStored;
  const bool palette = info.IsPalette();
  const int sampleBytes = info.BytesPerSample();
  const bool packed12 = samples == 1 && info.BitsAllocated == 12 && stored == 12 && !palette;

  enum class Layout { None, OneBit, Palette1, Packed12, Gray, Gray32, Palette16, Palette8, Rgb, Ybr422 } layout =
      Layout::None;
  if (info.IsOneBit()) {
    layout = palette ? Layout::Palette1 : Layout::OneBit;
  } else if (packed12) {
    layout = Layout::Packed12;
  } else if (samples == 1 && palette && stored >= 9 && stored <= 16 && sampleBytes == 2) {
    layout = Layout::Palette16;
  } else if (samples == 1 && palette && stored >= 1 && stored <= 8 && sampleBytes <= 2) {
    layout = Layout::Palette8;
  } else if (samples == 1 && !palette && stored >= 1 && sampleBytes <= 2) {
    layout = Layout::Gray;
  } else if (samples == 1 && !palette && stored >= 1 && sampleBytes == 4) {
    layout = Layout::Gray32;
  } else if (samples == 3 && stored >= 1 && sampleBytes == 1 && info.IsYbrFull422()) {
    layout = Layout::Ybr422;
  } else if (samples == 3 && stored >= 1 && sampleBytes <= 2 && !info.IsYbrFull422()) {
    layout = Layout::Rgb;
  }
  if (layout == Layout::None) {
    FailNoPath(info, progress, "native pixel data");
    return;
  }
  if (width <= 0 || height <= 0) {
    progress.Fail(TIEFailureKind::InvalidData, "the picture has no size");
    return;
  }

  const std::int64_t pixels = std::int64_t(width) * height;
  const bool swappedWords = info.OneBitInSwappedWords();
  const std::int64_t rowBytes = std::int64_t(width) * samples * sampleBytes;
  std::int64_t need = image::BytesOf(height, rowBytes);
  if (layout == Layout::Packed12) need = (pixels * 3 + 1) / 2;
  else if (swappedWords) need = (firstBit + pixels + 15) / 16 * 2;
  else if (layout == Layout::OneBit || layout == Layout::Palette1) need = (firstBit + pixels + 7) / 8;
  else if (layout == Layout::Ybr422) need = (pixels + 1) / 2 * 4;

  // The frame comes in with one read into scratch memory; the rows are
  // decoded from there. Writers may drop the last byte or two of the
  // element (a value of odd length, a frame's last word cut): that slack
  // reads as zeros. A frame cut further keeps its whole rows.
  const std::int64_t have = std::min(available, need);
  int validRows = height;
  if (have < need - 2) {
    std::int64_t whole = 0;  // pixels the bytes hold
    switch (layout) {
      case Layout::OneBit: case Layout::Palette1: whole = have * 8 - firstBit; break;
      case Layout::Packed12: whole = have * 2 / 3; break;
      case Layout::Ybr422: whole = have / 4 * 2; break;
      case Layout::Rgb:
        // Planes one after another: a row is whole once its blue is there.
        whole = info.PlanarConfiguration == 1 ? (have - 2 * pixels * sampleBytes) / sampleBytes
                                              : have / (samples * sampleBytes);
        break;
      default: whole = have / (samples * sampleBytes); break;
    }
    validRows = static_cast<int>(std::clamp<std::int64_t>(whole / width, 0, height));
    if (validRows == 0) {
      progress.Fail(TIEFailureKind::Truncated, "the pixel data is shorter than the picture needs");
      return;
    }
  }
  if (!params.Limits.AllowsCodecMemory(need)) {
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }
  image::TScratchBlock scratch;
  if (!scratch.Allocate(need)) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for the frame's samples");
    return;
  }
  std::uint8_t* frame = scratch.Data();
  const std::int64_t got = std::max<std::int64_t>(0, stream.Read(frame, have));
  std::memset(frame + got, 0, static_cast<std::size_t>(need - got));
  const bool little = info.LittleEndian;
  auto wordAt = [&](std::int64_t i) {
    const std::uint8_t* p = frame + 2 * i;
    return little ? std::uint16_t(p[0] | (p[1] << 8)) : std::uint16_t((p[0] << 8) | p[1]);
  };

  if (layout == Layout::Gray || layout == Layout::Packed12) {
    std::uint16_t* words = nullptr;
    std::vector<std::uint16_t> widened;
    if (layout == Layout::Gray && sampleBytes == 2) {
      // 16-bit samples are turned into the machine's words where they lie.
      words = reinterpret_cast<std::uint16_t*>(frame);
      if (little != (std::endian::native == std::endian::little))
        for (std::int64_t i = 0; i < pixels; ++i) words[i] = static_cast<std::uint16_t>((words[i] >> 8) | (words[i] << 8));
    } else {
      widened.resize(static_cast<std::size_t>(pixels));
      if (layout == Layout::Gray) {
        for (std::int64_t i = 0; i < pixels; ++i) widened[static_cast<std::size_t>(i)] = frame[i];
      } else {
        // Every three bytes b0, b1, b2 hold two pixels.
        for (std::int64_t i = 0; i < pixels; ++i) {
          const std::uint8_t* p = frame + (i / 2) * 3;
          const std::int64_t left = need - (i / 2) * 3;
          const std::uint8_t b0 = p[0], b1 = left > 1 ? p[1] : 0, b2 = left > 2 ? p[2] : 0;
          widened[static_cast<std::size_t>(i)] = (i & 1) == 0 ? static_cast<std::uint16_t>((b1 & 0x0F) * 256 + b0)
                                                              : static_cast<std::uint16_t>(b2 * 16 + (b1 >> 4));
        }
      }
      words = widened.data();
    }
    if (!ShowGray(words, width, height, validRows, GrayBits(info, layout == Layout::Packed12 ? 12 : 8 * sampleBytes),
                  info, bitmap, params, progress))
      return;
    if (validRows < height) FinishCutFrame(bitmap, validRows, progress);
    return;
  }
  if (layout == Layout::Gray32) {
    std::vector<std::uint32_t> values(static_cast<std::size_t>(pixels));
    for (std::int64_t i = 0; i < pixels; ++i) {
      const std::uint8_t* p = frame + 4 * i;
      values[static_cast<std::size_t>(i)] =
          little ? std::uint32_t(p[0] | (p[1] << 8) | (p[2] << 16)) | (std::uint32_t(p[3]) << 24)
                 : (std::uint32_t(p[0]) << 24) | std::uint32_t((p[1] << 16) | (p[2] << 8) | p[3]);
    }
    if (!ShowGray32(values.data(), width, height, validRows, GrayBits(info, 32), info, bitmap, params, progress))
      return;
    if (validRows < height) FinishCutFrame(bitmap, validRows, progress);
    return;
  }

  image::TIEPixelKind format = image::ie24RGB;
  if (layout == Layout::OneBit) format = image::ie1g;
  else if (layout == Layout::Palette16) format = image::ieRGB48;
  if (!AllocateFrame(bitmap, width, height, format, params, progress)) return;

  TRowProgress rowProgress(progress, height);
  const int shift = 8 - std::min(stored, 8);
  if (layout == Layout::OneBit || layout == Layout::Palette1 || layout == Layout::Ybr422) {
    const bool invert = info.IsMonochrome1();
    // The bit stream's byte k is the file's byte k, or k ^ 1 in swapped words.
    const std::size_t swap = swappedWords ? 1 : 0;
    const std::size_t frameSize = static_cast<std::size_t>(need);
    auto bitAt = [&](std::int64_t bit) {
      const std::size_t at = static_cast<std::size_t>(bit >> 3) ^ swap;
      return at < frameSize ? (frame[at] >> (bit & 7)) & 1 : 0;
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
          const std::uint8_t* group = frame + (i / 2) * 4;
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
    if (validRows < height) FinishCutFrame(bitmap, validRows, progress);
    return;
  }

  const bool planar = layout == Layout::Rgb && info.PlanarConfiguration == 1;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bitmap.Scanline(y);
    const std::int64_t first = std::int64_t(y) * width;
    switch (layout) {
      case Layout::Palette16: {
        auto* out = reinterpret_cast<std::uint16_t*>(row);
        for (int x = 0; x < width; ++x) {
          const std::uint16_t s = wordAt(first + x);
          // ieRGB48 holds red, green, blue words.
          out[3 * x] = info.LutAt(0, s);
          out[3 * x + 1] = info.LutAt(1, s);
          out[3 * x + 2] = info.LutAt(2, s);
        }
        break;
      }
      case Layout::Palette8:
        for (int x = 0; x < width; ++x) {
          // With 16 bits allocated the sample is the word's low byte.
          const std::uint8_t s = sampleBytes == 2 ? static_cast<std::uint8_t>(wordAt(first + x)) : frame[first + x];
          const std::uint8_t index = static_cast<std::uint8_t>(s << shift);
          row[3 * x + 2] = static_cast<std::uint8_t>(info.LutAt(0, index) / 257);
          row[3 * x + 1] = static_cast<std::uint8_t>(info.LutAt(1, index) / 257);
          row[3 * x] = static_cast<std::uint8_t>(info.LutAt(2, index) / 257);
        }
        break;
      case Layout::Rgb:
        for (int x = 0; x < width; ++x)
          for (int c = 0; c < 3; ++c) {
            // Interleaved: R G B per pixel; planar: all red, all green, all blue.
            const std::int64_t i = planar ? c * pixels + first + x : (first + x) * 3 + c;
            // ie24RGB holds blue, green, red; 16-bit samples keep their top 8 bits.
            row[3 * x + 2 - c] = sampleBytes == 2 ? Top8(wordAt(i), stored)
                                                  : static_cast<std::uint8_t>(frame[i] << shift);
          }
        if (info.IsYbrFull()) ConvertYbrRow(row, width);
        break;
      default: break;
    }
    rowProgress.Row(y);
  }
  if (validRows < height) FinishCutFrame(bitmap, validRows, progress);
}

void DecodeRle(std::span<const std::uint8_t> fragment, image::TIEBitmap& bitmap, const TDicomImageInfo& info,
               image::TIOParamsVals& params, io::TIEProgressRec& progress) {
  const int width = info.Columns, height = info.Rows;
  const int samples = info.SamplesPerPixel;
  const int stored = info.BitsStored;
  // One segment per byte of each sample, most significant byte first, the
  // samples one after another.
  const int sampleBytes = info.BitsAllocated == 8 || info.BitsAllocated == 16 || info.BitsAllocated == 32
                              ? info.BitsAllocated / 8 : 0;
  const bool palette = info.IsPalette();
  const bool supported = stored >= 1 && sampleBytes > 0 &&
                         ((samples == 1 && (!palette || sampleBytes == 1)) || (samples == 3 && sampleBytes <= 2));
  if (!supported) {
    FailNoPath(info, progress, "RLE data");
    return;
  }
  if (width <= 0 || height <= 0) {
    progress.Fail(TIEFailureKind::InvalidData, "the picture has no size");
    return;
  }
  const int segmentsNeeded = samples * sampleBytes;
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
  if (!params.Limits.Allows(width, height, pixels * samples * 4)) {
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }
  // The samples assembled from their byte segments, plane after plane.
  std::vector<std::uint32_t> values(static_cast<std::size_t>(pixels * samples), 0);
  std::vector<std::uint8_t> plane(static_cast<std::size_t>(pixels));
  for (int s = 0; s < segmentsNeeded; ++s) {
    const std::uint32_t start = u32(4 + 4 * std::size_t(s));
    std::uint32_t stop = s + 1 < int(count) ? u32(4 + 4 * std::size_t(s + 1)) : std::uint32_t(fragment.size());
    stop = std::min<std::uint32_t>(stop, std::uint32_t(fragment.size()));
    if (start < kRleHeaderSize || start >= fragment.size() || stop <= start) {
      progress.Fail(TIEFailureKind::InvalidData, "RLE segment " + std::to_string(s + 1) + " lies outside its fragment");
      return;
    }
    std::fill(plane.begin(), plane.end(), 0);
    UnpackBits(fragment.subspan(start, stop - start), plane);
    const int sample = s / sampleBytes;
    const int byteShift = 8 * (sampleBytes - 1 - s % sampleBytes);
    std::uint32_t* out = values.data() + std::size_t(sample) * std::size_t(pixels);
    for (std::int64_t i = 0; i < pixels; ++i) out[i] |= std::uint32_t(plane[static_cast<std::size_t>(i)]) << byteShift;
  }
  std::vector<std::uint8_t>().swap(plane);
  if (samples == 1 && !palette) {
    if (sampleBytes == 4) {
      ShowGray32(values.data(), width, height, height, GrayBits(info, 32), info, bitmap, params, progress);
      return;
    }
    std::vector<std::uint16_t> words(values.begin(), values.end());
    std::vector<std::uint32_t>().swap(values);
    ShowGray(words.data(), width, height, height, GrayBits(info, 8 * sampleBytes), info, bitmap, params, progress);
    return;
  }
  if (!AllocateFrame(bitmap, width, height, image::ie24RGB, params, progress)) return;
  TRowProgress rowProgress(progress, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bitmap.Scanline(y);
    const std::size_t base = std::size_t(y) * std::size_t(width);
    if (samples == 1) {
      for (int x = 0; x < width; ++x) {
        const std::uint32_t index = values[base + x];
        row[3 * x + 2] = static_cast<std::uint8_t>(info.LutAt(0, index) / 257);
        row[3 * x + 1] = static_cast<std::uint8_t>(info.LutAt(1, index) / 257);
        row[3 * x] = static_cast<std::uint8_t>(info.LutAt(2, index) / 257);
      }
    } else {
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c)
          row[3 * x + 2 - c] = Top8(values[std::size_t(c) * std::size_t(pixels) + base + x],
                                    sampleBytes == 2 ? stored : std::min(stored, 8));
      // RLE codes every sample of every pixel, whichever of the two YBR_FULL
      // names the writer gave: three full planes either way.
      if (info.IsYbrFull() || info.IsYbrFull422()) ConvertYbrRow(row, width);
    }
    rowProgress.Row(y);
  }
}

}  // namespace tintavo::formats::dicom_detail
