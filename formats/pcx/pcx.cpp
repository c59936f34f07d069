#include "formats/pcx/pcx.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "formats/two_threads.h"
#include "image/cpu_features.h"
#include "image/limits.h"
#include "image/settings.h"
#include "io/byte_reader.h"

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
// Run-length data at its best: a two-byte run makes 63 bytes of plane line,
// 31.5 decoded bytes per byte of file, counted up to 32.
constexpr std::int64_t kPcxBestDecodedBytesPerByte = 32;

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
  h.Width = int(io::U16LEAt(raw, 8)) - int(io::U16LEAt(raw, 4)) + 1;
  h.Height = int(io::U16LEAt(raw, 10)) - int(io::U16LEAt(raw, 6)) + 1;
  h.DpiX = io::U16LEAt(raw, 12);
  h.DpiY = io::U16LEAt(raw, 14);
  for (int i = 0; i < kPcxHeaderPaletteEntries; ++i) {
    const std::size_t at = kPcxHeaderPaletteOffset + std::size_t(i) * 3;
    h.Palette[i] = TRGB{raw[at + 2], raw[at + 1], raw[at]};
  }
  h.Planes = raw[65];
  h.BytesPerLine = io::U16LEAt(raw, 66);
  return h;
}

enum class PcxLayout { Mono, TwoBit, Nibbles, Indexed, Rgb, Ega, Undecoded };

PcxLayout LayoutOf(const PcxHeader& h) {
  if (h.Planes == 1 && h.BitsPerPixel == 1) return PcxLayout::Mono;
  if (h.Planes == 1 && h.BitsPerPixel == 2) return PcxLayout::TwoBit;
  if (h.Planes == 1 && h.BitsPerPixel == 4) return PcxLayout::Nibbles;
  if (h.Planes == 1 && h.BitsPerPixel == 8) return PcxLayout::Indexed;
  if (h.Planes == 3 && h.BitsPerPixel == 8) return PcxLayout::Rgb;
  if (h.Planes == 4 && h.BitsPerPixel == 1) return PcxLayout::Ega;
  return PcxLayout::Undecoded;
}

// Eight bytes as one word, the first byte lowest.
std::uint64_t LoadWord(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

void StoreWord(std::uint8_t* p, std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  std::memcpy(p, &word, 8);
}

// Bit 7 of each byte of `word` (from LoadWord) that has both top bits set,
// that is looks like a run byte; the shift's carry between bytes lands in
// bit 0 and is masked away.
std::uint64_t RunMarkers(std::uint64_t word) { return word & (word << 1) & 0x8080808080808080ULL; }

// Index of the first byte in `word` (from LoadWord) that looks like a run
// byte, or 8 when none does.
std::size_t FirstRunMarker(std::uint64_t word) {
  const std::uint64_t marks = RunMarkers(word);
  return marks == 0 ? 8 : std::size_t(std::countr_zero(marks)) / 8;
}

// Literals are copied in pieces of this many bytes.
#if defined(__SSE2__)
constexpr std::ptrdiff_t kLiteralPiece = 32;
#else
constexpr std::ptrdiff_t kLiteralPiece = 8;
#endif

// Copies a piece of data from p to o and returns how many of its bytes come
// before the first one that looks like a run byte (all of them when none
// does); the bytes after it are written over later.
std::size_t CopyLiteralPiece(std::uint8_t* o, const std::uint8_t* p) {
#if defined(__SSE2__)
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), low);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), high);
  const __m128i top = _mm_set1_epi8(static_cast<char>(kPcxRunMarker));
  const auto lowRuns = static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(low, top), top)));
  const auto highRuns = static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(high, top), top)));
  return static_cast<std::size_t>(std::countr_zero(lowRuns | (highRuns << 16) | (std::uint64_t(1) << 32)));
#else
  const std::uint64_t word = LoadWord(p);
  StoreWord(o, word);
  return FirstRunMarker(word);
#endif
}

