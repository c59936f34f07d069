#include "formats/tiff/tiff_lzw.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tintavo::formats {
namespace {

constexpr int kClearCode = 256;
constexpr int kEndCode = 257;
constexpr int kFirstFreeCode = 258;
constexpr int kMinCodeWidth = 9;
constexpr int kMaxCodeWidth = 12;
// 12-bit codes address 4096 entries; one more entry is a dictionary overflow.
constexpr int kMaxEntries = 1 << kMaxCodeWidth;
// The longest string a dictionary of kMaxEntries entries can hold: every
// entry is one byte longer than its prefix and the first 258 are single bytes.
constexpr std::size_t kMaxStringLength = kMaxEntries - kFirstFreeCode + 1;

constexpr std::array<std::uint8_t, 256> MakeBitReversal() {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b) {
      if (i & (1 << b)) r |= 0x80 >> b;
    }
    table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(r);
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kBitReversal = MakeBitReversal();

}  // namespace

struct TTiffLzwState::Impl {
  std::span<const std::uint8_t> chunk;
  std::size_t rowLength = 0;
  bool reversed = false;

  // Code reading: bytes are taken one at a time into a small accumulator so
  // that nothing past the chunk is ever touched.
  std::size_t nextByte = 0;
  std::uint32_t bitBuffer = 0;
  int bitCount = 0;

  // Decoded bytes: one row plus the tail of the string that completed it.
  std::vector<std::uint8_t> output;
  std::size_t outputCount = 0;
  bool rowDelivered = false;

  int previousCode = -1;
  int nextCode = kFirstFreeCode;
  int codeWidth = kMinCodeWidth;
  // Entry k is the string of entry `Prefix` followed by `Suffix`; its first
  // byte and length are kept so that strings are written back to front in one
  // pass without walking the chain twice.
  struct Entry {
    std::uint16_t Prefix = 0;
    std::uint16_t Length = 0;
    std::uint8_t Suffix = 0;
    std::uint8_t First = 0;
  };
  std::array<Entry, kMaxEntries> entries{};

  bool endSeen = false;
  TStatus status = TStatus::Ok;

  void Reset() {
    nextCode = kFirstFreeCode;
    codeWidth = kMinCodeWidth;
    previousCode = -1;
  }

  // Early writers packed codes least significant bit first and widened
  // them one entry later; their strips begin with a Clear code, which then
  // reads as a zero byte followed by an odd one.
  bool compat = false;

  bool ReadCompatCode(int& code) {
    while (bitCount < codeWidth) {
      if (nextByte >= chunk.size()) return false;
      std::uint8_t b = chunk[nextByte++];
      if (reversed) b = kBitReversal[b];
      bitBuffer |= std::uint32_t{b} << bitCount;
      bitCount += 8;
    }
    code = static_cast<int>(bitBuffer & ((1u << codeWidth) - 1));
    bitBuffer >>= codeWidth;
    bitCount -= codeWidth;
    return true;
  }

  bool ReadCode(int& code) {
    if (compat) return ReadCompatCode(code);
    if (bitCount < codeWidth && chunk.size() - nextByte >= 2) {
      // Two bytes always complete a code of at most 12 bits.
      std::uint8_t b0 = chunk[nextByte];
      std::uint8_t b1 = chunk[nextByte + 1];
      if (reversed) {
        b0 = kBitReversal[b0];
        b1 = kBitReversal[b1];
      }
      if (bitCount + 8 >= codeWidth) {
        bitBuffer = (bitBuffer << 8) | b0;
        bitCount += 8;
        nextByte += 1;
      } else {
        bitBuffer = (bitBuffer << 16) | (std::uint32_t{b0} << 8) | b1;
        bitCount += 16;
        nextByte += 2;
      }
    }
    while (bitCount < codeWidth) {
      if (nextByte >= chunk.size()) return false;
      std::uint8_t b = chunk[nextByte++];
      if (reversed) b = kBitReversal[b];
      bitBuffer = (bitBuffer << 8) | b;
      bitCount += 8;
    }
    bitCount -= codeWidth;
    code = static_cast<int>((bitBuffer >> bitCount) & ((1u << codeWidth) - 1));
    return true;
  }

  // Appends the string of `code` (a literal or a dictionary entry).
  void Emit(int code) {
    if (code < kClearCode) {
      output[outputCount++] = static_cast<std::uint8_t>(code);
      return;
    }
    const std::size_t n = entries[static_cast<std::size_t>(code)].Length;
    std::uint8_t* end = output.data() + outputCount + n;
    std::size_t c = static_cast<std::size_t>(code);
    for (std::size_t i = 0; i < n; ++i) {
      const Entry& e = entries[c];
      *--end = e.Suffix;
      c = e.Prefix;
    }
    outputCount += n;
  }

  std::uint8_t FirstByte(int code) const {
    return entries[static_cast<std::size_t>(code)].First;
  }
  std::size_t Length(int code) const { return entries[static_cast<std::size_t>(code)].Length; }

