/*
 * Converts a whole bitmap from one pixel format to another, row by row. Most rows pass through a
 * 24-bit blue, green, red row: RowToBgr decodes a source row into it, and BgrToRow encodes it into
 * the target format. DirectConvertRow first claims a few gray and float pairs that would lose
 * precision on that route. For a palette target, PaletteMapper scans the whole source before any
 * row is written, so ConvertPixels must build it and set the target palette first. Gray from
 * colour uses the weights in the global settings.
 */
#include "image/pixel_conversions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "image/convert.h"
#include "image/settings.h"

namespace tintavo::image {
namespace {

// Classic 8 × 8 ordered-dither thresholds, 0 … 63, except that the top entry
// is 62: a bit is set when gray div 4 exceeds the entry, and white (63) must
// set every bit.
constexpr std::uint8_t kDither[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {62, 31, 55, 23, 61, 29, 53, 21}};

// Weighted gray using the weights from GlobalSettings, divided by 100. With the defaults 21, 71
// and 8, white gives 25500 / 100 = 255; the clamp keeps other weight sets inside a byte.
std::uint8_t GrayOf(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  const auto& s = GlobalSettings();
  const int v = (r * s.GrayWeightR + g * s.GrayWeightG + b * s.GrayWeightB) / 100;
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// Negative values and NaN both fail the v > 0 test and give 0. The cast truncates, so 127.9 gives
// 127.
std::uint8_t ClampTrunc(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v);
}

// 16-bit gray brought down to 8 bits: through the display window when one is
// set, else the high byte.
std::uint8_t Gray16To8(unsigned v, double low, double high) {
  // Equal bounds mean no window is set, and the high byte is kept, so 0x12AB gives 0x12.
  if (high == low) return static_cast<std::uint8_t>(v >> 8);
  const double lo = std::trunc(low);
  const double hi = std::trunc(high);
  // Clamps the sample to the truncated window, then measures from its low end. With low 1000 and
  // high 2000, a sample of 1500 gives 500 / 1000 × 255 = 127.5, truncated to 127. Samples under
  // 1000 give 0, and samples over 2000 give 255.
  const double w = std::min(std::max(static_cast<double>(v), lo), hi) - lo;
  return ClampTrunc(std::trunc(w / (high - low) * 255.0));
}

}  // namespace

void RowToBgr(TIEBitmap& s, int y, std::uint8_t* out) {
  const int w = s.Width();
  const std::uint8_t* row = s.Scanline(y);
  switch (s.PixelFormat()) {
    case ie1g:
      for (int x = 0; x < w; ++x, out += 3) {
        // Bits are read most significant first; a set bit becomes white.
        const std::uint8_t v = BitAt(row, x) ? 255 : 0;
        out[0] = out[1] = out[2] = v;
      }
      break;
    case ie8p: {
      // Four-byte entries let every pixel but the last go out as one store
      // whose spare byte the next pixel overwrites.
      std::uint8_t table[256][4] = {};
      const TRGB* pal = s.Palette();
      // With no palette, count is 0 and every index reads the zero-filled table as black. Indices
      // past the palette's count are black as well.
      const int count = pal ? std::min(s.PaletteCount(), 256) : 0;
      for (int i = 0; i < count; ++i) table[i][0] = pal[i].b, table[i][1] = pal[i].g, table[i][2] = pal[i].r;
      int x = 0;
      for (; x + 1 < w; ++x, out += 3) std::memcpy(out, table[row[x]], 4);
      // The last pixel copies only three bytes, so nothing lands past the row's w triples.
      for (; x < w; ++x, out += 3) std::memcpy(out, table[row[x]], 3);
      break;
    }
    case ie8g:
      ConvertRow(kConvertGray8, row, out, w);
      break;
    case ie16gray:
      if (s.GrayWindowHigh == s.GrayWindowLow) {
        // No window: the high byte, spread as for 8-bit gray.
        int x = 0;
        for (; x + 1 < w; ++x, out += 3) {
          // The high byte sits at the odd offset of each little-endian sample. Multiplying by
          // 0x01010101 repeats it in all four bytes, so one store fills blue, green and red.
          const std::uint32_t v = row[2 * x + 1] * 0x01010101u;
          std::memcpy(out, &v, 4);
        }
        for (; x < w; ++x, out += 3) out[0] = out[1] = out[2] = row[2 * x + 1];
        break;
      }
      // With a window set, each little-endian sample goes through Gray16To8.
      for (int x = 0; x < w; ++x, out += 3)
        out[0] = out[1] = out[2] = Gray16To8(Word(row + 2 * x), s.GrayWindowLow, s.GrayWindowHigh);
      break;
    case ie24RGB:
      // ie24RGB rows are already blue, green, red triples, so the row is copied whole.
      std::memcpy(out, row, std::size_t(w) * 3);
      break;
    case ie32f:
      for (int x = 0; x < w; ++x, out += 3) {
        float f;
        std::memcpy(&f, row + 4 * x, 4);
        // Floats are taken as 0 … 1 gray: 0.5 gives 127.5, truncated to 127. Values outside that
        // range, and NaN, end as 0 or 255.
        out[0] = out[1] = out[2] = ClampTrunc(std::trunc(f * 255.0));
      }
      break;
    case ieCMYK:
      CmykInvToBgr(row, out, w);
      break;
    case ieRGB48:
      ConvertRow(kConvertRGB48LE, row, out, w);
      break;
    case ieCIELab:
      DefaultConvertRow(kConvertCIELab, row, out, w, nullptr);
      break;
    case ie32BGRX:
      // The fourth byte of each source pixel is skipped.
      for (int x = 0; x < w; ++x, out += 3, row += 4) out[0] = row[0], out[1] = row[1], out[2] = row[2];
      break;
    default:
      // Formats with no decoding here, such as ieEmpty, give a black row.
      std::memset(out, 0, std::size_t(w) * 3);
      break;
  }
}

namespace {

// Maps colours to the indices of a palette for conversions to ie8p: the
// image's own colours when there are at most 256, else a 3-3-2 cube.
class PaletteMapper {
 public:
  // Decodes every source row and records each distinct colour with the next free index, in order
  // of first appearance, so the first colour seen gets index 0.
  explicit PaletteMapper(TIEBitmap& source) {
    const int w = source.Width();
    std::vector<std::uint8_t> bgr(std::size_t(w) * 3);
    // Scanning stops with the row in which the palette overflowed.
    for (int y = 0; y < source.Height() && exact_; ++y) {
      RowToBgr(source, y, bgr.data());
      for (int x = 0; x < w; ++x) {
        const std::uint32_t key = Key(&bgr[std::size_t(x) * 3]);
        if (index_.count(key)) continue;
        // A 257th distinct colour abandons the exact palette for the fixed cube.
        if (index_.size() == 256) {
          exact_ = false;
          break;
        }
        const auto i = static_cast<std::uint8_t>(index_.size());
        index_.emplace(key, i);
        palette_.push_back(TRGB{bgr[x * 3], bgr[x * 3 + 1], bgr[x * 3 + 2]});
      }
    }
    if (!exact_) {
      palette_.clear();
      // Cube entry i holds red in bits 7–5 (8 levels), green in bits 4–2 (8 levels) and blue in
      // bits 1–0 (4 levels), each spread over 0 … 255. For example, entry 47 (red 1, green 3, blue
      // 3) is red 36, green 109, blue 255.
      for (int i = 0; i < 256; ++i)
        palette_.push_back(TRGB{static_cast<std::uint8_t>((i & 3) * 255 / 3),
                                static_cast<std::uint8_t>(((i >> 2) & 7) * 255 / 7),
                                static_cast<std::uint8_t>(((i >> 5) & 7) * 255 / 7)});
    }
    // An exact palette of fewer than 256 colours is padded with black entries, so the target
    // always receives 256.
    palette_.resize(256);
  }
  const std::vector<TRGB>& Palette() const { return palette_; }
  std::uint8_t Index(const std::uint8_t* bgr) const {
    // at() throws for a colour never seen. ConvertPixels only looks up colours of the same source
    // that the constructor scanned.
    if (exact_) return index_.at(Key(bgr));
    // Keeps the top bits of each channel in the cube's layout: blue 200, green 100, red 50 gives
    // (1 << 5) | (3 << 2) | 3 = 47.
    return static_cast<std::uint8_t>(((bgr[2] >> 5) << 5) | ((bgr[1] >> 5) << 2) | (bgr[0] >> 6));
  }

