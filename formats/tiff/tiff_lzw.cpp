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

struct TiffLzwState::Impl {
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
  // Entry k is the string of entry prefix[k] followed by suffix[k]; its first
  // byte and length are kept so that strings are written back to front in one
  // pass without walking the chain twice.
  std::array<std::uint16_t, kMaxEntries> prefix{};
  std::array<std::uint8_t, kMaxEntries> suffix{};
  std::array<std::uint8_t, kMaxEntries> first{};
  std::array<std::uint16_t, kMaxEntries> length{};

  bool endSeen = false;
  TStatus status = TStatus::Ok;

  void Reset() {
    nextCode = kFirstFreeCode;
    codeWidth = kMinCodeWidth;
    previousCode = -1;
  }

  bool ReadCode(int& code) {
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
    const std::size_t n = length[static_cast<std::size_t>(code)];
    std::uint8_t* end = output.data() + outputCount + n;
    int c = code;
    for (std::size_t i = 0; i < n; ++i) {
      *--end = suffix[static_cast<std::size_t>(c)];
      c = prefix[static_cast<std::size_t>(c)];
    }
    outputCount += n;
  }

  std::uint8_t FirstByte(int code) const {
    return code < kClearCode ? static_cast<std::uint8_t>(code) : first[static_cast<std::size_t>(code)];
  }
  std::size_t Length(int code) const { return code < kClearCode ? 1 : length[static_cast<std::size_t>(code)]; }

  // Adds previous string + `last`; false on a dictionary overflow.
  bool AddEntry(std::uint8_t last) {
    if (nextCode >= kMaxEntries) return false;
    const auto k = static_cast<std::size_t>(nextCode);
    prefix[k] = static_cast<std::uint16_t>(previousCode);
    suffix[k] = last;
    first[k] = FirstByte(previousCode);
    length[k] = static_cast<std::uint16_t>(Length(previousCode) + 1);
    ++nextCode;
    // TIFF writers widen the code one entry early.
    if (nextCode == 511) {
      codeWidth = 10;
    } else if (nextCode == 1023) {
      codeWidth = 11;
    } else if (nextCode == 2047) {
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

TiffLzwState::TiffLzwState(std::span<const std::uint8_t> chunk, std::size_t rowLength, int fillOrder)
    : impl_(std::make_unique<Impl>()) {
  impl_->chunk = chunk;
  impl_->rowLength = rowLength;
  impl_->reversed = fillOrder == 2;
  if (rowLength == 0) {
    impl_->status = TStatus::InvalidData;
    return;
  }
  impl_->output.resize(rowLength + kMaxStringLength);
  for (int k = 0; k < kClearCode; ++k) {
    const auto i = static_cast<std::size_t>(k);
    impl_->suffix[i] = static_cast<std::uint8_t>(k);
    impl_->first[i] = static_cast<std::uint8_t>(k);
    impl_->length[i] = 1;
  }
}

TiffLzwState::~TiffLzwState() = default;

std::span<const std::uint8_t> TiffLzwState::NextRow() { return impl_->NextRow(); }

image::TTiffLzwRows::TStatus TiffLzwState::Status() const { return impl_->status; }

std::unique_ptr<image::TTiffLzwRows> TiffLzwDecode(std::span<const std::uint8_t> chunk, std::size_t rowLength,
                                                   int fillOrder) {
  return std::make_unique<TiffLzwState>(chunk, rowLength, fillOrder);
}

void InstallTiffLzwHooks() { image::GlobalSettings().TiffLzwDecoder = &TiffLzwDecode; }

}  // namespace tintavo::formats
