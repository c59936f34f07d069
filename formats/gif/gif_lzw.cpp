#include "formats/gif/gif_lzw.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "image/settings.h"

namespace tintavo::formats {
namespace {

constexpr int kMaxCodeBits = 12;
constexpr int kTableSize = 1 << kMaxCodeBits;
constexpr int kMinCodeSizeLow = 2;
constexpr int kMinCodeSizeHigh = 9;
// Zero bytes after the collected data: a code whose bits run past the data
// reads them as 0 instead of reading outside the array.
constexpr std::size_t kDataPadding = 8;
// The collected data is reserved at the size of the rest of the stream, up to
// this much; beyond it the array grows with what is read.
constexpr std::int64_t kMaxReserve = std::int64_t(1) << 28;

// Reads the data sub-blocks (length byte, that many bytes; length 0 ends) into
// one array. A stream that ends inside them ends the data.
std::vector<std::uint8_t> CollectSubBlocks(io::TIEStream& stream) {
  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(stream.Remaining(), 0, kMaxReserve)) +
               kDataPadding);
  for (;;) {
    std::uint8_t length = 0;
    if (stream.Read(&length, 1) != 1 || length == 0) break;
    const std::size_t old = data.size();
    data.resize(old + length);
    const std::int64_t got = stream.Read(data.data() + old, length);
    data.resize(old + static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
    if (got < length) break;
  }
  return data;
}

// Where decoded indices go: rows in file order, or the four interlace passes
// (rows 0, 8, 16 …; 4, 12 …; 2, 6 …; 1, 3 …). Bytes past the last row of the
// last pass are dropped.
class IndexWriter {
 public:
  IndexWriter(std::uint8_t* buffer, int width, int height, bool interlaced)
      : buffer_(buffer), width_(width), height_(height), interlaced_(interlaced),
        total_(std::int64_t(std::max(width, 0)) * std::max(height, 0)) {
    done_ = buffer == nullptr || width <= 0 || height <= 0;
  }

  bool Linear() const { return !interlaced_; }

  // Non-interlaced: the string of `length` bytes whose last byte is reached
  // by following `prefix` from `code`, written straight into place.
  void PutChain(int code, int length, const std::uint16_t* prefix, const std::uint8_t* suffix) {
    if (done_) return;
    const std::int64_t room = total_ - position_;
    if (room <= 0) {
      done_ = true;
      return;
    }
    int keep = length;
    if (room < length) {
      keep = static_cast<int>(room);
      for (int i = keep; i < length; ++i) code = prefix[code];
    }
    std::uint8_t* out = buffer_ + position_ + keep - 1;
    for (int i = 0; i < keep; ++i) {
      *out-- = suffix[code];
      code = prefix[code];
    }
    position_ += length;
  }

  // Interlaced: the bytes in order, row segment by row segment.
  void PutBytes(const std::uint8_t* bytes, int count) {
    while (count > 0 && !done_) {
      const int n = std::min(count, width_ - column_);
      std::memcpy(buffer_ + std::int64_t(row_) * width_ + column_, bytes, static_cast<std::size_t>(n));
      bytes += n;
      count -= n;
      column_ += n;
      if (column_ >= width_) {
        column_ = 0;
        NextInterlacedRow();
      }
    }
  }

 private:
  void NextInterlacedRow() {
    row_ += step_;
    while (row_ >= height_) {
      // After the fourth pass the picture is complete; without this stop the
      // row search would start over at row 0 (and never end for a height of 0).
      if (pass_ >= 3) {
        done_ = true;
        return;
      }
      if (pass_ != 0) step_ /= 2;
      ++pass_;
      row_ = step_ / 2;
    }
  }

  std::uint8_t* buffer_;
  int width_;
  int height_;
  bool interlaced_;
  std::int64_t total_;
  std::int64_t position_ = 0;
  int row_ = 0;
  int column_ = 0;
  int pass_ = 0;
  int step_ = 8;
  bool done_ = false;
};

// The decoder's fixed state: string table and output stack, so that decoding
// allocates nothing per code.
struct LzwTables {
  std::array<std::uint16_t, kTableSize> Prefix;
  std::array<std::uint8_t, kTableSize> Suffix;
  std::array<std::uint8_t, kTableSize> First;
  std::array<std::uint16_t, kTableSize> Length;
  std::array<std::uint8_t, kTableSize + 1> Stack;
};

}  // namespace

