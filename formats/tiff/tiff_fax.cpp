#include "formats/tiff/tiff_fax.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tintavo::formats {
namespace {

// ---------------------------------------------------------------------------
// Run-length code tables (ITU-T T.4 tables 2 and 3). Entry k of a colour's
// table: 0–63 terminating codes for runs 0–63, 64–90 make-up codes for
// 64 … 1728, 91–103 the extended make-up codes 1792 … 2560 shared by both
// colours. 104–127 make every bit sequence decodable within 32 bits: 104 is
// the end of line, 105–107 are 8, 9 or 10 zero bits and a one (skipped),
// 108–127 an end of line after 1 … 20 further zero bits (fill).

constexpr int kEntries = 128;
constexpr int kFirstMakeUp = 64;
constexpr int kEol = 104;
constexpr int kFirstSkip = 105;
constexpr int kLastSkip = 107;
constexpr int kFirstFilledEol = 108;
// The 9-bit skip code (8 zero bits and a one) followed by 111 is T.4's
// one-dimensional extension code that enters uncompressed mode.
constexpr int kExtension1DSkip = 105;
constexpr std::uint16_t kNoLeaf = 0xFFFF;

constexpr std::array<const char*, 64> kWhiteTerminating = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100"};

constexpr std::array<const char*, 27> kWhiteMakeUp = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011"};

constexpr std::array<const char*, 64> kBlackTerminating = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111"};

constexpr std::array<const char*, 27> kBlackMakeUp = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",  "000000110100",
    "000000110101",  "0000001101100", "0000001101101", "0000001001010", "0000001001011", "0000001001100",
    "0000001001101", "0000001110010", "0000001110011", "0000001110100", "0000001110101", "0000001110110",
    "0000001110111", "0000001010010", "0000001010011", "0000001010100", "0000001010101", "0000001011010",
    "0000001011011", "0000001100100", "0000001100101"};

constexpr std::array<const char*, 13> kExtendedMakeUp = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111"};

int RunOfEntry(int entry) {
  if (entry < kFirstMakeUp) return entry;
  return (entry - kFirstMakeUp + 1) * 64;  // 64, 128 … 1728, then 1792 … 2560
}

bool IsEolEntry(int entry) { return entry == kEol || entry >= kFirstFilledEol; }
bool IsSkipEntry(int entry) { return entry >= kFirstSkip && entry <= kLastSkip; }

// Decoding tree with two branches per node; a leaf holds an entry number.
// A 13-bit lookup built from the same tree answers every code of 13 bits or
// fewer in one step; only long runs of zero bits walk the tree.
constexpr int kLookupBits = 13;

struct Tree {
  struct Node {
    std::int16_t child[2] = {-1, -1};
    std::int16_t entry = -1;
  };
  std::vector<Node> nodes = std::vector<Node>(1);

  void Add(const std::string& bits, int entry) {
    std::size_t at = 0;
    for (char c : bits) {
      const int b = c == '1';
      if (nodes[at].child[b] < 0) {
        nodes[at].child[b] = static_cast<std::int16_t>(nodes.size());
        nodes.emplace_back();
      }
      at = static_cast<std::size_t>(nodes[at].child[b]);
    }
    nodes[at].entry = static_cast<std::int16_t>(entry);
  }

  // Walks from the most significant bit of `window`; {entry, length} or
  // {kNoLeaf, 0} when 32 bits reach no leaf.
  std::pair<std::uint16_t, std::uint8_t> Walk(std::uint32_t window) const {
    std::size_t at = 0;
    for (int n = 0; n < 32; ++n) {
      const int b = static_cast<int>((window >> (31 - n)) & 1u);
      const int next = nodes[at].child[b];
      if (next < 0) break;
      at = static_cast<std::size_t>(next);
      if (nodes[at].entry >= 0) return {static_cast<std::uint16_t>(nodes[at].entry), static_cast<std::uint8_t>(n + 1)};
    }
    return {kNoLeaf, 0};
  }
};

struct RunDecoder {
  Tree tree;
  // Per 13-bit prefix: the entry times 16 plus the code's length, or 0 when
  // no code of 13 bits or fewer matches. One small array keeps the lookup to
  // one load from the cache.
  std::array<std::uint16_t, std::size_t{1} << kLookupBits> lookup{};