// RunMarkers gathered into one byte, bit i for byte i. The marks sit at bits
// 7, 15, … 63; the product moves bit 8i to bit 56 + i and no two partial
// products meet, so nothing carries.
unsigned RunMarkerBits(std::uint64_t word) {
  return static_cast<unsigned>(((RunMarkers(word) >> 7) * 0x0102040810204080ULL) >> 56);
}

// Which of eight bytes start a run, from the pattern of bytes that look like
// run bytes (bits 0–7) and whether the first byte is the value of a run begun
// before them (bit 8): a value byte that looks like a run byte is not one.
// Bit 7 of an entry means the last run's value lies after the eight bytes.
constexpr std::array<std::uint8_t, 512> MakeRunStarts() {
  std::array<std::uint8_t, 512> starts{};
  for (unsigned index = 0; index < 512; ++index)
    for (unsigned i = index >> 8; i < 8; ++i)
      if (index & (1u << i)) starts[index] = static_cast<std::uint8_t>(starts[index] | (1u << i++));
  return starts;
}
constexpr std::array<std::uint8_t, 512> kRunStarts = MakeRunStarts();

// For each set of run-starting bytes, 0x3F in those bytes of a word: the
// count bits of the runs.
constexpr std::array<std::uint64_t, 256> MakeCountMasks() {
  std::array<std::uint64_t, 256> masks{};
  for (unsigned starts = 0; starts < 256; ++starts)
    for (unsigned i = 0; i < 8; ++i)
      if (starts & (1u << i)) masks[starts] |= std::uint64_t(kPcxRunCountMask) << (8 * i);
  return masks;
}
constexpr std::array<std::uint64_t, 256> kCountMasks = MakeCountMasks();

// For each set of run-starting bytes, how many of the eight bytes are
// literals when the first is not a value byte: all but the run and value
// bytes, where the last run's value may lie after the eight.
constexpr std::array<std::uint8_t, 256> MakeLiteralsAfter() {
  std::array<std::uint8_t, 256> literals{};
  for (unsigned starts = 0; starts < 256; ++starts)
    literals[starts] = static_cast<std::uint8_t>(8 - 2 * std::popcount(starts) + (starts >> 7));
  return literals;
}
constexpr std::array<std::uint8_t, 256> kLiteralsAfter = MakeLiteralsAfter();

// Passes over whole eight-byte words of run-length data from `pos` while the
// decoded bytes passed stay within `limit` and the position is before
// `until`; adds the decoded bytes passed to `passed` and returns the position
// reached. Each word is counted from the pattern of its bytes: no branch
// depends on them, and a word waits on the one before only for whether its
// first byte is that word's last run value. A run whose value byte follows
// the last word passed is counted whole and its value byte passed, so the
// byte after `until`'s last word must be in `data` unless the data ends.
std::size_t PassWords(std::span<const std::uint8_t> data, std::size_t pos, std::size_t until, std::uint64_t limit,
                      std::uint64_t& passed) {
  constexpr std::uint64_t kMostPerWord = 4 * kPcxLongestRun + 8;
  const std::uint8_t* p = data.data() + pos;
  const std::uint8_t* const end = data.data() + data.size();
  const std::uint8_t* const stop = data.data() + std::min(until, data.size());
  std::uint64_t counted = 0;
  unsigned valueFirst = 0;  // the word's first byte is the last run's value
  while (limit - counted >= kMostPerWord && end - p >= 8 && p < stop) {
    const std::uint64_t word = LoadWord(p);
    const unsigned pattern = RunMarkerBits(word);
    // Both readings are looked up and one kept by masking, which neither
    // branches nor waits on the word before for the lookup.
    const unsigned plain = kRunStarts[pattern];
    const unsigned afterValue = kRunStarts[pattern | 0x100u];
    const unsigned starts = plain ^ ((plain ^ afterValue) & (0u - valueFirst));
    const std::uint64_t repeated = ((word & kCountMasks[starts]) * 0x0101010101010101ULL) >> 56;
    counted += kLiteralsAfter[starts] - valueFirst + repeated;
    valueFirst = starts >> 7;
    p += 8;
  }
  if (valueFirst != 0 && p < end) ++p;
  passed += counted;
  return static_cast<std::size_t>(p - data.data());
}

