/*
 * Turns the coded bytes of one strip or tile, held in ChunkState, into rows. DecompressRow is
 * called once per row index. On its first call it reverses bits for FillOrder 2 where needed. It
 * then either slices uncompressed data, runs the fax, LZW, PackBits or SGI log row decoders that
 * advance the chunk's read position, or decodes the whole chunk at once for Deflate, LZMA, Zstd
 * and WebP and returns slices of the result. `out` points into the chunk's Data, Row or Inflated
 * buffer, so the chunk must outlive its use. UndoPredictor then undoes horizontal differencing on
 * a decoded row.
 */
#include "formats/tiff/tiff_chunk.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "formats/shared/packbits.h"
#include "formats/tiff/tiff_codes.h"
#include "formats/tiff/tiff_sgilog.h"
#include "formats/tiff/tiff_whole.h"

namespace tintavo::formats::tiff_detail {
namespace {

using image::TIEFailureKind;
using io::TIEProgressRec;

// Swaps nibbles, then bit pairs, then single bits. For example, 0x01 becomes 0x10, then 0x40, then
// 0x80.
constexpr std::uint8_t ReverseBits(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Built by the compiler: a table filled at start-up costs every program run,
// TIFF or not.
struct BitReversal {
  std::uint8_t Table[256] = {};
  constexpr BitReversal() {
    for (int i = 0; i < 256; ++i) Table[i] = ReverseBits(static_cast<std::uint8_t>(i));
  }
};
constexpr BitReversal kBitReversal;

// The whole chunk through zlib, the output never larger than the rows the
// chunk covers. Fails the load on corrupt data, keeping what came out first.
void InflateChunk(ChunkState& chunk, std::size_t expected, const TIEProgressRec& progress) {
  chunk.Inflate = true;
  chunk.Inflated.clear();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    progress.Fail(TIEFailureKind::OverLimit, "zlib could not start");
    return;
  }
  z.next_in = chunk.Data.data();
  // Input beyond what uInt can count is not fed to zlib.
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(chunk.Data.size(), std::numeric_limits<uInt>::max()));
  // Grown as output arrives, so a tiny chunk claiming many rows costs little.
  std::size_t step = std::max<std::size_t>((chunk.Data.size() + 255) / 256 * 256, 4096);
  int ret = Z_OK;
  while (chunk.Inflated.size() < expected) {
    const std::size_t have = chunk.Inflated.size();
    const std::size_t grow = std::min(step, expected - have);
    chunk.Inflated.resize(have + grow);
    z.next_out = chunk.Inflated.data() + have;
    z.avail_out = static_cast<uInt>(grow);
    ret = inflate(&z, Z_NO_FLUSH);
    // Shrunk to the bytes actually produced, so Inflated never holds unwritten tail space.
    chunk.Inflated.resize(have + (grow - z.avail_out));
    if (ret == Z_STREAM_END) break;
    // Input that ran out without the stream ending stops quietly. Rows past the produced bytes are
    // later reported by DecompressRow as Truncated.
    if (ret == Z_BUF_ERROR && z.avail_in == 0) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) break;
    step = std::min<std::size_t>(step * 2, std::size_t{1} << 26);
  }
  // Z_BUF_ERROR is not among these, so short data does not fail the load.
  if (ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_NEED_DICT || ret == Z_STREAM_ERROR) {
    progress.Fail(ret == Z_MEM_ERROR ? TIEFailureKind::OverLimit : TIEFailureKind::InvalidData,
                  std::string("Deflate data: ") + (z.msg != nullptr ? z.msg : "corrupt"));
  }
  inflateEnd(&z);
}

}  // namespace

bool KnownCompression(int c) {
  switch (c) {
    case kCompressionNone:
    case kCompressionRunLength:
    case kCompressionGroup3:
    case kCompressionGroup4:
    case kCompressionLzw:
    case kCompressionJpeg:
    case kCompressionDeflate:
    case kCompressionPackBits:
    case kCompressionDeflateOld:
    case kCompressionLzma:
    case kCompressionZstd:
    case kCompressionWebp:
    case kCompressionSgiLog:
      return true;
    default:
      return false;
  }
}