  void Build(const std::array<const char*, 64>& terminating, const std::array<const char*, 27>& makeUp) {
    for (int i = 0; i < 64; ++i) tree.Add(terminating[static_cast<std::size_t>(i)], i);
    for (int i = 0; i < 27; ++i) tree.Add(makeUp[static_cast<std::size_t>(i)], kFirstMakeUp + i);
    for (int i = 0; i < 13; ++i) tree.Add(kExtendedMakeUp[static_cast<std::size_t>(i)], kFirstMakeUp + 27 + i);
    tree.Add(std::string(11, '0') + "1", kEol);
    for (int z = 8; z <= 10; ++z) tree.Add(std::string(static_cast<std::size_t>(z), '0') + "1", kFirstSkip + z - 8);
    for (int z = 12; z <= 31; ++z) tree.Add(std::string(static_cast<std::size_t>(z), '0') + "1", kFirstFilledEol + z - 12);
    static_assert(kEntries * 16 <= 0xFFFF && kLookupBits < 16);
    for (std::uint32_t v = 0; v < (1u << kLookupBits); ++v) {
      const auto [e, n] = tree.Walk(v << (32 - kLookupBits));
      if (e != kNoLeaf && n <= kLookupBits) lookup[v] = static_cast<std::uint16_t>(e * 16 + n);
    }
  }

  std::pair<std::uint16_t, std::uint8_t> Decode(std::uint32_t window) const {
    const std::uint16_t found = lookup[window >> (32 - kLookupBits)];
    if (found != 0) return {static_cast<std::uint16_t>(found >> 4), static_cast<std::uint8_t>(found & 15)};
    return tree.Walk(window);
  }
};

// Two-dimensional mode codes (T.4 table 4) in the order they are tried.
enum Mode : std::uint8_t {
  kZeroRun,
  kPass,
  kHorizontal,
  kVerticalL3,
  kVerticalL2,
  kVerticalL1,
  kVertical0,
  kVerticalR1,
  kVerticalR2,
  kVerticalR3,
  kExtension2D,
  kExtension1D,
  kModeEol,
  kNoMatch,
};
constexpr std::array<const char*, 13> kModeCodes = {"000000000000", "0001",       "001",         "0000010",
                                                    "000010",       "010",        "1",           "011",
                                                    "000011",       "0000011",    "0000001111",  "000000001111",
                                                    "000000000001"};
constexpr int kModeBits = 12;

struct Tables {
  RunDecoder white;
  RunDecoder black;
  std::array<std::uint8_t, 1 << kModeBits> mode{};
  std::array<std::uint8_t, 1 << kModeBits> modeLength{};

  Tables() {
    white.Build(kWhiteTerminating, kWhiteMakeUp);
    black.Build(kBlackTerminating, kBlackMakeUp);
    for (std::uint32_t v = 0; v < (1u << kModeBits); ++v) {
      mode[v] = kNoMatch;
      modeLength[v] = kModeBits;
      for (std::size_t m = 0; m < kModeCodes.size(); ++m) {
        const std::string code = kModeCodes[m];
        bool match = true;
        for (std::size_t i = 0; i < code.size() && match; ++i) {
          match = ((v >> (kModeBits - 1 - i)) & 1u) == static_cast<std::uint32_t>(code[i] == '1');
        }
        if (match) {
          mode[v] = static_cast<std::uint8_t>(m);
          modeLength[v] = static_cast<std::uint8_t>(code.size());
          break;
        }
      }
    }
  }
};

const Tables& FaxTables() {
  static const Tables tables;
  return tables;
}

// ---------------------------------------------------------------------------
// Bits of one chunk, most significant first; FillOrder 2 reverses each byte.
// Bits past the end read as 0.

class BitSource {
 public:
  BitSource(std::span<const std::uint8_t> data, int fillOrder)
      : data_(data), bits_(data.size() * 8), reversed_(fillOrder == 2) {}

  std::size_t Bits() const { return bits_; }