// Words are passed only where the byte after them is at hand too, so that a
// run whose value byte follows a word is passed whole.
constexpr std::size_t kAfterWord = 9;

// Decodes the picture's lines one after another from its data, read a
// window at a time from a place in it on. A run that does not fit in its
// line carries over into the next line, of the next plane or row.
class PcxLineDecoder {
 public:
  PcxLineDecoder(TSharedData& data, std::uint64_t from, bool runLength) : window_(data, from), runLength_(runLength) {}

  // Decodes `count` bytes (the header's bytes per line) into the start of
  // `line`; whatever the data cannot supply, and the rest of `line`, is zero.
  void Next(std::span<std::uint8_t> line, std::size_t count) {
    count = std::min(count, line.size());
    std::size_t done = 0;
    for (;;) {
      done = runLength_ ? DecodeRuns(line.data(), done, count) : Copy(line.data(), done, count);
      if (done == count || !MoreData()) break;
    }
    std::fill(line.begin() + static_cast<std::ptrdiff_t>(done), line.end(), std::uint8_t{0});
  }

  // Passes over `count` decoded bytes without writing them, so that decoding
  // goes on exactly where it would after Next had given them.
  void Skip(std::uint64_t count) {
    if (!runLength_) {
      for (;;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, data_.size() - pos_));
        pos_ += n;
        count -= n;
        if (count == 0 || !MoreData()) return;
      }
    }
    const std::uint64_t fromCarry = std::min<std::uint64_t>(carry_, count);
    carry_ -= static_cast<std::size_t>(fromCarry);
    count -= fromCarry;
    for (;;) {
      std::uint64_t passed = 0;
      const std::size_t until = window_.AtEnd() ? data_.size() : data_.size() - std::min(data_.size(), kAfterWord);
      pos_ = PassWords(data_, pos_, until, count, passed);
      count -= passed;
      // The rest a token at a time; a run that reaches past the end carries.
      const std::uint8_t* p = data_.data() + pos_;
      const std::uint8_t* const end = data_.data() + data_.size();
      while (count > 0 && p < end) {
        if (*p < kPcxRunMarker) {
          ++p;
          --count;
          continue;
        }
        if (end - p < 2) {
          // A run byte without its value ends the data; before the data's
          // end its value comes with the next window.
          if (window_.AtEnd()) p = end;
          break;
        }
        const std::size_t run = p[0] & kPcxRunCountMask;
        const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(run, count));
        carry_ = run - taken;
        carryValue_ = p[1];
        count -= taken;
        p += 2;
      }
      pos_ = static_cast<std::size_t>(p - data_.data());
      if (count == 0 || !MoreData()) return;
    }
  }

 private:
  // Moves the window on past what is decoded; false when the data has ended.
  bool MoreData() {
    if (window_.AtEnd()) return false;
    window_.Advance(pos_);
    pos_ = 0;
    data_ = window_.Bytes();
    return true;
  }

  std::size_t Copy(std::uint8_t* out, std::size_t i, std::size_t count) {
    const std::size_t n = std::min(count - i, data_.size() - pos_);
    if (n == 0) return i;  // no data may mean no buffer at all
    std::memcpy(out + i, data_.data() + pos_, n);
    pos_ += n;
    return i + n;
  }

  std::size_t DecodeRuns(std::uint8_t* out, std::size_t i, std::size_t count) {
    const std::size_t carried = std::min<std::size_t>(carry_, count - i);
    std::memset(out + i, carryValue_, carried);
    carry_ -= carried;
    i += carried;
    return i < count ? DecodeTokens(out, i, count) : i;
  }

  // Decodes into out[i, count) until the line is full or the window cannot
  // supply a whole literal or run; returns the new i.
  std::size_t DecodeTokens(std::uint8_t* out, std::size_t i, std::size_t count) {
    const std::uint8_t* p = data_.data() + pos_;
    const std::uint8_t* const end = data_.data() + data_.size();
    std::uint8_t* o = out + i;
    std::uint8_t* const stop = out + count;
    // While the line has room for a longest run and a piece of literals, and
    // the data holds a piece and a run pair: the literals before the next
    // run byte go across a piece at a time, then the runs that follow one
    // another are filled in.
    constexpr std::ptrdiff_t kRoom = kPcxLongestRun + 1 + kLiteralPiece;
    constexpr std::ptrdiff_t kDataRoom = kLiteralPiece + 2;
    while (stop - o >= kRoom && end - p >= kDataRoom) {
      const std::size_t literal = CopyLiteralPiece(o, p);
      o += literal;
      p += literal;
      // The run that ended the literals is taken without a branch (when the
      // piece held no run byte it counts as a run of none), so that literals
      // broken by single runs flow straight on; runs that follow one another
      // loop below.
      const bool run = literal < kLiteralPiece;
      const std::size_t count = run ? (p[0] & kPcxRunCountMask) : 0;
      std::memset(o, p[1], 16);
      if (count > 16) std::memset(o + 16, p[1], kPcxLongestRun + 1 - 16);
      o += count;
      p += run ? 2 : 0;
      while (p[0] >= kPcxRunMarker && stop - o >= kRoom && end - p >= kDataRoom) {
        const auto count = static_cast<std::size_t>(p[0] & kPcxRunCountMask);
        const std::uint8_t value = p[1];
        // Fixed-size fills are cheaper than a sized one; the bytes past the
        // run stay inside the line and are written over later.
        std::memset(o, value, 16);
        if (count > 16) std::memset(o + 16, value, kPcxLongestRun + 1 - 16);
        o += count;
        p += 2;
      }
    }
    while (o < stop && p < end) {
      if (stop - o >= 8 && end - p >= 8) {
        // Eight bytes go across at once; only those before the first run
        // byte count, the rest is written over later within this line.
        const std::uint64_t word = LoadWord(p);
        StoreWord(o, word);
        const std::size_t literal = FirstRunMarker(word);
        o += literal;
        p += literal;
        if (literal == 8) continue;
      } else if (*p < kPcxRunMarker) {
        *o++ = *p++;
        continue;
      }
      if (end - p < 2) {
        // A run byte without its value ends the data; before the data's end
        // its value comes with the next window.
        if (window_.AtEnd()) p = end;
        break;
      }
      const std::size_t run = p[0] & kPcxRunCountMask;
      const std::uint8_t value = p[1];
      p += 2;
      const auto room = static_cast<std::size_t>(stop - o);
      if (room > static_cast<std::size_t>(kPcxLongestRun)) {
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
    pos_ = static_cast<std::size_t>(p - data_.data());
    return static_cast<std::size_t>(o - out);
  }

  TDataWindow window_;
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool runLength_;
  std::size_t carry_ = 0;
  std::uint8_t carryValue_ = 0;
};

// Bytes one line of a plane needs to hold `width` pixels at the header's depth;
// depth 0 is counted as 1 bit so that every pixel costs the file something.
std::int64_t MinLineBytes(const PcxHeader& h) {
  return (std::int64_t(h.Width) * std::max(h.BitsPerPixel, 1) + 7) / 8;
}

// Whether the data can back the picture before its buffer is allocated.
// Stored lines load the rows the file has, so they need one whole row and a
// fair share of the rest; run-length data must be able to decode to every
// line at its best ratio (PCX has no end-of-picture code). A small picture
// loads whatever the file holds.
bool FileBacksPicture(const PcxHeader& h, std::int64_t dataBytes, std::int64_t bufferBytes) {
  if (bufferBytes <= image::kFreeBufferBytes) return true;
  const std::int64_t line = std::max<std::int64_t>(h.BytesPerLine, MinLineBytes(h));
  const std::int64_t rowBytes = image::BytesOf(std::max(h.Planes, 1), line);
  if (h.Encoding != 1) return image::PlainFileCanBack(rowBytes, h.Height, dataBytes);
  return image::FileCanBack(image::BytesOf(h.Height, rowBytes), dataBytes, kPcxBestDecodedBytesPerByte);
}

#if defined(__x86_64__) || defined(__i386__)
// Byte shuffles that place one plane's bytes of sixteen pixels into one of
// the three 16-byte thirds of their blue, green, red bytes: entry
// [third][plane], plane 0 blue, 1 green, 2 red; -1 leaves a zero.
using ShuffleTable = std::array<std::array<std::array<std::int8_t, 16>, 3>, 3>;
constexpr ShuffleTable MakeInterleaveShuffles() {
  ShuffleTable table{};
  for (int third = 0; third < 3; ++third)
    for (int plane = 0; plane < 3; ++plane)
      for (int j = 0; j < 16; ++j) {
        const int at = third * 16 + j;
        table[third][plane][j] = static_cast<std::int8_t>(at % 3 == plane ? at / 3 : -1);
      }
  return table;
}
constexpr ShuffleTable kInterleaveShuffles = MakeInterleaveShuffles();

// Sixteen pixels a time with byte shuffles, where the processor has them,
// from pixel x on; `out` + 3x must lie on a 16-byte boundary. The rows go
// straight to memory (a decoded picture is not read again soon), which
// spares reading each line of the buffer in before it is written over.
// Returns the pixel reached.
__attribute__((target("ssse3"))) std::size_t InterleaveSsse3(std::uint8_t* out, const std::uint8_t* r,
                                                               const std::uint8_t* g, const std::uint8_t* b,
                                                               std::size_t x, std::size_t width) {
  __m128i shuffles[3][3];
  for (int third = 0; third < 3; ++third)
    for (int plane = 0; plane < 3; ++plane)
      shuffles[third][plane] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kInterleaveShuffles[third][plane].data()));
  for (; x + 16 <= width; x += 16) {
    const __m128i planes[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x))};
    for (int third = 0; third < 3; ++third) {
      const __m128i bytes = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(planes[0], shuffles[third][0]),
                                                      _mm_shuffle_epi8(planes[1], shuffles[third][1])),
                                         _mm_shuffle_epi8(planes[2], shuffles[third][2]));
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + x * 3 + third * 16), bytes);
    }
  }
  _mm_sfence();
  return x;
}
#endif

