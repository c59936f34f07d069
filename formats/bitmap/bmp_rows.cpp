// The bitmap reader's stored rows: 1-, 2-, 4- and 8-bit indices, 24- and
// 32-bit colour, and 16- or 32-bit pixels through bit-field masks.
#include "formats/bitmap/bmp_detail.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace tintavo::formats::bmp_detail {

using image::TIEMask;
using image::TRGB;
using io::TIEProgressRec;

namespace {

// Length of the run of set bits starting at the mask's lowest set bit.
int MaskRunLength(std::uint32_t mask) {
  // A zero mask returns at once, since the shift loop below would otherwise never end. Only the
  // lowest run counts: 0x07E0 shifts right five times to 0x3F and gives 6, while 0x0F0F gives 4
  // because the bits above the gap are never reached.
  if (mask == 0) return 0;
  while ((mask & 1) == 0) mask >>= 1;
  int n = 0;
  while ((mask & 1) != 0) {
    ++n;
    mask >>= 1;
  }
  return n;
}

// One bit-field channel: where its mask starts, how wide it is, and its
// values widened to 8 bits by repeating their bits (5-bit 31 gives 255,
// 4-bit 15 gives 255), or cut to their top 8 bits when wider.
class MaskChannel {
 public:
  MaskChannel() = default;
  // The width is that lowest run alone, so a mask with a gap reads as its low run. The lookup
  // table is filled only for widths up to 8, one entry for each field value from 0 to field_,
  // which is at most 256 entries; wider fields are cut by a shift in Of instead.
  explicit MaskChannel(std::uint32_t mask) {
    width_ = MaskRunLength(mask);
    if (width_ == 0) return;
    shift_ = std::countr_zero(mask);
    // The 32-bit case is written out because shifting 1u by 32 is undefined in C++.
    field_ = width_ >= 32 ? 0xFFFFFFFFu : (1u << width_) - 1;
    if (width_ <= 8)
      for (std::uint32_t v = 0; v <= field_; ++v) widened_[v] = Widen(v, width_);
  }
  bool Present() const { return width_ > 0; }
  // Example with the 565 green mask 0x07E0: shift 5, field 0x3F; the pixel 0xFFFF gives v = 63,
  // which the table widens to 255. A 10-bit field skips the table and keeps the top 8 bits with v
  // >> 2.
  std::uint8_t Of(std::uint32_t pixel) const {
    const std::uint32_t v = (pixel >> shift_) & field_;
    return width_ <= 8 ? widened_[v] : static_cast<std::uint8_t>(v >> (width_ - 8));
  }

 private:
  // Puts v at the top of the byte, then ORs in copies further down; the last copy is shifted right
  // so only its high bits fill what remains. Example: v = 5 (binary 101) at width 3 gives 160,
  // then adds 20 at shift 2 and 2 at shift −1, for 182. At width 8 the loop never runs.
  static std::uint8_t Widen(std::uint32_t v, int width) {
    int at = 8 - width;
    std::uint32_t out = v << at;
    while (at > 0) {
      at -= width;
      out |= at >= 0 ? v << at : v >> -at;
    }
    return static_cast<std::uint8_t>(out);
  }

  int width_ = 0;
  int shift_ = 0;
  std::uint32_t field_ = 0;
  std::array<std::uint8_t, 256> widened_{};
};

// Before each plain row: reports the rounded percentage when it changed and
// says whether to go on.
class RowProgress {
 public:
  RowProgress(TIEProgressRec& progress, int height) : progress_(progress), height_(height) {}
  // A row whose rounded percentage matches the last one reported sends no report: row 1 of 3 gives
  // 33. last_ starts at −1, so row 0 reports 0.
  bool Continue(int rowsDone) {
    const int percent = static_cast<int>(std::nearbyint(rowsDone * 100.0 / height_));
    if (percent != last_) {
      last_ = percent;
      progress_.Report(percent);
    }
    return !progress_.IsAborting();
  }