  std::uint32_t Peek32(std::size_t pos) const {
    const std::size_t byte = pos >> 3;
    std::uint64_t w = 0;
    if (byte < data_.size() && data_.size() - byte >= 8) {
      std::memcpy(&w, data_.data() + byte, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    } else {
      for (std::size_t i = 0; i < 8; ++i) {
        w <<= 8;
        if (byte < data_.size() && i < data_.size() - byte) w |= data_[byte + i];
      }
    }
    if (reversed_) w = ReverseEachByte(w);
    return static_cast<std::uint32_t>((w << (pos & 7)) >> 32);
  }

  int Bit(std::size_t pos) const { return static_cast<int>(Peek32(pos) >> 31); }

 private:
  static std::uint64_t ReverseEachByte(std::uint64_t w) {
    w = ((w >> 1) & 0x5555555555555555ull) | ((w & 0x5555555555555555ull) << 1);
    w = ((w >> 2) & 0x3333333333333333ull) | ((w & 0x3333333333333333ull) << 2);
    w = ((w >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((w & 0x0F0F0F0F0F0F0F0Full) << 4);
    return w;
  }

  std::span<const std::uint8_t> data_;
  std::size_t bits_;
  bool reversed_;
};

// ---------------------------------------------------------------------------
// Row painting: bit 7 of byte 0 is pixel 0; 1 = white.

std::size_t RowBytes(int width) { return (static_cast<std::size_t>(width) + 7) / 8; }

void SetWhite(std::uint8_t* row, int width) { std::memset(row, 0xFF, RowBytes(width)); }

// Clears pixels [from, to); callers keep 0 ≤ from and to ≤ the width.
void PaintBlack(std::uint8_t* row, int from, int to) {
  if (from >= to) return;
  int firstByte = from >> 3;
  const int lastByte = (to - 1) >> 3;
  const auto headMask = static_cast<std::uint8_t>(0xFF >> (from & 7));
  const auto tailMask = static_cast<std::uint8_t>(0xFF << (7 - ((to - 1) & 7)));
  if (firstByte == lastByte) {
    row[firstByte] &= static_cast<std::uint8_t>(~(headMask & tailMask));
    return;
  }
  row[firstByte] &= static_cast<std::uint8_t>(~headMask);
  ++firstByte;
  if (lastByte > firstByte) std::memset(row + firstByte, 0, static_cast<std::size_t>(lastByte - firstByte));
  row[lastByte] &= static_cast<std::uint8_t>(~tailMask);
}

bool PixelWhite(const std::uint8_t* row, int x) {
  return x < 0 || ((row[x >> 3] >> (7 - (x & 7))) & 1) != 0;
}

// FindColour past its first 64 pixels, or near the row's end.
int FindColourFrom(const std::uint8_t* row, std::size_t byte, int skipBits, int width, bool white) {
  const std::size_t bytes = RowBytes(width);
  while (byte < bytes) {
    const std::size_t n = std::min<std::size_t>(8, bytes - byte);
    std::uint64_t w = 0;
    if (n == 8) {
      std::memcpy(&w, row + byte, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    } else {
      for (std::size_t i = 0; i < 8; ++i) {
        // Past the row's bytes: pixels of the other colour, never found.
        w = (w << 8) | (i < n ? row[byte + i] : (white ? 0x00 : 0xFF));
      }
    }
    if (!white) w = ~w;
    w &= ~std::uint64_t{0} >> skipBits;
    if (w != 0) return std::min(static_cast<int>(byte * 8) + std::countl_zero(w), width);
    byte += n;
    skipBits = 0;
  }
  return width;
}

// First pixel at or after `from` (below `width`) whose colour is `white`;
// `width` when there is none. Scans 64 pixels at a time; most changes are
// found in the first word, which is looked at here, inline.
inline int FindColour(const std::uint8_t* row, int from, int width, bool white) {
  if (from < 0) from = 0;
  if (from >= width) return width;
  const std::size_t byte = static_cast<std::size_t>(from) >> 3;
  const int skipBits = from & 7;
  if (byte + 8 <= RowBytes(width)) {
    std::uint64_t w;
    std::memcpy(&w, row + byte, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    if (!white) w = ~w;
    w &= ~std::uint64_t{0} >> skipBits;
    if (w != 0) return std::min(static_cast<int>(byte * 8) + std::countl_zero(w), width);
    return FindColourFrom(row, byte + 8, 0, width, white);
  }
  return FindColourFrom(row, byte, skipBits, width, white);
}

struct Run {
  int entry = kNoLeaf;
  int length = 0;
};

Run DecodeRunCode(const Tables& t, const BitSource& src, std::size_t pos, bool white) {
  if (pos >= src.Bits()) return {kEntries - 1, 0};  // the end of the chunk reads as an end of line
  const auto [entry, length] = (white ? t.white : t.black).Decode(src.Peek32(pos));
  return {entry, length};
}

bool ExtensionFollows(const BitSource& src, std::size_t pos) { return (src.Peek32(pos) >> 29) == 0x7; }

// Uncompressed mode (T.4 §4.2.4.2) from bit `pos`, pixels from `column`.
// Image patterns are k zero bits and a one: k white pixels then one black for
// k < 5, five white pixels for k = 5. Exit codes are k = 6 … 10 zero bits and
// a one (k − 6 white pixels), then a tag bit giving the colour of the next
// run (0 white). Returns that colour (true = white), or nothing when the data
// stops being uncompressed-mode codes (an end of line, the chunk's end),
// which are left unread.
std::optional<bool> DecodeUncompressed(std::uint8_t* row, const BitSource& src, std::size_t& pos, int& column,
                                       int width) {
  for (;;) {
    if (pos >= src.Bits()) return std::nullopt;
    const std::uint32_t w = src.Peek32(pos);
    const int count = std::countl_zero(w) + 1;  // bits up to and including the one
    if (count > 11) return std::nullopt;
    pos += static_cast<std::size_t>(count);
    if (count <= 5) {
      const int black = column + count - 1;
      if (black < width) PaintBlack(row, black, black + 1);
      column = std::min(width, black + 1);
    } else if (count == 6) {
      column = std::min(width, column + 5);
    } else {
      column = std::min(width, column + count - 7);
      const bool white = src.Bit(pos) == 0;
      pos += 1;
      return white;
    }
  }
}

std::size_t Decode1D(std::uint8_t* row, const BitSource& src, std::size_t pos, int width) {
  const Tables& t = FaxTables();
  SetWhite(row, width);
  bool white = true;
  int column = 0;
  bool makeUpPending = false;
  bool decodedAny = false;
  while (column < width || makeUpPending) {
    if (pos >= src.Bits()) break;  // the rest of the row stays white
    const Run code = DecodeRunCode(t, src, pos, white);
    if (code.entry == kNoLeaf) {
      ++pos;
      continue;
    }
    if (IsEolEntry(code.entry)) {
      if (!decodedAny) {
        pos += static_cast<std::size_t>(code.length);
        continue;
      }
      // A row cut short by an end of line: the run in progress runs to the
      // row's end. The end of line is left for the next row.
      if (!white) PaintBlack(row, column, width);
      break;
    }
    if (IsSkipEntry(code.entry)) {
      if (code.entry == kExtension1DSkip && ExtensionFollows(src, pos + 9)) {
        pos += 12;
        decodedAny = true;
        if (const auto next = DecodeUncompressed(row, src, pos, column, width)) {
          white = *next;
          makeUpPending = false;
        }
        continue;
      }
      pos += static_cast<std::size_t>(code.length);
      continue;
    }
    pos += static_cast<std::size_t>(code.length);
    decodedAny = true;
    const int end = static_cast<int>(std::min<std::int64_t>(width, std::int64_t{column} + RunOfEntry(code.entry)));
    if (!white) PaintBlack(row, column, end);
    column = end;
    if (code.entry >= kFirstMakeUp) {
      makeUpPending = true;
    } else {
      makeUpPending = false;
      white = !white;
    }
  }
  return std::min(pos, src.Bits());
}

// One horizontal-mode run: make-up codes ended by a terminating code.
// Nothing when an end of line, a skip code or an undecodable pattern comes
// first.
std::optional<int> DecodeHorizontalRun(const Tables& t, const BitSource& src, std::size_t& pos, bool white,
                                       int width) {
  std::int64_t run = 0;
  for (;;) {
    const Run code = DecodeRunCode(t, src, pos, white);
    if (code.entry == kNoLeaf) {
      ++pos;
      return std::nullopt;
    }
    pos += static_cast<std::size_t>(code.length);
    if (IsEolEntry(code.entry) || IsSkipEntry(code.entry)) return std::nullopt;
    run = std::min<std::int64_t>(run + RunOfEntry(code.entry), width);
    if (code.entry < kFirstMakeUp) return static_cast<int>(run);
  }
}

int ClampWidth(int width, std::size_t bytes) {
  if (width <= 0) return 0;
  return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(width), std::uint64_t{bytes} * 8));
}

}  // namespace

std::size_t FaxDecode1D(std::span<std::uint8_t> row, std::span<const std::uint8_t> chunk, int fillOrder,
                        std::size_t bitPos, int width) {
  width = ClampWidth(width, row.size());
  if (width == 0) return bitPos;
  return Decode1D(row.data(), BitSource(chunk, fillOrder), bitPos, width);
}

std::size_t FaxDecodeRunLength(std::span<std::uint8_t> row, std::span<const std::uint8_t> data, int fillOrder,
                               int width) {
  width = ClampWidth(width, row.size());
  if (width == 0) return 0;
  const std::size_t bits = Decode1D(row.data(), BitSource(data, fillOrder), 0, width);
  return std::min(data.size(), (bits + 7) / 8);
}

std::size_t FaxDecode2D(std::span<std::uint8_t> row, std::span<const std::uint8_t> chunk, bool eolHandling,
                        int fillOrder, std::size_t bitPos, std::span<std::uint8_t> referenceRow, int width) {
  width = ClampWidth(width, std::min(row.size(), referenceRow.size()));
  if (width == 0) return bitPos;
  const Tables& t = FaxTables();
  const BitSource src(chunk, fillOrder);
  std::uint8_t* out = row.data();
  const std::uint8_t* ref = referenceRow.data();
  SetWhite(out, width);

  std::size_t pos = bitPos;
  const std::size_t start = bitPos;
  int a0 = -1;
  bool white = true;

  // b1: the first changing element of the reference row right of a0 whose
  // colour is the opposite of a0's; b2: the next changing element.
  const auto findB1 = [&]() {
    int s = a0 + 1;
    if (PixelWhite(ref, s - 1) != white) s = FindColour(ref, s, width, white);
    return FindColour(ref, s, width, !white);
  };

  while (a0 < width && pos < src.Bits()) {
    const std::uint32_t window = src.Peek32(pos);
    const std::uint32_t v = window >> (32 - kModeBits);
    const int mode = t.mode[v];
    const std::size_t eolStart = pos;
    bool eol = false;
    if (mode == kModeEol) {
      pos += kModeBits;
      eol = true;
    } else if (mode == kZeroRun && eolHandling) {
      // An end of line after fill bits: zero bits up to the next one.
      pos += kModeBits;
      while (pos < src.Bits() && src.Bit(pos) == 0) ++pos;
      ++pos;
      eol = true;
    } else if (mode == kZeroRun || mode == kNoMatch) {
      pos += kModeBits;
      continue;
    }
    if (eol) {
      if (eolStart == start) {
        // The Group 3 two-dimensional tag bit: 1 = this row is coded in one dimension.
        const int tag = src.Bit(pos);
        ++pos;
        if (tag == 1) {
          pos = Decode1D(out, src, pos, width);
          break;
        }
        continue;
      }
      if (!white) PaintBlack(out, std::max(a0, 0), width);
      pos = eolStart;
      break;
    }
    pos += t.modeLength[v];
    switch (mode) {
      case kPass: {
        const int b1 = findB1();
        const int b2 = FindColour(ref, b1, width, white);
        if (!white) PaintBlack(out, std::max(a0, 0), b2);
        a0 = std::max(b2, a0);
        break;
      }
      case kHorizontal: {
        const auto run1 = DecodeHorizontalRun(t, src, pos, white, width);
        if (!run1) break;
        const auto run2 = DecodeHorizontalRun(t, src, pos, !white, width);
        if (!run2) break;
        const int s = std::max(a0, 0);
        const int e1 = static_cast<int>(std::min<std::int64_t>(width, std::int64_t{s} + *run1));
        const int e2 = static_cast<int>(std::min<std::int64_t>(width, std::int64_t{e1} + *run2));
        if (!white) {
          PaintBlack(out, s, e1);
        } else {
          PaintBlack(out, e1, e2);
        }
        a0 = e2;
        break;
      }
      case kExtension2D:
      case kExtension1D: {
        int column = std::max(a0, 0);
        const auto next = DecodeUncompressed(out, src, pos, column, width);
        a0 = column;
        if (next) white = *next;
        break;
      }
      default: {
        const int offset = mode - kVertical0;  // −3 … +3
        const int lowest = std::max(a0, 0);
        const int a1 = std::clamp(findB1() + offset, lowest, width);
        if (!white) PaintBlack(out, lowest, a1);
        a0 = a1;
        white = !white;
        break;
      }
    }
  }
  std::memcpy(referenceRow.data(), out, RowBytes(width));
  return std::min(pos, src.Bits());
}

}  // namespace tintavo::formats