// Red, green and blue lines into blue, green, red pixels, from pixel x to
// `width`. Pairs of pixels but the last are stored as one 8-byte word whose
// two spare bytes the next pair overwrites.
void InterleaveWords(std::uint8_t* __restrict out, const std::uint8_t* __restrict r, const std::uint8_t* __restrict g,
                     const std::uint8_t* __restrict b, std::size_t x, std::size_t width) {
  for (; x + 2 < width; x += 2) {
    const std::uint64_t pair = std::uint64_t(b[x]) | (std::uint64_t(g[x]) << 8) | (std::uint64_t(r[x]) << 16) |
                               (std::uint64_t(b[x + 1]) << 24) | (std::uint64_t(g[x + 1]) << 32) |
                               (std::uint64_t(r[x + 1]) << 40);
    StoreWord(out + x * 3, pair);
  }
  for (; x < width; ++x) {
    out[x * 3] = b[x];
    out[x * 3 + 1] = g[x];
    out[x * 3 + 2] = r[x];
  }
}

void Interleave(std::uint8_t* out, const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                std::size_t width) {
  std::size_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
  // Pixels before the first that starts on a 16-byte boundary (3 × 11 is 1
  // modulo 16), taken one by one.
  const std::size_t head = (11 * ((16 - (reinterpret_cast<std::uintptr_t>(out) & 15)) & 15)) & 15;
  if (image::HasSsse3() && width >= head + 16) {
    InterleaveWords(out, r, g, b, 0, head);
    x = InterleaveSsse3(out, r, g, b, head, width);
  }
#endif
  InterleaveWords(out, r, g, b, x, width);
}