void GIFLZWDecode(io::TIEStream& stream, int height, int width, std::uint8_t* buffer, bool interlaced) {
  const std::int64_t start = stream.Position();
  std::uint8_t minCodeSize = 0;
  if (stream.Read(&minCodeSize, 1) != 1 || minCodeSize < kMinCodeSizeLow || minCodeSize > kMinCodeSizeHigh) {
    stream.SetPosition(start);
    return;
  }
  std::vector<std::uint8_t> data = CollectSubBlocks(stream);
  const std::size_t total = data.size();
  if (total == 0) return;
  data.resize(total + kDataPadding, 0);

  const int clearCode = 1 << minCodeSize;
  const int endCode = clearCode + 1;
  auto tables = std::make_unique<LzwTables>();
  auto& prefix = tables->Prefix;
  auto& suffix = tables->Suffix;
  auto& first = tables->First;
  auto& length = tables->Length;
  for (int c = 0; c < clearCode; ++c) {
    prefix[c] = 0;
    suffix[c] = static_cast<std::uint8_t>(c);
    first[c] = static_cast<std::uint8_t>(c);
    length[c] = 1;
  }

  // Bit reader, least significant bit first.
  const std::uint8_t* bytes = data.data();
  std::size_t next = 0;  // bytes taken so far
  std::uint64_t bits = 0;
  int bitCount = 0;
  std::uint64_t usedBits = 0;
  const std::uint64_t totalBits = std::uint64_t(total) * 8;
  int codeSize = minCodeSize + 1;
  auto readCode = [&]() -> int {
    usedBits += static_cast<std::uint64_t>(codeSize);
    while (bitCount < codeSize) {
      bits |= std::uint64_t(bytes[next]) << bitCount;
      ++next;
      bitCount += 8;
    }
    const int code = static_cast<int>(bits & ((1u << codeSize) - 1));
    bits >>= codeSize;
    bitCount -= codeSize;
    return code;
  };
  // Decoding goes on while a whole code is left: the last data byte often
  // holds the final codes of the image next to the end code.
  auto codeLeft = [&] { return usedBits + static_cast<std::uint64_t>(codeSize) <= totalBits; };
  // Rejected data: put the stream back so the caller sees the failure; data
  // that was used up anyway counts as a (short) success.
  auto rejectIfDataLeft = [&] {
    if (next < total) stream.SetPosition(start);
  };

  int limit = 0;
  int nextFree = 0;
  auto resetTable = [&] {
    codeSize = minCodeSize + 1;
    limit = 1 << codeSize;
    nextFree = endCode + 1;
  };
  // No early change: the code size grows once the entry 2^s − 1 exists. A
  // full table stays in use, unchanged, until a clear code: encoders may
  // defer the clear.
  auto addEntry = [&](int previous, std::uint8_t byte) {
    if (nextFree >= kTableSize) return;
    prefix[nextFree] = static_cast<std::uint16_t>(previous);
    suffix[nextFree] = byte;
    first[nextFree] = first[previous];
    length[nextFree] = static_cast<std::uint16_t>(length[previous] + 1);
    ++nextFree;
    if (nextFree == limit && codeSize < kMaxCodeBits) {
      limit <<= 1;
      ++codeSize;
    }
  };

  IndexWriter writer(buffer, width, height, interlaced);
  auto emit = [&](int code) {
    const int n = length[code];
    if (writer.Linear()) {
      writer.PutChain(code, n, prefix.data(), suffix.data());
      return;
    }
    std::uint8_t* out = tables->Stack.data() + n;
    for (int i = 0; i < n; ++i) {
      *--out = suffix[code];
      code = prefix[code];
    }
    writer.PutBytes(out, n);
  };

  resetTable();
  int previous = 0;
  // Until a first code has been taken after a clear code (or at the start,
  // which decodes as if a clear code came first) no table entry is added.
  bool freshTable = true;
  if (!codeLeft()) return;
  int code = readCode();
  while (code != endCode) {
    if (code == clearCode || freshTable) {
      if (code == clearCode) {
        resetTable();
        do {
          if (!codeLeft()) return;
          code = readCode();
        } while (code == clearCode);
        if (code == endCode) {
          rejectIfDataLeft();
          return;
        }
      }
      freshTable = false;
      if (code >= nextFree) code = 0;
      emit(code);
      previous = code;
    } else if (code < nextFree) {
      addEntry(previous, first[code]);
      emit(code);
      previous = code;
    } else if (code == nextFree) {
      // KwKwK: the previous string followed by its own first byte.
      addEntry(previous, first[previous]);
      emit(code);
      previous = code;
    } else {
      stream.SetPosition(start);
      return;
    }
    if (!codeLeft()) return;
    code = readCode();
  }
}

void InstallGifLzwHooks() { image::GlobalSettings().GifLzwDecoder = &GIFLZWDecode; }

}  // namespace tintavo::formats
