/*
 * Decodes a one-component, 8- or 12-bit sequential Huffman JPEG stream into 16-bit samples.
 * DecodeJpeg12 walks the marker segments, collecting quantization and Huffman tables, the restart
 * interval and the frame header. At the start of scan it checks the budgets and decodes every 8 ×
 * 8 block in raster order. A TBitReader supplies the entropy-coded bits, DecodeSymbol turns them
 * into symbols through tables from BuildHuffmanCodes, and InverseDct with RangeLimit turns each
 * dequantized block into samples, cropped at the right and bottom edges. JpegFramePrecision is a
 * separate, lighter walk that reads only the frame's precision.
 */
#include "formats/dicom/dicom_jpeg12.h"

#include <algorithm>
#include <array>

#include "formats/dicom/dicom_huffman.h"
#include "image/limits.h"

namespace tintavo::formats::dicom_detail {
namespace {

// Every 8 × 8 block costs at least two bits (a DC code and an end of block).
constexpr std::int64_t kBestSamplesPerByte = 256;
// Codes of up to this many bits resolve with one Peek into the Look table; longer ones fall to the
// length-by-length search in DecodeSymbol.
constexpr int kLookBits = kHuffmanLookBits;

// Zigzag position → natural position; the sixteen entries past the end
// catch a run that overshoots the block in damaged data.
constexpr std::array<int, 80> kNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,
    6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
    39, 46, 53, 60, 61, 54, 47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

using THuffman = THuffmanCodes<256>;

// The tables here are the 256-symbol instantiation; false makes the DHT segment fail the decode.
bool BuildHuffman(const std::uint8_t counts[16], const std::uint8_t* values, int total, THuffman& h) {
  return BuildHuffmanCodes(counts, values, total, h);
}

// Entropy-coded bits: stuffed zero bytes removed; a marker ends the data,
// after which zeros are read (as the IJG decoder does for a cut scan).
class TBitReader {
 public:
  // `at` is the index of the first entropy-coded byte, just after the scan header; bits are read
  // from there, most significant first.
  TBitReader(std::span<const std::uint8_t> data, std::size_t at) : data_(data), at_(at) {}

  // Takes the next n bits (1 to 16 in this file) as an unsigned number, the first bit highest:
  // with 101… pending, Bits(3) gives 5.
  int Bits(int n) {
    Fill(n);
    bitsLeft_ -= n;
    return static_cast<int>((buffer_ >> bitsLeft_) & ((std::uint64_t(1) << n) - 1));
  }
  // Like Bits, but leaves the bits pending; DecodeSymbol peeks nine bits, then Skips only the
  // code's real length.
  int Peek(int n) {
    Fill(n);
    return static_cast<int>((buffer_ >> (bitsLeft_ - n)) & ((std::uint64_t(1) << n) - 1));
  }
  // Does not refill, so it is only valid right after a Peek of at least n bits.
  void Skip(int n) { bitsLeft_ -= n; }
  // At a restart: drop the bits left of the byte and the RSTn marker.
  void Restart() {
    // Buffered bits belong to the previous interval; the caller resets the DC predictor at the
    // same point.
    buffer_ = 0;
    bitsLeft_ = 0;
    marker_ = false;
    // Scans for an RSTn marker, skipping leftover bytes; any other marker stops the scan without
    // being consumed, so Fill meets it next and yields zeros from then on.
    while (at_ + 1 < data_.size()) {
      if (data_[at_] == 0xFF && data_[at_ + 1] >= 0xD0 && data_[at_ + 1] <= 0xD7) {
        at_ += 2;
        return;
      }
      if (data_[at_] == 0xFF && data_[at_ + 1] != 0x00 && data_[at_ + 1] != 0xFF) return;  // another marker
      ++at_;
    }
  }

 private:
  // Appends whole bytes until at least n bits are pending. An 0xFF followed, after any fill 0xFF
  // bytes, by 0x00 is a data byte 0xFF with its stuffing dropped. Any other 0xFF starts a marker:
  // only zero bytes follow, and at_ stays on the marker for Restart.
  void Fill(int n) {
    while (bitsLeft_ < n) {
      std::uint8_t byte = 0;
      if (!marker_ && at_ < data_.size()) {
        byte = data_[at_];
        if (byte == 0xFF) {
          std::size_t next = at_ + 1;
          while (next < data_.size() && data_[next] == 0xFF) ++next;
          if (next < data_.size() && data_[next] == 0x00) {
            at_ = next + 1;
          } else {
            marker_ = true;
            byte = 0;
          }
        } else {
          ++at_;
        }
      }
      buffer_ = (buffer_ << 8) | byte;
      bitsLeft_ += 8;
    }
  }