// What decoding a picture needs besides the data.
struct PcxRowTarget {
  const PcxHeader& Header;
  PcxLayout Layout;
  const std::array<TRGB, kPcxEndPaletteEntries>& EndPalette;
  image::TIEBitmap& Bitmap;
};

// Bytes each plane line is decoded into: at least a full row, so a header
// with too few bytes per line leaves the rest black.
std::size_t LineSize(const PcxHeader& h) {
  return std::max<std::size_t>(static_cast<std::size_t>(h.BytesPerLine), static_cast<std::size_t>(MinLineBytes(h)));
}

// Decodes rows [first, last) from the decoder's position, calling
// `keepGoing(row)` before each; stops where it returns false.
template <typename KeepGoing>
void DecodeRowRange(const PcxRowTarget& t, PcxLineDecoder& decoder, int first, int last, KeepGoing keepGoing) {
  const PcxHeader& h = t.Header;
  const std::size_t width = static_cast<std::size_t>(h.Width);
  const auto bytesPerLine = static_cast<std::size_t>(h.BytesPerLine);
  const std::size_t lineSize = LineSize(h);
  const int planes = t.Layout == PcxLayout::Undecoded ? 0 : h.Planes;
  std::vector<std::uint8_t> lines(lineSize * static_cast<std::size_t>(std::max(planes, 1)));
  auto plane = [&](int k) { return std::span<std::uint8_t>(lines).subspan(lineSize * std::size_t(k), lineSize); };

  for (int row = first; row < last; ++row) {
    if (!keepGoing(row)) return;
    if (t.Layout == PcxLayout::Undecoded) continue;
    for (int k = 0; k < planes; ++k) decoder.Next(plane(k), bytesPerLine);

    std::uint8_t* out = t.Bitmap.Scanline(row);
    const std::uint8_t* p0 = plane(0).data();
    switch (t.Layout) {
      case PcxLayout::Mono:
        std::memcpy(out, p0, (width + 7) / 8);
        break;
      case PcxLayout::TwoBit:
        // Four pixels a byte, the first highest, through the header palette's first four entries.
        for (std::size_t x = 0; x < width; ++x) {
          const TRGB c = h.Palette[(p0[x / 4] >> (6 - 2 * (x & 3))) & 3];
          std::memcpy(out + x * 3, &c, 3);
        }
        break;
      case PcxLayout::Nibbles:
        for (std::size_t x = 0; x < width; ++x) {
          const std::uint8_t b = p0[x / 2];
          const TRGB c = h.Palette[(x & 1) ? (b & 0x0F) : (b >> 4)];
          std::memcpy(out + x * 3, &c, 3);
        }
        break;
      case PcxLayout::Indexed:
        for (std::size_t x = 0; x < width; ++x) std::memcpy(out + x * 3, &t.EndPalette[p0[x]], 3);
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

// The helper's part: counts its way over the caller's share of the data,
// then decodes from the next whole row on, unless the caller got there
// first.
void DecodeHelperRows(const PcxRowTarget& t, TSharedData& data, TRowSplit& split, std::atomic<int>& rowsDone,
                      const std::stop_token& stop) {
  const PcxHeader& h = t.Header;
  const auto rowStride = std::uint64_t(h.Planes) * std::uint64_t(h.BytesPerLine);
  try {
    std::uint64_t passed = 0;
    const std::uint64_t position = PassShare(
        data, kAfterWord,
        [&passed](std::span<const std::uint8_t> window, std::size_t from, std::size_t until) {
          return PassWords(window, from, until, UINT64_MAX, passed);
        },
        stop);
    const std::uint64_t row = (passed + rowStride - 1) / rowStride;
    if (row >= std::uint64_t(h.Height) || stop.stop_requested()) return;
    PcxLineDecoder decoder(data, position, true);
    decoder.Skip(row * rowStride - passed);
    const int first = static_cast<int>(row);
    if (!split.HelperTakesFrom(first)) return;
    try {
      DecodeRowRange(t, decoder, first, h.Height, [&](int r) {
        if (r > first) rowsDone.fetch_add(1, std::memory_order_relaxed);
        return !stop.stop_requested();
      });
    } catch (...) {
      split.HelperGivesBack();
    }
  } catch (...) {
    // Nothing taken: the caller decodes every row.
  }
}

// Decodes the picture's data into the rows, a window of it at a time.
void DecodeRows(const PcxRowTarget& t, TSharedData& data, io::TIEProgressRec& progress) {
  const PcxHeader& h = t.Header;
  std::atomic<int> helperRows{0};
  TRowSplit split(h.Height);
  const bool runLength = h.Encoding == 1;
  const std::int64_t pixelBytes = std::int64_t(t.Bitmap.RowBytes()) * h.Height;
  PcxLineDecoder decoder(data, 0, runLength);
  // Declared after everything it uses: leaving this scope, however, stops
  // and joins it first.
  std::jthread helper;
  if (runLength && t.Layout != PcxLayout::Undecoded && h.Planes > 0 && h.BytesPerLine > 0 &&
      WorthTwoThreads(pixelBytes)) {
    helper = StartHelper([&t, &data, &split, &helperRows](const std::stop_token& stop) {
      DecodeHelperRows(t, data, split, helperRows, stop);
    });
  }
  DecodeCallerRows(progress, split, helperRows, h.Height, helper, [&](int first, int last, auto keepGoing) {
    DecodeRowRange(t, decoder, first, last, keepGoing);
  });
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
  if (stream.Read(raw.data(), kPcxHeaderSize) != kPcxHeaderSize) {
    progress.Fail(image::TIEFailureKind::Truncated, "file ends inside the 128-byte header");
    return;
  }
  const PcxHeader h = ParseHeader(raw);
  if (h.Manufacturer != kPcxManufacturer) {
    progress.Fail(image::TIEFailureKind::InvalidData, "not a PCX header");
    return;
  }
  if (h.BitsPerPixel > 8 || h.Encoding > 1) {
    progress.Fail(image::TIEFailureKind::Unsupported, "unknown depth or encoding");
    return;
  }
  // A picture whose last column or row lies before its first has no pixels
  // to allocate; it is as unusable as a bad header.
  if (h.Width < 1 || h.Height < 1) {
    progress.Fail(image::TIEFailureKind::InvalidData, "window ends before it starts");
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
    const std::int64_t bufferBytes = image::BytesOf(h.Height, image::RowBytesFor(h.Width, image::PixelKindBits(kind)));
    if (!params.Limits.Allows(h.Width, h.Height, bufferBytes)) {
      stream.SetPosition(dataStart + dataBytes);
      progress.Fail(image::TIELimitBreach::Picture);
      return;
    }
    if (!FileBacksPicture(h, dataBytes, bufferBytes)) {
      stream.SetPosition(dataStart + dataBytes);
      progress.Fail(image::TIELimitBreach::FileTooSmall);
      return;
    }
    if (!bitmap.Allocate(h.Width, h.Height, kind)) {
      stream.SetPosition(dataStart + dataBytes);
      progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the picture");
      return;
    }
    // Layouts without a decoder show black rather than stale memory.
    if (layout == PcxLayout::Undecoded) bitmap.Fill(0);
    // The data is read a window at a time, but never more than the picture
    // can use: a decoded byte costs at most two bytes of data.
    const std::int64_t decoded = std::int64_t(h.BytesPerLine) * h.Planes * h.Height;
    const std::int64_t wanted =
        layout == PcxLayout::Undecoded ? 0 : std::min(dataBytes, h.Encoding == 1 ? 2 * decoded : decoded);
    TSharedData data(stream, dataStart, wanted);
    DecodeRows(PcxRowTarget{h, layout, endPalette, bitmap}, data, progress);
    // Leave the stream past the picture, as a whole read of its data would.
    stream.SetPosition(dataStart + dataBytes);
  } catch (...) {
    progress.Abort();
  }
}

}  // namespace tintavo::formats