 private:
  TIEProgressRec& progress_;
  int height_;
  int last_ = -1;
};

}  // namespace

// Coloured maps each bit through lut_ into colour pixels. The other tables copy packed bytes
// straight into the scanline, and Inverted flips every bit. The copy is bounded by both the bytes
// read and the packed width, e.g. width 10 gives 2 bytes.
void BmpDecoder::Plain1(MonoTable table) {
  RowProgress rows(progress_, height_);
  const std::int64_t packed = (std::int64_t(width_) + 7) / 8;
  for (int i = 0; i < height_; ++i) {
    if (!rows.Continue(i)) return;
    const std::int64_t got = ReadRow();
    std::uint8_t* out = bitmap_.Scanline(RowOf(i));
    if (table == MonoTable::Coloured) {
      const int n = PixelsIn(got, 1);
      for (int x = 0; x < n; ++x) PutColour(out, x, lut_[(rowBuffer_[x >> 3] >> (7 - (x & 7))) & 1]);
    } else {
      const std::int64_t n = std::min(got, packed);
      if (table == MonoTable::Inverted)
        for (std::int64_t b = 0; b < n; ++b) out[b] = static_cast<std::uint8_t>(~rowBuffer_[b]);
      else
        std::memcpy(out, rowBuffer_.data(), static_cast<std::size_t>(n));
    }
    // A short read means the data has ended; the rows after it are left as they were, and the same
    // holds in each row reader below.
    if (got < stride_) return;
  }
}

void BmpDecoder::Plain2(bool native) {
  RowProgress rows(progress_, height_);
  for (int i = 0; i < height_; ++i) {
    if (!rows.Continue(i)) return;
    const std::int64_t got = ReadRow();
    std::uint8_t* out = bitmap_.Scanline(RowOf(i));
    const int n = PixelsIn(got, 2);
    for (int x = 0; x < n; ++x) {
      // Four 2-bit indices a byte, the leftmost pixel in the top bits: x = 5 reads byte 1 with
      // shift 6 − 2 = 4.
      const std::uint8_t index = (rowBuffer_[x >> 2] >> (6 - 2 * (x & 3))) & 3;
      if (native)
        out[x] = index;
      else
        PutColour(out, x, lut_[index]);
    }
    if (got < stride_) return;
  }
}

void BmpDecoder::Plain4(bool native) {
  RowProgress rows(progress_, height_);
  for (int i = 0; i < height_; ++i) {
    if (!rows.Continue(i)) return;
    const std::int64_t got = ReadRow();
    std::uint8_t* out = bitmap_.Scanline(RowOf(i));
    const int n = PixelsIn(got, 4);
    for (int x = 0; x < n; ++x) {
      const std::uint8_t b = rowBuffer_[x >> 1];
      const std::uint8_t index = (x & 1) ? (b & 0x0F) : (b >> 4);
      if (native)
        out[x] = index;
      else
        PutColour(out, x, lut_[index]);
    }
    if (got < stride_) return;
  }
}

void BmpDecoder::Plain8(bool native) {
  RowProgress rows(progress_, height_);
  for (int i = 0; i < height_; ++i) {
    const std::int64_t got = ReadRow();
    // Here the row is read before the progress check, so an abort still consumes one row of the
    // stream.
    if (!rows.Continue(i)) return;
    std::uint8_t* out = bitmap_.Scanline(RowOf(i));
    const int n = PixelsIn(got, 8);
    // Native output keeps the stored indices; otherwise each index goes through lut_.
    if (native)
      std::memcpy(out, rowBuffer_.data(), static_cast<std::size_t>(n));
    else
      for (int x = 0; x < n; ++x) PutColour(out, x, lut_[rowBuffer_[x]]);
    if (got < stride_) return;
  }
}

