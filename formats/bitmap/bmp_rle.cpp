// The bitmap reader's run-length paths: 4- and 8-bit codes and OS/2's
// 24-bit ones, read through a window on the coded data.
#include "formats/bitmap/bmp_detail.h"

#include <algorithm>
#include <cstring>

#include "formats/shared/stream_cursor.h"

namespace tintavo::formats::bmp_detail {

using image::TRGB;

namespace {

// Run-length data is read from the stream in windows of this size: at most
// the data's size, never more than a window and one code in memory.
constexpr std::size_t kRunLengthWindow = std::size_t(1) << 18;

}  // namespace

// Run-length codes shared by the 4-, 8- and 24-bit kinds: runs are fills and
// literal stretches copies, cut at the right edge once per code (writers
// code the row padding as pixels too, and it must not land on the last
// column). `run(row, x, count, value)` and `copy(row, x, count, bytes)`
// write `count` pixels at column x; a literal stretch of n pixels takes
// `bitsPerPixel` × n bits, rounded up to whole bytes.
template <class Run, class Copy>
void BmpDecoder::RunLengthCodes(std::int64_t dataSize, std::size_t valueBytes, int bitsPerPixel, Run run,
                                Copy copy) {
  TStreamCursor src(stream_, kRunLengthWindow, dataSize);
  std::int64_t k = height_ - 1;  // file row counter
  std::int64_t x = 0;
  std::uint8_t* row = bitmap_.Scanline(RowOf(0));
  auto moveTo = [&](std::int64_t counter) { row = bitmap_.Scanline(RowOf(static_cast<int>(height_ - 1 - counter))); };
  auto room = [&](std::int64_t n) { return x >= width_ ? std::int64_t(0) : std::min<std::int64_t>(n, width_ - x); };

  for (;;) {
    if (src.Want(2) < 2) return;
    const std::uint8_t n = src.Data()[0];
    if (n > 0) {
      if (src.Want(1 + valueBytes) < 1 + valueBytes) return;
      run(row, x, room(n), src.Data() + 1);
      x += n;
      src.Skip(1 + valueBytes);
      continue;
    }
    const std::uint8_t v = src.Data()[1];
    src.Skip(2);
    switch (v) {
      case 0:  // end of line
        if (--k < 0) return;
        x = 0;
        moveTo(k);
        progress_.Report(static_cast<int>(double(height_ - 1 - k) * progress_.StepPercent));
        if (progress_.IsAborting()) return;
        break;
      case 1:  // end of bitmap
        return;
      case 2:  // delta: dx columns right, dy rows further in file order
        if (src.Want(2) < 2) return;
        x += src.Data()[0];
        k -= src.Data()[1];
        src.Skip(2);
        // A delta past the last row ends the picture; nothing lies beyond it.
        if (k < 0) return;
        moveTo(k);
        break;
      default: {  // literal run of v pixels, padded to an even byte count
        const std::size_t bytes = (std::size_t(v) * bitsPerPixel + 7) / 8;
        const std::size_t had = std::min(src.Want(bytes + (bytes & 1)), bytes);
        // Data that ends inside the stretch still gives its whole pixels.
        const std::int64_t pixels = had == bytes ? v : std::int64_t(had * 8 / bitsPerPixel);
        copy(row, x, room(pixels), src.Data());
        x += pixels;
        if (had < bytes) return;
        src.Skip(bytes + (bytes & 1));
        break;
      }
    }
  }
}

void BmpDecoder::RunLength(std::int64_t dataSize, bool fourBit, bool native) {
  if (fourBit) {
    // Two indices a byte, high nibble first; runs alternate the pair.
    auto put = [&](std::uint8_t* row, std::int64_t col, std::uint8_t index) {
      if (native)
        row[col] = index;
      else
        PutColour(row, static_cast<int>(col), lut_[index]);
    };
    RunLengthCodes(
        dataSize, 1, 4,
        [&](std::uint8_t* row, std::int64_t x, std::int64_t count, const std::uint8_t* value) {
          for (std::int64_t j = 0; j < count; ++j) put(row, x + j, (j & 1) ? (*value & 0x0F) : (*value >> 4));
        },
        [&](std::uint8_t* row, std::int64_t x, std::int64_t count, const std::uint8_t* bytes) {
          for (std::int64_t j = 0; j < count; ++j) {
            const std::uint8_t b = bytes[j / 2];
            put(row, x + j, (j & 1) ? (b & 0x0F) : (b >> 4));
          }
        });
    return;
  }
  RunLengthCodes(
      dataSize, 1, 8,
      [&](std::uint8_t* row, std::int64_t x, std::int64_t count, const std::uint8_t* value) {
        if (native) {
          std::memset(row + x, *value, static_cast<std::size_t>(count));
          return;
        }
        const TRGB c = lut_[*value];
        std::uint8_t* out = row + 3 * x;
        for (std::int64_t j = 0; j < count; ++j, out += 3) {
          out[0] = c.b;
          out[1] = c.g;
          out[2] = c.r;
        }
      },
      [&](std::uint8_t* row, std::int64_t x, std::int64_t count, const std::uint8_t* bytes) {
        if (native) {
          std::memcpy(row + x, bytes, static_cast<std::size_t>(count));
          return;
        }
        std::uint8_t* out = row + 3 * x;
        for (std::int64_t j = 0; j < count; ++j, out += 3) {
          const TRGB c = lut_[bytes[j]];
          out[0] = c.b;
          out[1] = c.g;
          out[2] = c.r;
        }
      });
}

// OS/2's 24-bit run-length data: the codes of the 8-bit kind, with blue,
// green, red in place of each index.
void BmpDecoder::RunLength24(std::int64_t dataSize) {
  RunLengthCodes(
      dataSize, 3, 24,
      [&](std::uint8_t* row, std::int64_t x, std::int64_t count, const std::uint8_t* bgr) {
        for (std::int64_t j = 0; j < count; ++j) std::memcpy(row + 3 * (x + j), bgr, 3);
      },
      [&](std::uint8_t* row, std::int64_t x, std::int64_t count, const std::uint8_t* bytes) {
        std::memcpy(row + 3 * x, bytes, static_cast<std::size_t>(count) * 3);
      });
}

}  // namespace tintavo::formats::bmp_detail