RowResult DecompressRow(const TTIFFVars& v, ChunkState& chunk, std::int64_t r, std::size_t rowLength,
                        int width, int rows, std::uint8_t*& out, const TIEProgressRec& progress) {
  // Grown once to the row length and zero-filled. Later rows reuse the same buffer.
  if (chunk.Row.size() < rowLength) chunk.Row.assign(rowLength, 0);
  // The flag makes bit reversal happen once per chunk, not once per row.
  if (!chunk.Prepared) {
    chunk.Prepared = true;
    // FillOrder 2 reverses the bits of every coded byte. The fax and LZW
    // decoders read such bits themselves and uncompressed rows are reversed
    // as they are used; every other coding is undone on the bytes first.
    if (v.FillOrder == 2 && v.Compression != kCompressionNone && v.Compression != kCompressionLzw &&
        (v.Compression < kCompressionRunLength || v.Compression > kCompressionGroup4))
      for (std::uint8_t& b : chunk.Data) b = kBitReversal.Table[b];
  }
  switch (v.Compression) {
    case kCompressionNone: {
      // A partial last row is NoData, not a short slice.
      if (chunk.SourcePos >= chunk.Data.size() || chunk.Data.size() - chunk.SourcePos < rowLength)
        return RowResult::NoData;
      out = chunk.Data.data() + chunk.SourcePos;
      chunk.SourcePos += rowLength;
      if (v.FillOrder == 2 && v.BitsPerSample <= 8)
        for (std::size_t i = 0; i < rowLength; ++i) out[i] = kBitReversal.Table[out[i]];
      return RowResult::Ok;
    }
    case kCompressionRunLength:
    case kCompressionGroup3:
    case kCompressionGroup4: {
      out = chunk.Row.data();
      // The fax decoders carry their position across rows through SourcePos, BitPos and the
      // reference line.
      return FaxRow(v, chunk.Data, chunk.SourcePos, chunk.BitPos, chunk.Reference, std::span(out, rowLength), width)
                 ? RowResult::Ok
                 : RowResult::NoData;
    }
    case kCompressionLzw: {
      // The decoder is started only once. After a failed start, every later row fails again with
      // MissingCodec.
      if (!chunk.LzwStarted) {
        chunk.LzwStarted = true;
        chunk.Lzw = StartLzw(v, chunk.Data, rowLength);
      }
      if (!chunk.Lzw) {
        progress.Fail(TIEFailureKind::MissingCodec, "no LZW decoder");
        return RowResult::Failed;
      }
      image::TIEFailureKind why = TIEFailureKind::InvalidData;
      if (!chunk.Lzw->NextRow(std::span<std::uint8_t>(chunk.Row.data(), rowLength), why)) {
        // Truncation is returned without failing the progress record, so the caller decides what
        // it means.
        if (why == TIEFailureKind::Truncated) return RowResult::Truncated;
        progress.Fail(why, "LZW data breaks at row " + std::to_string(r + 1) + " of a chunk");
        return RowResult::Failed;
      }
      out = chunk.Row.data();
      return RowResult::Ok;
    }
    case kCompressionDeflate:
    case kCompressionDeflateOld:
    case kCompressionLzma:
    case kCompressionZstd:
    case kCompressionWebp: {
      if (!chunk.Inflate) {
        // The whole chunk is decoded up front. For example, 3000-byte rows over 16 rows expect
        // 48,000 bytes.
        const std::size_t expected = rowLength * static_cast<std::size_t>(rows);
        chunk.Inflate = true;
        if (v.Compression == kCompressionLzma)
          DecodeLzmaChunk(chunk.Data, expected, chunk.Inflated, progress);
        else if (v.Compression == kCompressionZstd)
          DecodeZstdChunk(chunk.Data, expected, chunk.Inflated, progress);
        else if (v.Compression == kCompressionWebp)
          DecodeWebpChunk(chunk.Data, width, rows, v.SamplesPerPixel, chunk.Inflated, progress);
        else
          InflateChunk(chunk, expected, progress);
        if (progress.IsAborting()) return RowResult::Failed;
      }
      const std::size_t at = static_cast<std::size_t>(r) * rowLength;
      // A row lying beyond the decoded bytes is Truncated, not an error.
      if (at > chunk.Inflated.size() || chunk.Inflated.size() - at < rowLength) return RowResult::Truncated;
      out = chunk.Inflated.data() + at;
      return RowResult::Ok;
    }
    case kCompressionPackBits: {
      if (chunk.SourcePos >= chunk.Data.size()) return RowResult::NoData;
      const TPackBitsResult result =
          UnpackBits(std::span<const std::uint8_t>(chunk.Data).subspan(chunk.SourcePos),
                     std::span<std::uint8_t>(chunk.Row.data(), rowLength));
      chunk.SourcePos += result.Consumed;
      out = chunk.Row.data();
      return RowResult::Ok;
    }
    case kCompressionSgiLog: {
      // LogLuv pixels are 32-bit, LogL ones 16-bit; the row holds them
      // little-endian.
      const int bytesPerPixel = v.Photometric == kPhotometricLogLuv ? 4 : 2;
      out = chunk.Row.data();
      // The pixel count is the row length divided by the pixel size. For example, 4000 bytes of
      // LogLuv give 1000 pixels.
      if (!DecodeSgiLogRow(chunk.Data, chunk.SourcePos, rowLength / static_cast<std::size_t>(bytesPerPixel),
                           bytesPerPixel, out))
        return RowResult::Truncated;
      return RowResult::Ok;
    }
    default:
      progress.Fail(TIEFailureKind::Unsupported, "compression " + std::to_string(v.Compression));
      return RowResult::Failed;
  }
}

