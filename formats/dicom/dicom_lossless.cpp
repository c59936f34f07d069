#include "formats/dicom/dicom_lossless.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "formats/dicom/dicom_huffman.h"
#include "image/limits.h"

namespace tintavo::formats::dicom_detail {
namespace {

// Fragments this short hold no frame worth decoding.
constexpr std::size_t kMinFragment = 32;
constexpr int kFastBits = kHuffmanLookBits;
// Code and extra bits of a difference looked up together when they fit.
constexpr int kWholeBits = 12;
constexpr int kMaxComponents = 4;
// Lossless tables code the difference categories 0 … 16.
constexpr int kMaxSymbols = 17;

struct THuffman : THuffmanCodes<kMaxSymbols> {
  // Differences whose code and extra bits fit kWholeBits, looked up at
  // once: difference × 256 + bits used, or 0.
  std::array<std::int32_t, 1 << kWholeBits> Whole{};
};

// The difference that category `s` and its extra bits `v` stand for.
int DifferenceOf(int s, int v) {
  if (s == 0) return 0;
  if (s == 16) return 32768;
  return v < (1 << (s - 1)) ? v - ((1 << s) - 1) : v;
}

bool BuildHuffman(const std::uint8_t counts[16], const std::uint8_t* values, int total, THuffman& h) {
  h.Defined = false;
  h.Whole.fill(0);
  if (total > kMaxSymbols || std::any_of(values, values + total, [](std::uint8_t v) { return v > 16; })) return false;
  if (!BuildHuffmanCodes(counts, values, total, h)) return false;
  for (int bits = 0; bits < (1 << kWholeBits); ++bits) {
    const std::uint32_t fast = h.Look[bits >> (kWholeBits - kFastBits)];
    if (fast == 0) continue;
    const int length = static_cast<int>(fast >> 8), s = static_cast<int>(fast & 0xFF);
    const int extra = s == 16 ? 0 : s;
    if (length + extra > kWholeBits) continue;
    const int v = (bits >> (kWholeBits - length - extra)) & ((1 << extra) - 1);
    h.Whole[bits] = DifferenceOf(s, v) * 256 + length + extra;
  }
  h.Defined = true;
  return true;
}

// Bits of the entropy-coded data: stuffed zero bytes are dropped, and a
// marker ends the supply (zeros follow) until the next restart.
class TBitReader {
 public:
  TBitReader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

  void Skip(int n) {
    acc_ <<= n;
    bits_ -= n;
  }
  // One sample's code and extra bits, 32 at most, ready for Show.
  void Need32() {
    if (bits_ < 32) Fill();
  }
  // The next n (1 … 32) bits, when that many are ready.
  std::uint32_t Show(int n) const { return static_cast<std::uint32_t>(acc_ >> (64 - n)); }
  // Drops the rest of the byte and moves past the next restart marker.
  void Restart() {
    acc_ = 0;
    bits_ = 0;
    marker_ = false;
    while (p_ + 1 < end_ && !(p_[0] == 0xFF && p_[1] >= 0xD0 && p_[1] <= 0xD7)) ++p_;
    if (p_ + 1 < end_) p_ += 2;
  }