  // Adds previous string + `last`; false on a dictionary overflow.
  bool AddEntry(std::uint8_t last) {
    if (nextCode >= kMaxEntries) return false;
    const Entry& previous = entries[static_cast<std::size_t>(previousCode)];
    entries[static_cast<std::size_t>(nextCode)] = {static_cast<std::uint16_t>(previousCode),
                                                   static_cast<std::uint16_t>(previous.Length + 1), last,
                                                   previous.First};
    ++nextCode;
    // TIFF writers widen the code one entry early; the old LSB-first ones
    // when the codes no longer fit.
    const int early = compat ? 0 : 1;
    if (nextCode == 512 - early) {
      codeWidth = 10;
    } else if (nextCode == 1024 - early) {
      codeWidth = 11;
    } else if (nextCode == 2048 - early) {
      codeWidth = 12;
    }
    return true;
  }

  std::span<const std::uint8_t> Fail(TStatus why) {
    status = why;
    return {};
  }

  std::span<const std::uint8_t> NextRow() {
    if (status != TStatus::Ok) return {};
    if (rowDelivered) {
      // Bytes of the last string beyond the previous row start this one.
      const std::size_t left = outputCount - rowLength;
      std::memmove(output.data(), output.data() + rowLength, left);
      outputCount = left;
    }
    rowDelivered = true;
    if (endSeen && outputCount < rowLength) return Fail(TStatus::Truncated);

    bool shortRow = false;
    while (outputCount < rowLength) {
      int code = 0;
      if (!ReadCode(code)) return Fail(TStatus::Truncated);
      if (code == kClearCode) {
        Reset();
        do {
          if (!ReadCode(code)) return Fail(TStatus::Truncated);
        } while (code == kClearCode);
        if (code == kEndCode) {
          endSeen = true;
          if (outputCount == 0) return Fail(TStatus::Truncated);
          shortRow = true;
          break;
        }
        if (code >= nextCode) return Fail(TStatus::InvalidData);
        Emit(code);
        previousCode = code;
        continue;
      }
      if (code == kEndCode) {
        // A row that gets no byte at all is missing, not short.
        endSeen = true;
        if (outputCount == 0) return Fail(TStatus::Truncated);
        shortRow = true;
        break;
      }
      if (code < nextCode && (code < kClearCode || code >= kFirstFreeCode)) {
        const std::uint8_t head = FirstByte(code);
        Emit(code);
        if (previousCode >= 0 && !AddEntry(head)) return Fail(TStatus::InvalidData);
        previousCode = code;
      } else if (code == nextCode && previousCode >= 0) {
        // The string being defined by this very code: previous + its own first byte.
        const std::uint8_t head = FirstByte(previousCode);
        if (!AddEntry(head)) return Fail(TStatus::InvalidData);
        Emit(code);
        previousCode = code;
      } else {
        // A code the dictionary cannot know yet: the row stays short.
        shortRow = true;
        break;
      }
    }
    if (shortRow && outputCount < rowLength) {
      std::fill(output.begin() + static_cast<std::ptrdiff_t>(outputCount),
                output.begin() + static_cast<std::ptrdiff_t>(rowLength), std::uint8_t{0});
      outputCount = rowLength;
    }
    return {output.data(), rowLength};
  }
};

TTiffLzwState::TTiffLzwState(std::span<const std::uint8_t> chunk, std::size_t rowLength, int fillOrder)
    : impl_(std::make_unique<Impl>()) {
  impl_->chunk = chunk;
  impl_->rowLength = rowLength;
  impl_->reversed = fillOrder == 2;
  if (rowLength == 0) {
    impl_->status = TStatus::InvalidData;
    return;
  }
  impl_->output.resize(rowLength + kMaxStringLength);
  if (chunk.size() >= 2) {
    const auto at = [&](std::size_t i) { return impl_->reversed ? kBitReversal[chunk[i]] : chunk[i]; };
    impl_->compat = at(0) == 0 && (at(1) & 1) != 0;
  }
  for (int k = 0; k < kClearCode; ++k) {
    const auto b = static_cast<std::uint8_t>(k);
    impl_->entries[static_cast<std::size_t>(k)] = {0, 1, b, b};
  }
}

TTiffLzwState::~TTiffLzwState() = default;

std::span<const std::uint8_t> TTiffLzwState::NextRow() { return impl_->NextRow(); }

image::TTiffLzwRows::TStatus TTiffLzwState::Status() const { return impl_->status; }

std::unique_ptr<image::TTiffLzwRows> TiffLzwDecode(std::span<const std::uint8_t> chunk, std::size_t rowLength,
                                                   int fillOrder) {
  return std::make_unique<TTiffLzwState>(chunk, rowLength, fillOrder);
}

void InstallTiffLzwHooks() { image::GlobalSettings().TiffLzwDecoder = &TiffLzwDecode; }

}  // namespace tintavo::formats