// Each pixel is assembled little-endian from h_.Bits / 8 bytes, split by the four masks into 8-bit
// channels, and stored blue, green, red. Alpha goes to the mask only when a mask is given and the
// alpha mask has bits set. anyNonZero and anyNotOpaque are only ever set and never cleared, so the
// caller must start them false.
void BmpDecoder::Masked(const std::array<std::uint32_t, 4>& masks, TIEMask* mask, bool& anyNonZero,
                        bool& anyNotOpaque) {
  const MaskChannel red(masks[0]), green(masks[1]), blue(masks[2]), alphaChannel(masks[3]);
  const int bytes = h_.Bits / 8;
  RowProgress rows(progress_, height_);
  for (int i = 0; i < height_; ++i) {
    if (!rows.Continue(i)) return;
    const std::int64_t got = ReadRow();
    const int row = RowOf(i);
    std::uint8_t* out = bitmap_.Scanline(row);
    std::uint8_t* alpha = mask != nullptr && alphaChannel.Present() ? mask->RowAddress(row) : nullptr;
    const int n = PixelsIn(got, h_.Bits);
    const std::uint8_t* in = rowBuffer_.data();
    for (int x = 0; x < n; ++x, in += bytes) {
      // Example: the 16-bit bytes 0x1F 0x00 give v = 0x001F, which a 0x001F blue mask widens to
      // 255.
      std::uint32_t v = in[0] | (std::uint32_t(in[1]) << 8);
      if (bytes == 4) v |= (std::uint32_t(in[2]) << 16) | (std::uint32_t(in[3]) << 24);
      out[3 * x] = blue.Of(v);
      out[3 * x + 1] = green.Of(v);
      out[3 * x + 2] = red.Of(v);
      if (alpha != nullptr) {
        const std::uint8_t a = alphaChannel.Of(v);
        alpha[x] = a;
        anyNonZero |= a != 0;
        anyNotOpaque |= a != 255;
      }
    }
    if (got < stride_) return;
  }
}

void BmpDecoder::Bits24() {
  RowProgress rows(progress_, height_);
  // When a scanline can hold a whole stored row, padding included, rows are read straight into the
  // bitmap; otherwise they pass through rowBuffer_, and only the whole pixels read are copied.
  const bool direct = bitmap_.RowBytes() >= stride_;
  for (int i = 0; i < height_; ++i) {
    if (!rows.Continue(i)) return;
    std::uint8_t* out = bitmap_.Scanline(RowOf(i));
    std::int64_t got;
    if (direct) {
      got = stream_.Read(out, stride_);
    } else {
      got = ReadRow();
      std::memcpy(out, rowBuffer_.data(), static_cast<std::size_t>(PixelsIn(got, 24)) * 3);
    }
    if (got < stride_) return;
  }
}

void BmpDecoder::Bits32(TIEMask* mask, bool& anyNonZero, bool& anyNotOpaque) {
  RowProgress rows(progress_, height_);
  for (int i = 0; i < height_; ++i) {
    if (!rows.Continue(i)) return;
    const std::int64_t got = ReadRow();
    const int row = RowOf(i);
    std::uint8_t* out = bitmap_.Scanline(row);
    std::uint8_t* alpha = mask != nullptr ? mask->RowAddress(row) : nullptr;
    const int n = PixelsIn(got, 32);
    const std::uint8_t* in = rowBuffer_.data();
    for (int x = 0; x < n; ++x, in += 4) {
      // The first three stored bytes go to the scanline in the same order; the fourth goes to the
      // mask as alpha.
      out[3 * x] = in[0];
      out[3 * x + 1] = in[1];
      out[3 * x + 2] = in[2];
      if (alpha != nullptr) {
        alpha[x] = in[3];
        anyNonZero |= in[3] != 0;
        anyNotOpaque |= in[3] != 255;
      }
    }
    if (got < stride_) return;
  }
}

}  // namespace tintavo::formats::bmp_detail