 private:
  // Leaves at least 57 bits ready.
  void Fill() {
    // Whole bytes at once while the next eight hold no 0xFF (no stuffing,
    // no marker): the common case.
    if (!marker_ && end_ - p_ >= 8) {
      std::uint64_t word = 0;
      for (int i = 0; i < 8; ++i) word = word << 8 | p_[i];
      const std::uint64_t inverted = ~word;
      if (((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) == 0) {
        const int take = (64 - bits_) / 8;
        if (take < 8) word &= ~std::uint64_t(0) << (64 - 8 * take);
        acc_ |= word >> bits_;
        bits_ += 8 * take;
        p_ += take;
        return;
      }
    }
    while (bits_ <= 56) {
      std::uint8_t b = 0;
      if (!marker_ && p_ < end_) {
        b = *p_;
        if (b == 0xFF) {
          const std::uint8_t next = p_ + 1 < end_ ? p_[1] : 0xD9;
          if (next == 0x00) {
            p_ += 2;
          } else {
            marker_ = true;
            b = 0;
          }
        } else {
          ++p_;
        }
      }
      acc_ |= std::uint64_t(b) << (56 - bits_);
      bits_ += 8;
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t acc_ = 0;
  int bits_ = 0;
  bool marker_ = false;
};

// The next difference, or INT32_MIN for a code the table does not hold.
int DecodeDifference(TBitReader& bits, const THuffman& h) {
  bits.Need32();
  const std::int32_t whole = h.Whole[bits.Show(kWholeBits)];
  if (whole != 0) {
    bits.Skip(whole & 0xFF);
    return whole >> 8;
  }
  int s;
  const std::uint32_t fast = h.Look[bits.Show(kFastBits)];
  if (fast != 0) {
    bits.Skip(static_cast<int>(fast >> 8));
    s = static_cast<int>(fast & 0xFF);
  } else {
    const std::uint32_t word = bits.Show(16);
    s = -1;
    for (int len = kFastBits + 1; len <= 16; ++len) {
      const std::int32_t code = static_cast<std::int32_t>(word >> (16 - len));
      if (code <= h.MaxCode[len]) {
        bits.Skip(len);
        const int index = h.ValueOffset[len] + code;
        s = index >= 0 && index < kMaxSymbols ? h.Values[index] : -1;
        break;
      }
    }
  }
  if (s < 0) return INT32_MIN;
  if (s == 0 || s == 16) return DifferenceOf(s, 0);
  const int v = static_cast<int>(bits.Show(s));
  bits.Skip(s);
  return DifferenceOf(s, v);
}

// Samples from .. to − 1 of a one-component row, each predicted from its
// neighbours by `Predictor` (1: the left one only, so rows without a row
// above use it too). False on damaged data.
template <int Predictor>
bool DecodeRun(TBitReader& bits, const THuffman& h, std::uint16_t* row, const std::uint16_t* above, int from,
               int to) {
  for (int x = from; x < to; ++x) {
    const int diff = DecodeDifference(bits, h);
    if (diff == INT32_MIN) return false;
    const int ra = row[x - 1];
    int prediction = ra;
    if constexpr (Predictor != 1) {
      const int rb = above[x], rc = above[x - 1];
      if constexpr (Predictor == 2) prediction = rb;
      else if constexpr (Predictor == 3) prediction = rc;
      else if constexpr (Predictor == 4) prediction = ra + rb - rc;
      else if constexpr (Predictor == 5) prediction = ra + ((rb - rc) >> 1);
      else if constexpr (Predictor == 6) prediction = rb + ((ra - rc) >> 1);
      else prediction = (ra + rb) >> 1;
    }
    row[x] = static_cast<std::uint16_t>((prediction + diff) & 0xFFFF);
  }
  return true;
}

using TRunDecoder = bool (*)(TBitReader&, const THuffman&, std::uint16_t*, const std::uint16_t*, int, int);
constexpr std::array<TRunDecoder, 8> kRunDecoders = {nullptr,         &DecodeRun<1>, &DecodeRun<2>, &DecodeRun<3>,
                                                     &DecodeRun<4>, &DecodeRun<5>, &DecodeRun<6>, &DecodeRun<7>};

struct TComponent {
  int Id = 0;
  int Table = 0;
};

}  // namespace

std::string DecodeLosslessJpeg(std::span<const std::uint8_t> data, std::int64_t maxSamples, TLosslessImage& image) {
  image = TLosslessImage{};
  if (data.size() < kMinFragment) return "the lossless JPEG fragment is too short";
  const std::uint8_t* p = data.data();
  const std::uint8_t* end = p + data.size();
  // Four tables of some 17 KiB each: on the heap, not the stack.
  std::vector<THuffman> tables(4);
  std::array<TComponent, kMaxComponents> components;
  bool frameSeen = false, lossless = false, scanDone = false;
  int restartInterval = 0;
  int precision = 0, width = 0, height = 0, count = 0;

  while (p < end) {
    if (*p != 0xFF) {
      ++p;
      continue;
    }
    while (p < end && *p == 0xFF) ++p;
    if (p >= end) break;
    const std::uint8_t marker = *p++;
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9) break;
    if (end - p < 2) return "a marker segment runs past the fragment";
    const int length = (p[0] << 8) | p[1];
    if (length < 2 || length > end - p) return "a marker segment runs past the fragment";
    const std::uint8_t* seg = p + 2;
    const std::uint8_t* segEnd = p + length;
    p = segEnd;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (segEnd - seg < 6) return "the frame header is too short";
      precision = seg[0];
      height = (seg[1] << 8) | seg[2];
      width = (seg[3] << 8) | seg[4];
      count = seg[5];
      frameSeen = true;
      lossless = marker == 0xC3;
      if (count < 1 || count > kMaxComponents || segEnd - seg < 6 + 3 * count) return "the frame header is damaged";
      for (int c = 0; c < count; ++c) {
        components[c].Id = seg[6 + 3 * c];
        if (seg[7 + 3 * c] != 0x11) return "subsampled lossless JPEG is not supported";
      }
    } else if (marker == 0xC4) {
      while (seg < segEnd) {
        if (segEnd - seg < 17) return "a Huffman table is damaged";
        const int slot = seg[0] & 0x0F;
        const std::uint8_t* counts = seg + 1;
        int total = 0;
        for (int i = 0; i < 16; ++i) total += counts[i];
        if (total > kMaxSymbols || slot > 3 || segEnd - seg < 17 + total) return "a Huffman table is damaged";
        if (!BuildHuffman(counts, seg + 17, total, tables[slot])) return "a Huffman table is damaged";
        seg += 17 + total;
      }
    } else if (marker == 0xDD) {
      if (segEnd - seg < 2) return "the restart interval segment is too short";
      restartInterval = (seg[0] << 8) | seg[1];
    } else if (marker == 0xDA) {
      if (scanDone) return "a second scan is not supported";
      if (!frameSeen || !lossless) return "not a lossless JPEG frame";
      if (precision < 2 || precision > 16 || width == 0 || height == 0) return "the frame's size or precision is not supported";
      const int ns = seg < segEnd ? seg[0] : 0;
      if (ns != count || segEnd - seg < 1 + 2 * ns + 3) return "the scan must hold every component";
      std::array<int, kMaxComponents> tableOf{};
      for (int i = 0; i < ns; ++i) {
        const int id = seg[1 + 2 * i];
        int slot = -1;
        for (int c = 0; c < count; ++c)
          if (components[c].Id == id) slot = c;
        if (slot < 0) return "the scan names an unknown component";
        tableOf[i] = seg[2 + 2 * i] >> 4;
      }
      const int predictor = seg[1 + 2 * ns];
      const int pointTransform = seg[3 + 2 * ns] & 0x0F;
      if (predictor < 1 || predictor > 7) return "predictor " + std::to_string(predictor) + " is not a lossless predictor";
      if (pointTransform >= precision) return "the point transform is larger than the precision";
      // Components without a table of their own use the first one.
      const THuffman* first = nullptr;
      for (const auto& t : tables)
        if (t.Defined && first == nullptr) first = &t;
      if (first == nullptr) return "the scan has no Huffman table";
      std::array<const THuffman*, kMaxComponents> use{};
      for (int i = 0; i < ns; ++i) use[i] = (tableOf[i] < 4 && tables[tableOf[i]].Defined) ? &tables[tableOf[i]] : first;

      const std::int64_t samples = std::int64_t(width) * height * ns;
      if (samples > maxSamples) return image::LimitBreachText(image::TIELimitBreach::Picture);
      image.Width = width;
      image.Height = height;
      image.Components = ns;
      image.Precision = precision;
      image.Samples.assign(static_cast<std::size_t>(samples), 0);
      scanDone = true;

      TBitReader bits(segEnd, end);
      const int initial = 1 << (precision - pointTransform - 1);
      std::uint16_t* out = image.Samples.data();
      const std::int64_t rowStride = std::int64_t(width) * ns;
      std::int64_t untilRestart = restartInterval > 0 ? restartInterval : -1;
      // Samples of the row that follows a restart are predicted like the
      // first row: from the left, the first from the initial value.
      bool resetRow = true;
      bool resetPixel = true;
      const auto damaged = [&](int y) {
        return "the entropy-coded data is damaged at row " + std::to_string(y + 1) + " of " + std::to_string(height);
      };
      for (int y = 0; y < height; ++y) {
        std::uint16_t* row = out + y * rowStride;
        const std::uint16_t* above = y > 0 ? row - rowStride : nullptr;
        for (int x = 0; x < width;) {
          if (untilRestart == 0) {
            bits.Restart();
            untilRestart = restartInterval;
            resetRow = true;
            resetPixel = true;
          }
          // One component past the first sample of a row or interval: one
          // predictor up to the row's end or the next restart.
          if (ns == 1 && !resetPixel && x > 0) {
            const int to = untilRestart > 0 ? int(std::min<std::int64_t>(width, x + untilRestart)) : width;
            const bool leftOnly = resetRow || above == nullptr;
            if (!kRunDecoders[leftOnly ? 1 : predictor](bits, *use[0], row, above, x, to)) return damaged(y);
            if (untilRestart > 0) untilRestart -= to - x;
            x = to;
            continue;
          }
          for (int c = 0; c < ns; ++c) {
            const int diff = DecodeDifference(bits, *use[c]);
            if (diff == INT32_MIN) return damaged(y);
            int prediction;
            const std::int64_t i = std::int64_t(x) * ns + c;
            if (resetPixel) prediction = initial;
            else if (resetRow || above == nullptr) prediction = row[i - ns];
            else if (x == 0) prediction = above[i];
            else {
              const int ra = row[i - ns], rb = above[i], rc = above[i - ns];
              switch (predictor) {
                case 1: prediction = ra; break;
                case 2: prediction = rb; break;
                case 3: prediction = rc; break;
                case 4: prediction = ra + rb - rc; break;
                case 5: prediction = ra + ((rb - rc) >> 1); break;
                case 6: prediction = rb + ((ra - rc) >> 1); break;
                default: prediction = (ra + rb) >> 1; break;
              }
            }
            row[i] = static_cast<std::uint16_t>((prediction + diff) & 0xFFFF);
          }
          resetPixel = false;
          if (untilRestart > 0) --untilRestart;
          ++x;
        }
        resetRow = false;
      }
      if (pointTransform > 0)
        for (auto& s : image.Samples) s = static_cast<std::uint16_t>(s << pointTransform);
      // A further scan would hold samples this one did not: refuse rather
      // than show a picture with parts missing.
      for (const std::uint8_t* q = segEnd; q + 1 < end; ++q) {
        if (q[0] != 0xFF || q[1] == 0x00 || q[1] == 0xFF || (q[1] >= 0xD0 && q[1] <= 0xD7)) continue;
        if (q[1] == 0xDA) return "a second scan is not supported";
        if (q[1] == 0xD9) break;
      }
      return "";
    }
  }
  if (!frameSeen || !lossless) return "not a lossless JPEG frame";
  return "the fragment holds no scan";
}

}  // namespace tintavo::formats::dicom_detail