 private:
  // Packs blue, green and red into the low 24 bits to form the map key.
  static std::uint32_t Key(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (std::uint32_t(p[2]) << 16); }
  bool exact_ = true;
  std::unordered_map<std::uint32_t, std::uint8_t> index_;
  std::vector<TRGB> palette_;
};

// Writes blue, green, red triples into row y of `d` in its pixel format.
void BgrToRow(const std::uint8_t* in, TIEBitmap& d, int y, const PaletteMapper* mapper) {
  const int w = d.Width();
  std::uint8_t* row = d.Scanline(y);
  switch (d.PixelFormat()) {
    case ie1g: {
      // Whole bytes are written, so the bits past the last pixel come out 0.
      std::uint8_t byte = 0;
      for (int x = 0; x < w; ++x, in += 3) {
        const int g = GrayOf(in[0], in[1], in[2]);
        // When ThresholdTo1Bit is set, gray is compared with 128. Otherwise gray div 4 is compared
        // with the matrix entry at the row and column modulo 8, so gray 100 (25) is on wherever
        // the entry is below 25.
        const bool on = d.ThresholdTo1Bit ? g >= 128 : (g >> 2) > kDither[y & 7][x & 7];
        if (on) byte |= static_cast<std::uint8_t>(0x80 >> (x & 7));
        // A byte is stored after every eighth pixel and after the last pixel, so a partial final
        // byte is written too.
        if ((x & 7) == 7 || x == w - 1) {
          row[x >> 3] = byte;
          byte = 0;
        }
      }
      break;
    }
    case ie8p:
      // Without a mapper, every index is 0.
      for (int x = 0; x < w; ++x, in += 3) row[x] = mapper ? mapper->Index(in) : 0;
      break;
    case ie8g:
      for (int x = 0; x < w; ++x, in += 3) row[x] = GrayOf(in[0], in[1], in[2]);
      break;
    case ie16gray:
      // Multiplying by 257 maps 255 to 65535 and 128 to 32896.
      for (int x = 0; x < w; ++x, in += 3) PutWord(row + 2 * x, GrayOf(in[0], in[1], in[2]) * 257u);
      break;
    case ie24RGB:
      std::memcpy(row, in, std::size_t(w) * 3);
      break;
    case ie32f:
      for (int x = 0; x < w; ++x, in += 3) {
        // Float gray uses fixed Rec. 709 weights, not the settings' weights, and is scaled to 0 …
        // 1.
        const float f = static_cast<float>((0.2126 * in[2] + 0.7152 * in[1] + 0.0722 * in[0]) / 255.0);
        std::memcpy(row + 4 * x, &f, 4);
      }
      break;
    case ieCMYK:
      BgrToCmykInv(in, row, w);
      break;
    case ieRGB48:
      for (int x = 0; x < w; ++x, in += 3) {
        // Words are written red, green, blue, each byte widened by 257.
        PutWord(row + 6 * x, in[2] * 257u);
        PutWord(row + 6 * x + 2, in[1] * 257u);
        PutWord(row + 6 * x + 4, in[0] * 257u);
      }
      break;
    case ieCIELab:
      for (int x = 0; x < w; ++x, in += 3) {
        std::uint8_t l;
        std::int8_t a, b;
        // L comes back unsigned and a and b signed; all three are stored as raw bytes.
        RGBToLab(TRGB{in[0], in[1], in[2]}, l, a, b);
        row[3 * x] = l;
        row[3 * x + 1] = static_cast<std::uint8_t>(a);
        row[3 * x + 2] = static_cast<std::uint8_t>(b);
      }
      break;
    case ie32BGRX:
      for (int x = 0; x < w; ++x, in += 3) {
        row[4 * x] = in[0], row[4 * x + 1] = in[1], row[4 * x + 2] = in[2], row[4 * x + 3] = 255;
      }
      break;
    default:
      break;
  }
}

// Pairs that keep more precision than a trip through ie24RGB.
bool DirectConvertRow(TIEBitmap& s, TIEBitmap& d, int y) {
  const TIEPixelKind from = s.PixelFormat();
  const TIEPixelKind to = d.PixelFormat();
  const int w = s.Width();
  const std::uint8_t* in = s.Scanline(y);
  std::uint8_t* out = d.Scanline(y);
  if (from == ie8g && to == ie16gray) {
    // Widening by 257 keeps white at 65535.
    for (int x = 0; x < w; ++x) PutWord(out + 2 * x, in[x] * 257u);
    return true;
  }
  if (from == ie8p && to == ie16gray) {
    const TRGB* pal = s.Palette();
    const int count = pal ? s.PaletteCount() : 0;
    for (int x = 0; x < w; ++x) {
      // Indices past the palette, or a missing palette, read as black.
      const TRGB c = in[x] < count ? pal[in[x]] : TRGB{};
      // The weights sum to 257000, so after dividing by 1000, white gives 255 × 257 = 65535. The
      // min caps the result at that top.
      const std::int64_t v = (std::int64_t(c.r) * 54484 + std::int64_t(c.g) * 183241 + std::int64_t(c.b) * 19275) / 1000;
      PutWord(out + 2 * x, static_cast<unsigned>(std::min<std::int64_t>(v, 65535)));
    }
    return true;
  }
  if (from == ie16gray && to == ie8g) {
    // Goes straight through the gray window, without the colour weights of GrayOf.
    for (int x = 0; x < w; ++x) out[x] = Gray16To8(Word(in + 2 * x), s.GrayWindowLow, s.GrayWindowHigh);
    return true;
  }
  if (from == ie16gray && to == ie32f) {
    for (int x = 0; x < w; ++x) {
      // 65535 maps to 1.0.
      const float f = Word(in + 2 * x) / 65535.0f;
      std::memcpy(out + 4 * x, &f, 4);
    }
    return true;
  }
  if (from == ie32f && to == ie16gray) {
    for (int x = 0; x < w; ++x) {
      float f;
      std::memcpy(&f, in + 4 * x, 4);
      // The float is clamped to 0 … 1 before scaling, and the cast truncates, so 0.5 gives 32767.
      const double v = std::clamp(static_cast<double>(f), 0.0, 1.0) * 65535.0;
      PutWord(out + 2 * x, static_cast<unsigned>(v));
    }
    return true;
  }
  if (from == ie16gray && to == ieRGB48) {
    for (int x = 0; x < w; ++x) {
      const unsigned v = Word(in + 2 * x);
      // The gray word is repeated in all three channels.
      PutWord(out + 6 * x, v), PutWord(out + 6 * x + 2, v), PutWord(out + 6 * x + 4, v);
    }
    return true;
  }
  // Any other pair goes through the 24-bit row.
  return false;
}

}  // namespace

void ConvertPixels(TIEBitmap& s, TIEBitmap& d) {
  std::unique_ptr<PaletteMapper> mapper;
  // Only a non-palette source gets a mapper, and its 256 entries are written to the target before
  // any pixel.
  if (d.PixelFormat() == ie8p && s.PixelFormat() != ie8p) {
    mapper = std::make_unique<PaletteMapper>(s);
    for (int i = 0; i < 256; ++i) {
      const TRGB c = mapper->Palette()[i];
      d.SetPaletteEntry(i, RGBToColor(c));
    }
  }
  // A scratch row of the source's w triples, with 16 bytes to spare.
  std::vector<std::uint8_t> bgr(std::size_t(s.Width()) * 3 + 16);
  // ie24RGB targets skip BgrToRow, because their rows already have the intermediate's layout.
  const bool toColour = d.PixelFormat() == ie24RGB;
  for (int y = 0; y < s.Height(); ++y) {
    // Direct pairs are tried first on every row; none of them targets ie24RGB.
    if (DirectConvertRow(s, d, y)) continue;
    if (toColour) {
      // The common case: straight into the target row.
      RowToBgr(s, y, d.Scanline(y));
      continue;
    }
    RowToBgr(s, y, bgr.data());
    BgrToRow(bgr.data(), d, y, mapper.get());
  }
}

}  // namespace tintavo::image