  std::span<const std::uint8_t> data_;
  // Index of the next unread byte of data_.
  std::size_t at_;
  // Pending bits occupy the low bitsLeft_ bits; older bits shifted above them are masked off on
  // read.
  std::uint64_t buffer_ = 0;
  int bitsLeft_ = 0;
  // Set once a marker is met; only Restart clears it.
  bool marker_ = false;
};

// A symbol; a code no table holds reads as 0, as the IJG decoder has it.
int DecodeSymbol(TBitReader& bits, const THuffman& h) {
  // Padded with zeros past the data. A nonzero Look entry always has a length of at least 1 in its
  // high byte, so a hit means a code of nine bits or fewer.
  const int look = bits.Peek(kLookBits);
  const std::uint16_t hit = h.Look[static_cast<std::size_t>(look)];
  if (hit != 0) {
    bits.Skip(hit >> 8);
    return hit & 0xFF;
  }
  // Slow path: grow the code a bit at a time until it is no more than the largest code of its
  // length. In canonical order a longer code's prefix exceeds every shorter code, and MaxCode is
  // -1 for unused lengths, so those lengths are passed over.
  std::int32_t code = bits.Bits(kLookBits);
  int len = kLookBits;
  while (len < 17 && code > h.MaxCode[static_cast<std::size_t>(len)]) {
    code = (code << 1) | bits.Bits(1);
    ++len;
  }
  if (len > 16) return 0;
  const int index = static_cast<int>(code + h.ValueOffset[static_cast<std::size_t>(len)]);
  return index >= 0 && index < 256 ? h.Values[static_cast<std::size_t>(index)] : 0;
}

// Turns an s-bit magnitude into a signed value, where a clear top bit means negative: s = 3, v = 2
// gives 2 − 8 + 1 = −5, while v = 5 stays 5.
int Extend(int v, int s) { return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v; }

// The accurate integer inverse DCT (the IJG library's jidctint: CONST_BITS
// 13, PASS1_BITS 2 for 8-bit samples and 1 for 12-bit), with its range limit: the result
// is wrapped to 4 × 4096 values and clamped to 0 … 4095 around 2048.
constexpr int kConstBits = 13;
// Each is the named factor times 2^13, rounded: 0.541196100 × 8192 ≈ 4433.
constexpr std::int64_t kFix0_298631336 = 2446, kFix0_390180644 = 3196, kFix0_541196100 = 4433,
                       kFix0_765366865 = 6270, kFix0_899976223 = 7373, kFix1_175875602 = 9633,
                       kFix1_501321110 = 12299, kFix1_847759065 = 15137, kFix1_961570560 = 16069,
                       kFix2_053119869 = 16819, kFix2_562915447 = 20995, kFix3_072711026 = 25172;

// Shifts right by n, rounding to nearest with halves going up: Descale(5, 1) = 3 and Descale(-5,
// 1) = -2.
std::int64_t Descale(std::int64_t x, int n) { return (x + (std::int64_t(1) << (n - 1))) >> n; }

// For 12 bits there are 4096 levels: x is taken modulo 16384 into −8192 … 8191, shifted by 2048
// and clamped. So x = −100 gives 1948 and x = 3000 gives 4095; 8 bits works the same way with 256
// levels.
std::uint16_t RangeLimit(std::int64_t x, int precision) {
  const std::int64_t levels = std::int64_t(1) << precision;
  const std::int64_t mask = levels * 4 - 1;
  std::int64_t s = x & mask;
  if (s >= 2 * levels) s -= 4 * levels;
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(s + levels / 2, 0, levels - 1));
}

// One 1-D pass of libjpeg's accurate integer inverse DCT over the eight
// values at `in[0]`, `in[step]`, … `in[7 × step]`: the eight results before
// descaling, in order.
std::array<std::int64_t, 8> InversePass(const std::int64_t* in, int step) {
  // Even part: inputs 0, 2, 4 and 6 give tmp10 … tmp13, with inputs 0 and 4 scaled by 2^13 to
  // match the multiplied constants.
  std::int64_t z2 = in[2 * step], z3 = in[6 * step];
  std::int64_t z1 = (z2 + z3) * kFix0_541196100;
  std::int64_t tmp2 = z1 + z3 * -kFix1_847759065;
  std::int64_t tmp3 = z1 + z2 * kFix0_765366865;
  std::int64_t tmp0 = (in[0] + in[4 * step]) * (1 << kConstBits);
  std::int64_t tmp1 = (in[0] - in[4 * step]) * (1 << kConstBits);
  const std::int64_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
  // Odd part: inputs 7, 5, 3 and 1, combined through z1 … z5.
  tmp0 = in[7 * step];
  tmp1 = in[5 * step];
  tmp2 = in[3 * step];
  tmp3 = in[step];
  z1 = tmp0 + tmp3;
  z2 = tmp1 + tmp2;
  z3 = tmp0 + tmp2;
  std::int64_t z4 = tmp1 + tmp3;
  const std::int64_t z5 = (z3 + z4) * kFix1_175875602;
  tmp0 *= kFix0_298631336;
  tmp1 *= kFix2_053119869;
  tmp2 *= kFix3_072711026;
  tmp3 *= kFix1_501321110;
  z1 *= -kFix0_899976223;
  z2 *= -kFix2_562915447;
  z3 *= -kFix1_961570560;
  z4 *= -kFix0_390180644;
  z3 += z5;
  z4 += z5;
  tmp0 += z1 + z3;
  tmp1 += z2 + z4;
  tmp2 += z2 + z3;
  tmp3 += z1 + z4;
  // Outputs r and 7 − r are the even part plus and minus the odd part.
  return {tmp10 + tmp3, tmp11 + tmp2, tmp12 + tmp1, tmp13 + tmp0,
          tmp13 - tmp0, tmp12 - tmp1, tmp11 - tmp2, tmp10 - tmp3};
}

// One block: `coef` in natural order, already multiplied by the quantizer.
// Columns first, then rows, as libjpeg does; an all-zero AC part takes the
// DC value alone, which is what the full pass would give.
void InverseDct(const std::int64_t coef[64], int precision, std::uint16_t out[64]) {
  // Bits of fraction kept between the passes, as IJG keeps them, since the samples must match
  // IJG's exactly.
  const int kPass1Bits = precision == 8 ? 2 : 1;
  std::int64_t work[64];
  for (int c = 0; c < 8; ++c) {
    const std::int64_t* in = coef + c;
    std::int64_t* ws = work + c;
    // With all seven AC inputs of a column zero, every output is the DC value scaled up by the
    // pass-1 bits.
    if (in[8] == 0 && in[16] == 0 && in[24] == 0 && in[32] == 0 && in[40] == 0 && in[48] == 0 && in[56] == 0) {
      const std::int64_t dc = in[0] * (1 << kPass1Bits);
      for (int r = 0; r < 8; ++r) ws[8 * r] = dc;
      continue;
    }
    const std::array<std::int64_t, 8> sums = InversePass(in, 8);
    // Drops 13 − kPass1Bits bits, keeping kPass1Bits of fraction for the row pass.
    for (int r = 0; r < 8; ++r) ws[8 * r] = Descale(sums[r], kConstBits - kPass1Bits);
  }
  // The row pass removes the constants' 13 bits, the pass-1 bits, and 3 more for the factor of 8
  // that the two 8-point passes leave.
  const int kShift = kConstBits + kPass1Bits + 3;
  for (int r = 0; r < 8; ++r) {
    const std::int64_t* ws = work + 8 * r;
    std::uint16_t* o = out + 8 * r;
    // With only ws[0] nonzero, the full pass gives ws[0] × 2^13 at every output, so descaling
    // ws[0] by pass-1 + 3 bits rounds to the same value.
    if (ws[1] == 0 && ws[2] == 0 && ws[3] == 0 && ws[4] == 0 && ws[5] == 0 && ws[6] == 0 && ws[7] == 0) {
      const std::uint16_t v = RangeLimit(Descale(ws[0], kPass1Bits + 3), precision);
      for (int x = 0; x < 8; ++x) o[x] = v;
      continue;
    }
    const std::array<std::int64_t, 8> sums = InversePass(ws, 1);
    for (int x = 0; x < 8; ++x) o[x] = RangeLimit(Descale(sums[x], kShift), precision);
  }
}

// SOF0 … SOF15; 0xC4, 0xC8 and 0xCC share the range but are DHT, JPG and DAC.
bool IsFrameMarker(std::uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

}  // namespace

int JpegFramePrecision(std::span<const std::uint8_t> data) {
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return 0;
  std::size_t i = 2;
  // Fill 0xFF bytes are skipped. A frame header returns its first payload byte, the precision,
  // which the loop bound keeps in range. A non-marker byte, a scan or a length under 2 ends the
  // walk with 0.
  while (i + 4 < data.size()) {
    if (data[i] != 0xFF) return 0;
    const std::uint8_t marker = data[i + 1];
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    if (IsFrameMarker(marker)) return data[i + 4];
    const std::size_t length = (std::size_t(data[i + 2]) << 8) | data[i + 3];
    if (marker == 0xDA || length < 2) return 0;
    i += 2 + length;
  }
  return 0;
}

TJpeg12Result DecodeJpeg12(std::span<const std::uint8_t> data, std::int64_t maxSamples, TJpeg12Image& image) {
  // `unsupported` separates a stream of a kind not decoded here from a broken one.
  auto fail = [](std::string why, bool unsupported = false) { return TJpeg12Result{std::move(why), unsupported}; };
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return fail("no start of image");
  // A later DQT or DHT for the same slot replaces the earlier table.
  std::array<std::array<std::int64_t, 64>, 4> quant{};  // natural order
  std::array<bool, 4> quantDefined{};
  std::array<THuffman, 4> dcTables, acTables;
  int restartInterval = 0;
  bool frame = false;
  int precision = 0, width = 0, height = 0, quantIndex = 0, componentId = -1;
  std::size_t i = 2;
  while (true) {
    while (i < data.size() && data[i] == 0xFF && i + 1 < data.size() && data[i + 1] == 0xFF) ++i;
    if (i + 4 > data.size() || data[i] != 0xFF) return fail("the stream ends before its scan");
    const std::uint8_t marker = data[i + 1];
    const std::size_t length = (std::size_t(data[i + 2]) << 8) | data[i + 3];
    // The length counts its own two bytes, so seg is the payload alone.
    if (length < 2 || i + 2 + length > data.size()) return fail("a marker segment runs past the data");
    const std::span<const std::uint8_t> seg = data.subspan(i + 4, length - 2);
    if (marker == 0xDB) {
      for (std::size_t p = 0; p < seg.size();) {
        // pq 0 gives one-byte entries (65 bytes per table), pq 1 two-byte big-endian ones (129
        // bytes); entries arrive in zigzag order and are stored in natural order.
        const int pq = seg[p] >> 4, tq = seg[p] & 15;
        const std::size_t need = 1 + 64 * std::size_t(pq ? 2 : 1);
        if (tq > 3 || pq > 1 || p + need > seg.size()) return fail("a bad quantization table");
        for (int k = 0; k < 64; ++k)
          quant[tq][kNatural[k]] = pq ? (seg[p + 1 + 2 * k] << 8) | seg[p + 2 + 2 * k] : seg[p + 1 + k];
        quantDefined[tq] = true;
        p += need;
      }
    } else if (marker == 0xC4) {
      // A DHT segment may hold several tables, each a class/slot byte, 16 counts, then as many
      // symbols as the counts sum to; tc 0 is DC, tc 1 AC.
      for (std::size_t p = 0; p < seg.size();) {
        if (p + 17 > seg.size()) return fail("a bad Huffman table");
        const int tc = seg[p] >> 4, th = seg[p] & 15;
        int total = 0;
        for (int k = 0; k < 16; ++k) total += seg[p + 1 + k];
        if (tc > 1 || th > 3 || total > 256 || p + 17 + std::size_t(total) > seg.size())
          return fail("a bad Huffman table");
        THuffman& h = tc == 0 ? dcTables[th] : acTables[th];
        if (!BuildHuffman(&seg[p + 1], &seg[p + 17], total, h)) return fail("a bad Huffman table");
        p += 17 + std::size_t(total);
      }
    } else if (marker == 0xDD) {
      if (seg.size() < 2) return fail("a bad restart interval");
      restartInterval = (seg[0] << 8) | seg[1];
    } else if (IsFrameMarker(marker)) {
      if (marker != 0xC0 && marker != 0xC1)
        return fail("only baseline and extended sequential Huffman frames are decoded here", true);
      if (seg.size() < 6) return fail("a bad frame header");
      precision = seg[0];
      height = (seg[1] << 8) | seg[2];
      width = (seg[3] << 8) | seg[4];
      const int components = seg[5];
      if (precision != 8 && precision != 12) return fail("a frame of " + std::to_string(precision) + " bits");
      if (components != 1)
        return fail("frames of " + std::to_string(components) + " components are not decoded here", true);
      if (seg.size() < 9) return fail("a bad frame header");
      // seg[6] is the component id the scan must name, and seg[8] picks the quantization table;
      // the sampling factors in seg[7] are not read.
      componentId = seg[6];
      quantIndex = seg[8];
      if (quantIndex > 3) return fail("a bad frame header");
      // A height of 0 announces a DNL segment after the scan, which is not handled.
      if (width == 0 || height == 0) return fail("a frame without a size (or with a line count after the scan)", true);
      frame = true;
    } else if (marker == 0xDA) {
      if (!frame) return fail("a scan before the frame header");
      // One component per scan, the frame's own; seg[2] holds the DC table slot in its high nibble
      // and the AC slot in its low.
      if (seg.size() < 1 + 2 + 3 || seg[0] != 1 || seg[1] != componentId) return fail("a bad scan header");
      const int td = seg[2] >> 4, ta = seg[2] & 15;
      if (td > 3 || ta > 3 || !dcTables[td].Defined || !acTables[ta].Defined) return fail("a missing Huffman table");
      if (!quantDefined[quantIndex]) return fail("a missing quantization table");
      const std::int64_t samples = std::int64_t(width) * height;
      if (samples > maxSamples) return fail("the picture is over the memory budget");
      // With 256 samples per byte as the best case, a 4096 × 4096 frame cannot come from fewer
      // than 65536 bytes.
      if (!image::FileCanBack(samples, std::int64_t(data.size()), kBestSamplesPerByte))
        return fail("the data is too short for the picture");
      image.Width = width;
      image.Height = height;
      image.Precision = precision;
      image.Samples.assign(static_cast<std::size_t>(samples), 0);
      const THuffman& dc = dcTables[td];
      const THuffman& ac = acTables[ta];
      const auto& q = quant[quantIndex];
      // Entropy-coded data begins right after the scan header segment.
      TBitReader bits(data, i + 2 + length);
      // Rounds up to whole blocks: 500 columns give 63 blocks, the last holding 4 real columns.
      const int blocksAcross = (width + 7) / 8, blocksDown = (height + 7) / 8;
      std::int64_t predictor = 0;
      int untilRestart = restartInterval;
      std::int64_t coef[64];
      std::uint16_t block[64];
      for (int by = 0; by < blocksDown; ++by) {
        for (int bx = 0; bx < blocksAcross; ++bx) {
          // The check comes before each block, so the first interval needs no marker, and every
          // later one starts on an RSTn.
          if (restartInterval > 0) {
            if (untilRestart == 0) {
              bits.Restart();
              predictor = 0;
              untilRestart = restartInterval;
            }
            --untilRestart;
          }
          std::fill(coef, coef + 64, 0);
          int s = DecodeSymbol(bits, dc);
          // Keeps Bits within the 16 bits it reads at most.
          if (s > 16) s = 16;
          // The DC value is a running sum of differences across blocks.
          if (s) predictor += Extend(bits.Bits(s), s);
          coef[0] = predictor * q[0];
          for (int k = 1; k < 64; ++k) {
            const int rs = DecodeSymbol(bits, ac);
            const int r = rs >> 4;
            s = rs & 15;
            if (s) {
              // rs is run/size: r positions of zeros are skipped, then an s-bit coefficient is
              // read; rs = 0x23 skips two positions and reads 3 bits.
              k += r;
              const int at = kNatural[static_cast<std::size_t>(k)];
              coef[at] = Extend(bits.Bits(s), s) * q[static_cast<std::size_t>(at)];
            } else {
              // With s = 0, 0xF0 stands for sixteen zeros (15 here plus the loop's step); any
              // other value ends the block.
              if (r != 15) break;
              k += 15;
            }
          }
          InverseDct(coef, precision, block);
          // Only the part of the block inside the picture is copied, which crops the edge blocks.
          for (int y = 0; y < 8 && by * 8 + y < height; ++y) {
            std::uint16_t* row = image.Samples.data() + std::size_t(by * 8 + y) * std::size_t(width);
            for (int x = 0; x < 8 && bx * 8 + x < width; ++x) row[bx * 8 + x] = block[8 * y + x];
          }
        }
      }
      // An empty Error means success; nothing after the scan is read.
      return {};
    } else if (marker == 0xD9) {
      // EOI before any scan.
      return fail("the stream ends before its scan");
    }
    i += 2 + length;
  }
}

}  // namespace tintavo::formats::dicom_detail