void UndoPredictor(const TTIFFVars& v, std::span<std::uint8_t> samples, int width, int samplesPerPixel) {
  // Only horizontal differencing (value 2) is undone, and only for the codings listed next. Other
  // combinations pass through unchanged.
  if (v.Predictor != 2) return;
  if (v.Compression != kCompressionLzw && v.Compression != kCompressionDeflate &&
      v.Compression != kCompressionDeflateOld && v.Compression != kCompressionLzma &&
      v.Compression != kCompressionZstd)
    return;
  const std::size_t stride = static_cast<std::size_t>(samplesPerPixel);
  if (v.BitsPerSample == 8) {
    // Each sample gets the one a pixel earlier added to it, wrapping modulo 256. For example, RGB
    // [10,20,30, 5,5,5] becomes [10,20,30, 15,25,35].
    const std::size_t n = std::min(samples.size(), static_cast<std::size_t>(width) * stride);
    for (std::size_t i = stride; i < n; ++i) samples[i] = static_cast<std::uint8_t>(samples[i] + samples[i - stride]);
  } else if (v.BitsPerSample == 16) {
    // Bytes are paired as little-endian words here, and the sum wraps modulo 65536.
    const std::size_t n = std::min(samples.size() / 2, static_cast<std::size_t>(width) * stride);
    std::uint8_t* p = samples.data();
    for (std::size_t i = stride; i < n; ++i) {
      const unsigned prev = p[2 * (i - stride)] | (p[2 * (i - stride) + 1] << 8);
      const unsigned cur = (p[2 * i] | (p[2 * i + 1] << 8)) + prev;
      p[2 * i] = static_cast<std::uint8_t>(cur);
      p[2 * i + 1] = static_cast<std::uint8_t>(cur >> 8);
    }
  } else if (v.BitsPerSample == 32) {
    // 32-bit samples are copied in native byte order, and the sum wraps modulo 2^32.
    const std::size_t n = std::min(samples.size() / 4, static_cast<std::size_t>(width) * stride);
    std::uint8_t* p = samples.data();
    for (std::size_t i = stride; i < n; ++i) {
      std::uint32_t prev, cur;
      std::memcpy(&prev, p + 4 * (i - stride), 4);
      std::memcpy(&cur, p + 4 * i, 4);
      cur += prev;
      std::memcpy(p + 4 * i, &cur, 4);
    }
  }
}

}  // namespace tintavo::formats::tiff_detail
