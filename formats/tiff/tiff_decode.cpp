// Strip and tile assembly: which chunks make the picture (contiguous strips,
// separate planes, tiles), read from the stream and sent through the chunk
// decoding and the row writing into the buffer; JPEG chunks go whole through
// the JPEG reader.

#include "formats/tiff/tiff_decode.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "formats/jpeg_codec/jpeg_decode.h"
#include "formats/tiff/tiff_chunk.h"
#include "formats/tiff/tiff_codes.h"
#include "formats/tiff/tiff_rows.h"
#include "image/convert.h"
#include "io/truncation.h"

namespace tintavo::formats::tiff_detail {
namespace {

using image::TIEBitmap;
using image::TIEFailureKind;
using image::TIEPixelKind;
using io::TIEProgressRec;

constexpr int kMaxPlanes = 10;
// A coded chunk is read up to eight times its decoded size plus this (JPEG
// headers and tables, fax end-of-line codes on narrow rows).
constexpr std::int64_t kChunkExpansion = 8;
constexpr std::int64_t kChunkSlack = 4096;

int BytesPerPixel(TIEPixelKind format) { return image::PixelKindBits(format) / 8; }

// Where a chunk's rows go: the buffer rows (strips) or, for tiles, a scratch
// row of the tile's width whose visible part is copied into the buffer.
struct ChunkTarget {
  std::int64_t FirstRow = 0;
  std::int64_t Column = 0;  // in pixels
  int Width = 0;            // the chunk's width in pixels
  int Rows = 0;
};

class Decoder {
 public:
  Decoder(TTIFFVars& v, TIEBitmap& bitmap, TIEProgressRec& progress)
      : v_(v), bitmap_(bitmap), progress_(progress), layout_(ChooseLayout(v)),
        writer_(v, layout_, bitmap.PixelFormat()) {
    const int height = bitmap.Height();
    progress_.Begin(height);
    alphaWanted_ = !v.IgnoreAlpha && v.Mask != nullptr;
    covered_.assign(static_cast<std::size_t>(std::max(height, 0)), 0);
  }

  // Pixels of buffer row y now hold decoded data.
  void Cover(std::int64_t y, std::int64_t pixels) {
    if (y >= 0 && y < static_cast<std::int64_t>(covered_.size()) && pixels > 0)
      covered_[static_cast<std::size_t>(y)] += pixels;
  }

  // The coded data of a chunk ended before its rows did.
  void NoteTruncated(std::int64_t firstRow, int row) {
    if (truncated_.empty())
      truncated_ = io::EndsAtRowText(firstRow + row, bitmap_.Height(), "compressed data");
  }

  // After the last chunk: a row nothing was decoded into shows black, and
  // the load says the picture is cut; it never shows what the memory held.
  void Finish() {
    if (progress_.IsAborting()) return;
    const std::int64_t width = bitmap_.Width();
    std::int64_t first = -1;
    for (std::size_t y = 0; y < covered_.size(); ++y) {
      if (covered_[y] >= width) continue;
      if (first < 0) first = static_cast<std::int64_t>(y);
      std::memset(bitmap_.Scanline(static_cast<int>(y)), 0, static_cast<std::size_t>(bitmap_.RowBytes()));
    }
    if (first < 0) return;
    io::ReportTruncated(progress_, !truncated_.empty() ? truncated_ : io::EndsAtRowText(first, bitmap_.Height()));
  }

  bool Supported() const { return writer_.Supported(); }
  TTIFFVars& Vars() { return v_; }

  // Plain 8-bit RGB rows need nothing but their red and blue traded on the
  // way into the buffer.
  bool RgbRowsNeedOnlySwap() const {
    return layout_ == Layout::Rgb8 && v_.SamplesPerPixel == 3 && v_.Predictor != 2 && !alphaWanted_ &&
           v_.FillOrder == 1 && bitmap_.PixelFormat() == image::ie24RGB;
  }

  // The chunk's bytes from the stream: `count` bytes at `offset` (0 meaning
  // up to the end), never past the end of the stream. No coding needs more
  // than a few times the chunk's decoded size, so a chunk is never read
  // beyond that: many strips that each claim the whole file cost no more
  // than their pixels.
  bool ReadChunk(std::int64_t offset, std::int64_t count, std::int64_t decodedBytes, std::vector<std::uint8_t>& out) {
    const std::int64_t size = v_.Stream->Size();
    const std::int64_t at = PositionOf(v_.Base, offset);
    out.clear();
    if (offset < 0 || at < 0 || at >= size) return false;
    if (count <= 0 || count > size - at) count = size - at;
    const std::int64_t most = v_.Compression == kCompressionNone
                                  ? decodedBytes
                                  : image::BytesOf(kChunkExpansion, decodedBytes) + kChunkSlack;
    count = std::min(count, std::max<std::int64_t>(most, 1));
    out.resize(static_cast<std::size_t>(count));
    v_.Stream->SetPosition(at);
    const std::int64_t got = v_.Stream->Read(out.data(), count);
    out.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
    return !out.empty();
  }

  // One chunk of contiguous samples.
  void DecodeChunk(ChunkState& chunk, const ChunkTarget& t) {
    if (v_.Compression == kCompressionJpeg) {
      DecodeJpegChunk(chunk, t);
      return;
    }
    if (layout_ == Layout::YCbCr) {
      DecodeYCbCrChunk(chunk, t);
      return;
    }
    const std::size_t rowLength = static_cast<std::size_t>(ChunkRowLength(v_, t.Width, v_.SamplesPerPixel));
    for (int r = 0; r < t.Rows && !progress_.IsAborting(); ++r) {
      std::uint8_t* row = nullptr;
      const RowResult result = DecompressRow(v_, chunk, r, rowLength, t.Width, t.Rows, row, progress_);
      if (result == RowResult::Failed) return;
      if (result == RowResult::Truncated) {
        NoteTruncated(t.FirstRow, r);
        return;
      }
      if (result == RowResult::NoData) {
        // 1-bit pictures stop at the first row the chunk cannot fill.
        if (layout_ == Layout::Bilevel) return;
        continue;
      }
      const std::span<std::uint8_t> samples =
          UnpackRow(v_, layout_, row, rowLength, t.Width, v_.SamplesPerPixel, unpacked_);
      UndoPredictor(v_, samples, t.Width, v_.SamplesPerPixel);
      EmitRow(t, r, samples);
    }
  }

  // YCbCr without JPEG: each coded row holds blocks of h × v pixels (their
  // luma samples, then one Cb and one Cr) and so covers v buffer rows.
  void DecodeYCbCrChunk(ChunkState& chunk, const ChunkTarget& t) {
    const int vs = v_.YCbCrSubsampling[1];
    const std::size_t rowLength = static_cast<std::size_t>(ChunkRowLength(v_, t.Width, v_.SamplesPerPixel));
    const int units = (t.Rows + vs - 1) / vs;
    const std::size_t scratchBytes = static_cast<std::size_t>(t.Width) * 3;
    std::vector<std::uint8_t> scratch(scratchBytes * static_cast<std::size_t>(vs));
    std::vector<std::uint8_t*> rows(static_cast<std::size_t>(vs));
    for (int u = 0; u < units && !progress_.IsAborting(); ++u) {
      std::uint8_t* row = nullptr;
      const RowResult result = DecompressRow(v_, chunk, u, rowLength, t.Width, units, row, progress_);
      if (result == RowResult::Failed) return;
      if (result == RowResult::Truncated) {
        NoteTruncated(t.FirstRow, u * vs);
        return;
      }
      const int count = std::min(vs, t.Rows - u * vs);
      if (result == RowResult::NoData) {
        for (int j = 0; j < count; ++j) Step();
        continue;
      }
      for (int j = 0; j < vs; ++j) rows[static_cast<std::size_t>(j)] = scratch.data() + scratchBytes * static_cast<std::size_t>(j);
      writer_.WriteYCbCrUnits(row, rowLength, t.Width, count, rows.data());
      for (int j = 0; j < count; ++j) PlaceRow(t, u * vs + j, rows[static_cast<std::size_t>(j)]);
    }
  }

  // A finished ie24RGB row of a chunk into the buffer.
  void PlaceRow(const ChunkTarget& t, int r, const std::uint8_t* pixels) {
    const std::int64_t y = t.FirstRow + r;
    if (y >= 0 && y < bitmap_.Height()) {
      const std::int64_t visible = std::min<std::int64_t>(t.Width, bitmap_.Width() - t.Column);
      if (visible > 0) {
        std::memcpy(bitmap_.Scanline(static_cast<int>(y)) + t.Column * 3, pixels, static_cast<std::size_t>(visible * 3));
        Cover(y, visible);
      }
    }
    Step();
  }

  // One strip group of separate planes: each plane's row is decompressed,
  // unpacked and undifferenced alone, then the samples are interleaved.
  void DecodePlanarRows(std::vector<ChunkState>& planes, const ChunkTarget& t) {
    if (v_.Compression == kCompressionJpeg) {
      DecodeJpegPlanes(planes, t);
      return;
    }
    const int spp = v_.SamplesPerPixel;
    const std::size_t rowLength = static_cast<std::size_t>(ChunkRowLength(v_, t.Width, 1));
    const std::size_t sampleBytes = SampleBytes(v_);
    std::vector<std::uint8_t> plane;
    for (int r = 0; r < t.Rows && !progress_.IsAborting(); ++r) {
      samples_.assign(static_cast<std::size_t>(t.Width) * spp * sampleBytes, 0);
      bool missing = false;
      for (int g = 0; g < spp; ++g) {
        std::uint8_t* row = nullptr;
        const RowResult result =
            DecompressRow(v_, planes[static_cast<std::size_t>(g)], r, rowLength, t.Width, t.Rows, row, progress_);
        if (result == RowResult::Failed) return;
        if (result == RowResult::Truncated) {
          NoteTruncated(t.FirstRow, r);
          return;
        }
        if (result == RowResult::NoData) {
          missing = true;
          continue;
        }
        const std::span<std::uint8_t> planeSamples = UnpackRow(v_, layout_, row, rowLength, t.Width, 1, plane);
        UndoPredictor(v_, planeSamples, t.Width, 1);
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(t.Width), planeSamples.size() / sampleBytes);
        for (std::size_t x = 0; x < n; ++x)
          std::memcpy(&samples_[(x * spp + g) * sampleBytes], &planeSamples[x * sampleBytes], sampleBytes);
      }
      // A row some plane lacks is not a row.
      if (!missing)
        EmitRow(t, r, samples_);
      else
        Step();
    }
  }

  // Row r of a chunk from its samples into the buffer.
  void EmitRow(const ChunkTarget& t, int r, std::span<const std::uint8_t> samples) {
    const std::int64_t y = t.FirstRow + r;
    if (y >= 0 && y < bitmap_.Height()) {
      const std::int64_t visible = std::min<std::int64_t>(t.Width, bitmap_.Width() - t.Column);
      std::uint8_t* alphaRow = nullptr;
      const bool direct = t.Column == 0 && visible == t.Width;
      if (alphaWanted_) {
        if (maskScratch_.size() < static_cast<std::size_t>(t.Width)) maskScratch_.resize(static_cast<std::size_t>(t.Width));
        alphaRow = direct ? v_.Mask->RowAddress(static_cast<int>(y)) : maskScratch_.data();
      }
      bool wroteAlpha = false;
      if (direct) {
        wroteAlpha = writer_.Write(samples.data(), samples.size(), t.Width, bitmap_.Scanline(static_cast<int>(y)), alphaRow);
      } else if (visible > 0) {
        const std::size_t scratchBytes = static_cast<std::size_t>(image::RowBytesFor(t.Width, bitmap_.BitCount()));
        if (rowScratch_.size() < scratchBytes) rowScratch_.resize(scratchBytes);
        wroteAlpha = writer_.Write(samples.data(), samples.size(), t.Width, rowScratch_.data(), alphaRow);
        CopyVisible(rowScratch_.data(), bitmap_.Scanline(static_cast<int>(y)), t.Column, visible);
        if (wroteAlpha)
          std::memcpy(v_.Mask->RowAddress(static_cast<int>(y)) + t.Column, maskScratch_.data(),
                      static_cast<std::size_t>(visible));
      }
      if (wroteAlpha) v_.Mask->AllOpaque = false;
      Cover(y, visible);
    }
    Step();
  }

  void Step() {
    ++progress_.Done;
    const int percent = static_cast<int>(progress_.Done * progress_.StepPercent);
    if (percent != lastPercent_) {
      lastPercent_ = percent;
      progress_.Report(percent);
    }
  }

 private:
  void CopyVisible(const std::uint8_t* from, std::uint8_t* to, std::int64_t column, std::int64_t pixels) {
    if (bitmap_.PixelFormat() == image::ie1g) {
      for (std::int64_t x = 0; x < pixels; ++x) {
        const std::int64_t dx = column + x;
        const bool bit = (from[x >> 3] >> (7 - (x & 7))) & 1;
        const auto mask = static_cast<std::uint8_t>(0x80 >> (dx & 7));
        if (bit)
          to[dx >> 3] |= mask;
        else
          to[dx >> 3] &= static_cast<std::uint8_t>(~mask);
      }
      return;
    }
    const int bpp = BytesPerPixel(bitmap_.PixelFormat());
    std::memcpy(to + column * bpp, from, static_cast<std::size_t>(pixels * bpp));
  }

  // Compression 7 with separate planes: each plane's chunk is a JPEG stream
  // of one component; the planes' samples are interleaved and written as
  // any other row of 8-bit samples.
  void DecodeJpegPlanes(std::vector<ChunkState>& planes, const ChunkTarget& t) {
    const int spp = v_.SamplesPerPixel;
    std::vector<TIEBitmap> decoded(planes.size());
    int rows = t.Rows;
    for (std::size_t g = 0; g < planes.size() && !progress_.IsAborting(); ++g) {
      TIEBitmap& plane = decoded[g];
      plane.SetLocation(image::ieInMemory);
      if (!DecodeJpegPlane(planes[g], plane)) return;
      rows = std::min(rows, plane.Height());
    }
    if (progress_.IsAborting()) return;
    const std::size_t width = static_cast<std::size_t>(t.Width);
    samples_.assign(width * static_cast<std::size_t>(spp), 0);
    for (int r = 0; r < rows && !progress_.IsAborting(); ++r) {
      for (std::size_t g = 0; g < decoded.size(); ++g) {
        const std::uint8_t* row = decoded[g].Scanline(r);
        const std::size_t n = std::min(width, static_cast<std::size_t>(decoded[g].Width()));
        for (std::size_t x = 0; x < n; ++x) samples_[x * static_cast<std::size_t>(spp) + g] = row[x];
      }
      EmitRow(t, r, samples_);
    }
    // A plane of fewer rows than the chunk: the coded data ended early.
    if (rows < t.Rows && t.FirstRow + rows < bitmap_.Height()) NoteTruncated(t.FirstRow, rows);
  }

  // One plane's JPEG stream into an 8-bit gray buffer.
  bool DecodeJpegPlane(ChunkState& chunk, TIEBitmap& plane) {
    io::TIEMemoryStream data(std::span<const std::uint8_t>(chunk.Data));
    io::TIEMemoryStream tables(std::span<const std::uint8_t>(v_.JpegTables));
    image::TIOParamsVals jpegParams;
    if (v_.Params != nullptr) {
      jpegParams.JpegDctMethod = v_.Params->JpegDctMethod;
      jpegParams.Limits = v_.Params->Limits;
    }
    TJpegReadOptions options;
    options.TablesStream = v_.JpegTables.empty() ? nullptr : &tables;
    options.NativePixelFormat = true;
    options.PreScanIcc = false;
    options.CollectMetadata = false;
    io::TIEProgressRec quiet;
    quiet.Aborting = progress_.Aborting;
    quiet.Failure = progress_.Failure;
    JPEGReadStream(data, plane, jpegParams, quiet, false, options);
    if (progress_.IsAborting()) return false;
    if (plane.PixelFormat() != image::ie8g) {
      progress_.Fail(TIEFailureKind::Unsupported, "JPEG plane that is not one 8-bit component");
      return false;
    }
    return true;
  }

  // Compression 7: the chunk is a JPEG stream (abbreviated when the file
  // keeps its tables in JPEGTables).
  void DecodeJpegChunk(ChunkState& chunk, const ChunkTarget& t) {
    io::TIEMemoryStream data(std::span<const std::uint8_t>(chunk.Data));
    io::TIEMemoryStream tables(std::span<const std::uint8_t>(v_.JpegTables));
    image::TIOParamsVals jpegParams;
    if (v_.Params != nullptr) {
      jpegParams.NativePixelFormat = v_.Params->NativePixelFormat;
      jpegParams.JpegDctMethod = v_.Params->JpegDctMethod;
      jpegParams.Limits = v_.Params->Limits;
    }
    TJpegReadOptions options;
    options.TablesStream = v_.JpegTables.empty() ? nullptr : &tables;
    options.NativePixelFormat = bitmap_.PixelFormat() != image::ie24RGB;
    options.PreScanIcc = true;
    options.InvertCmyk = true;
    options.CollectMetadata = false;
    options.RawRgb = !v_.JpegTables.empty() && v_.Photometric == kPhotometricRgb;
    TIEBitmap tile;
    tile.SetLocation(image::ieInMemory);
    const bool single = v_.StripOffsets.size() + v_.TileOffsets.size() <= 1;
    io::TIEProgressRec quiet;
    quiet.Aborting = progress_.Aborting;
    quiet.Failure = progress_.Failure;
    JPEGReadStream(data, tile, jpegParams, single ? progress_ : quiet, false, options);
    if (progress_.IsAborting()) return;
    // The codec leaves RGB-space data in file order only when it did not
    // recognise the data as RGB itself.
    if (options.RawRgb && jpegParams.JpegColorSpace != image::kJpegColorRGB && tile.PixelFormat() == image::ie24RGB)
      for (int y = 0; y < tile.Height(); ++y) {
        std::uint8_t* p = tile.Scanline(y);
        for (int x = 0; x < tile.Width(); ++x, p += 3) std::swap(p[0], p[2]);
      }
    if (tile.PixelFormat() != bitmap_.PixelFormat()) tile.ChangePixelFormat(bitmap_.PixelFormat());
    if (tile.PixelFormat() != bitmap_.PixelFormat()) return;
    const int bpp = BytesPerPixel(bitmap_.PixelFormat());
    const std::int64_t cols = std::min<std::int64_t>({tile.Width(), t.Width, bitmap_.Width() - t.Column});
    const std::int64_t rows = std::min<std::int64_t>({tile.Height(), t.Rows, bitmap_.Height() - t.FirstRow});
    if (bpp > 0 && cols > 0)
      for (std::int64_t y = 0; y < rows; ++y) {
        std::memcpy(bitmap_.Scanline(static_cast<int>(t.FirstRow + y)) + t.Column * bpp,
                    tile.Scanline(static_cast<int>(y)), static_cast<std::size_t>(cols * bpp));
        Cover(t.FirstRow + y, cols);
      }
    if (!single) Step();
  }

  TTIFFVars& v_;
  TIEBitmap& bitmap_;
  TIEProgressRec& progress_;
  Layout layout_;
  RowWriter writer_;
  bool alphaWanted_ = false;
  int lastPercent_ = -1;
  std::vector<std::int64_t> covered_;
  std::string truncated_;
  std::vector<std::uint8_t> samples_;
  std::vector<std::uint8_t> unpacked_;
  std::vector<std::uint8_t> rowScratch_;
  std::vector<std::uint8_t> maskScratch_;
};

std::int64_t ByteCountAt(const std::vector<std::int64_t>& counts, std::size_t i) {
  return i < counts.size() ? counts[i] : 0;
}

// Uncompressed contiguous strips of whole bytes are read a row (or a batch of
// rows) at a time straight from the stream: no strip-sized buffer.
constexpr std::int64_t kRowBatchBytes = 256 * 1024;

void StreamUncompressedStrips(Decoder& d, TTIFFVars& v, TIEBitmap& bitmap, TIEProgressRec& progress) {
  const std::int64_t width = bitmap.Width();
  const std::size_t rowLength = static_cast<std::size_t>(ChunkRowLength(v, width, v.SamplesPerPixel));
  const std::int64_t size = v.Stream->Size();
  const bool swapOnly = d.RgbRowsNeedOnlySwap() && static_cast<std::size_t>(bitmap.RowBytes()) >= rowLength &&
                       v.ImageLength <= bitmap.Height();
  ChunkState chunk;
  chunk.Data.resize(rowLength);
  std::int64_t row = 0;
  for (std::size_t c = 0; c < v.StripOffsets.size() && row < v.ImageLength && !progress.IsAborting(); ++c) {
    const std::int64_t rows = std::min(v.RowsPerStrip, v.ImageLength - row);
    std::int64_t at = PositionOf(v.Base, v.StripOffsets[c]);
    for (std::int64_t r = 0; r < rows && !progress.IsAborting(); ++r) {
      if (r > 0 && at >= 0 && at < size) at += static_cast<std::int64_t>(rowLength);
      if (at < 0 || at >= size || size - at < static_cast<std::int64_t>(rowLength)) {
        d.Step();
        continue;
      }
      v.Stream->SetPosition(at);
      if (swapOnly) {
        // As many whole rows of the strip as the file holds and the batch
        // takes, in one read; then each row's red and blue are traded on the
        // way into the buffer. The batch stays in the cache.
        const std::int64_t fit = std::min<std::int64_t>(
            {rows - r, (size - at) / static_cast<std::int64_t>(rowLength),
             std::max<std::int64_t>(1, kRowBatchBytes / static_cast<std::int64_t>(rowLength))});
        const std::int64_t bytes = fit * static_cast<std::int64_t>(rowLength);
        if (chunk.Data.size() < static_cast<std::size_t>(bytes)) chunk.Data.resize(static_cast<std::size_t>(bytes));
        const std::int64_t got = v.Stream->Read(chunk.Data.data(), bytes);
        for (std::int64_t i = 0; i < fit; ++i) {
          std::uint8_t* target = bitmap.Scanline(static_cast<int>(row + r + i));
          // Rows a read cuts short stay as they are, as rows the file lacks do.
          if ((i + 1) * static_cast<std::int64_t>(rowLength) <= got) {
            image::RgbToBgr(chunk.Data.data() + i * rowLength, target, static_cast<int>(width));
            d.Cover(row + r + i, width);
          }
          d.Step();
        }
        r += fit - 1;
        at += (fit - 1) * static_cast<std::int64_t>(rowLength);
        continue;
      }
      if (v.Stream->Read(chunk.Data.data(), static_cast<std::int64_t>(rowLength)) != static_cast<std::int64_t>(rowLength)) {
        d.Step();
        continue;
      }
      chunk.SourcePos = 0;
      d.DecodeChunk(chunk, ChunkTarget{row + r, 0, static_cast<int>(width), 1});
    }
    row += rows;
  }
}

void StripsInto(Decoder& d, TTIFFVars& v, TIEBitmap& bitmap, TIEProgressRec& progress) {
  const int width = bitmap.Width();
  if (v.PlanarConfig != 2 || v.SamplesPerPixel == 1) {
    if (v.Compression == kCompressionNone && v.BitsPerSample >= 8 && v.Photometric != kPhotometricYCbCr) {
      StreamUncompressedStrips(d, v, bitmap, progress);
      return;
    }
    std::int64_t row = 0;
    const std::int64_t rowLength = ChunkRowLength(v, width, v.SamplesPerPixel);
    for (std::size_t c = 0; c < v.StripOffsets.size() && row < v.ImageLength && !progress.IsAborting(); ++c) {
      const std::int64_t rows = std::min(v.RowsPerStrip, v.ImageLength - row);
      std::int64_t m = ByteCountAt(v.StripByteCounts, c);
      if (v.Compression == kCompressionNone) m = std::max(m, image::BytesOf(v.RowsPerStrip, rowLength));
      ChunkState chunk;
      if (d.ReadChunk(v.StripOffsets[c], m, image::BytesOf(rows, rowLength), chunk.Data))
        d.DecodeChunk(chunk, ChunkTarget{row, 0, width, static_cast<int>(rows)});
      row += rows;
    }
    return;
  }
  // Separate planes: all strips of plane 0, then plane 1, …
  const int planes = v.SamplesPerPixel;
  const std::int64_t planeRowLength = ChunkRowLength(v, width, 1);
  const std::size_t groups = v.StripOffsets.size() / static_cast<std::size_t>(planes);
  std::int64_t row = 0;
  for (std::size_t c = 0; c < groups && row < v.ImageLength && !progress.IsAborting(); ++c) {
    const std::int64_t rows = std::min(v.RowsPerStrip, v.ImageLength - row);
    std::vector<ChunkState> chunks(static_cast<std::size_t>(planes));
    for (int g = 0; g < planes; ++g) {
      const std::size_t i = static_cast<std::size_t>(g) * groups + c;
      d.ReadChunk(v.StripOffsets[i], ByteCountAt(v.StripByteCounts, i), image::BytesOf(rows, planeRowLength),
                  chunks[static_cast<std::size_t>(g)].Data);
    }
    d.DecodePlanarRows(chunks, ChunkTarget{row, 0, width, static_cast<int>(rows)});
    row += rows;
  }
}

void TilesInto(Decoder& d, TTIFFVars& v, TIEProgressRec& progress) {
  const std::int64_t fullWidth = v.TileIndex >= 0 ? v.TileWidth : v.ImageWidth;
  const std::int64_t across = (fullWidth + v.TileWidth - 1) / v.TileWidth;
  const std::int64_t down = v.TileIndex >= 0 ? 1 : (v.ImageLength + v.TileLength - 1) / v.TileLength;
  // Separate planes keep all tiles of the first plane, then all of the
  // second, …; a tile position is decoded from one tile of each plane.
  const bool planar = v.PlanarConfig == 2 && v.SamplesPerPixel > 1;
  const std::int64_t planes = planar ? v.SamplesPerPixel : 1;
  const std::int64_t stored = static_cast<std::int64_t>(v.TileOffsets.size());
  const std::int64_t perPlane = planar ? stored / planes : stored;
  // Tiles beyond what the picture needs are never read.
  const std::int64_t tiles = std::min<std::int64_t>(perPlane, across * down);
  progress.Begin(static_cast<int>(std::min<std::int64_t>(tiles * v.TileLength, 0x7FFFFFFF)));
  const std::int64_t tileBytes =
      image::BytesOf(v.TileLength, ChunkRowLength(v, v.TileWidth, planar ? 1 : v.SamplesPerPixel));
  std::int64_t first = 0, last = tiles;
  if (v.TileIndex >= 0) {
    first = v.TileIndex;
    last = std::min<std::int64_t>(v.TileIndex + 1, perPlane);
  }
  const ChunkTarget whole{0, 0, static_cast<int>(v.TileWidth), static_cast<int>(v.TileLength)};
  for (std::int64_t i = first; i < last && !progress.IsAborting(); ++i) {
    ChunkTarget t = whole;
    t.Column = v.TileIndex >= 0 ? 0 : (i % across) * v.TileWidth;
    t.FirstRow = v.TileIndex >= 0 ? 0 : (i / across) * v.TileLength;
    if (planar) {
      std::vector<ChunkState> chunks(static_cast<std::size_t>(planes));
      for (std::int64_t g = 0; g < planes; ++g) {
        const auto at = static_cast<std::size_t>(g * perPlane + i);
        d.ReadChunk(v.TileOffsets[at], ByteCountAt(v.TileByteCounts, at), tileBytes,
                    chunks[static_cast<std::size_t>(g)].Data);
      }
      d.DecodePlanarRows(chunks, t);
      continue;
    }
    ChunkState chunk;
    if (!d.ReadChunk(v.TileOffsets[static_cast<std::size_t>(i)],
                     ByteCountAt(v.TileByteCounts, static_cast<std::size_t>(i)), tileBytes, chunk.Data))
      continue;
    d.DecodeChunk(chunk, t);
  }
}

}  // namespace

std::int64_t ChunkRowLength(const TTIFFVars& v, std::int64_t width, int samples) {
  // SGI log coding: one 32-bit LogLuv or 16-bit LogL value per pixel,
  // whatever the sample tags say.
  if (v.Compression == kCompressionSgiLog) return width * (v.Photometric == kPhotometricLogLuv ? 4 : 2);
  if (samples == 3 && v.Compression != kCompressionJpeg && ChooseLayout(v) == Layout::YCbCr) {
    // One coded row per v pixel rows: blocks of h × v luma samples, Cb, Cr.
    const std::int64_t h = v.YCbCrSubsampling[0], vs = v.YCbCrSubsampling[1];
    return (width + h - 1) / h * (h * vs + 2);
  }
  return (width * samples * v.BitsPerSample + 7) / 8;
}

std::string UnsupportedLayout(const TTIFFVars& v, TIEPixelKind format) {
  if (v.Compression == kCompressionSgiLog24) return "24-bit LogLuv";
  if (!KnownCompression(v.Compression)) return "compression " + std::to_string(v.Compression);
  if (v.Predictor != 1 && v.Predictor != 2) return "predictor " + std::to_string(v.Predictor);
  const bool planar = v.PlanarConfig == 2 && v.SamplesPerPixel > 1;
  if (planar && v.SamplesPerPixel > kMaxPlanes) return "more than 10 separate planes";
  if (v.Compression == kCompressionJpeg) {
    if (!planar) return {};
    // Each plane is a JPEG stream of its own, decoded to 8-bit samples.
    const Layout layout = ChooseLayout(v);
    if (layout == Layout::YCbCr) return "JPEG YCbCr with separate planes";
    if (v.BitsPerSample != 8 || HasWideSamples(v) || layout == Layout::None)
      return "JPEG with separate planes of photometric " + std::to_string(v.Photometric);
    if (!RowWriter(v, layout, format).Supported()) return "this layout in pixel format " + std::to_string(format);
    return {};
  }
  if (planar && ChooseLayout(v) == Layout::YCbCr) return "YCbCr with separate planes";
  if (planar && v.Compression == kCompressionSgiLog) return "SGI log coding with separate planes";
  if (v.Compression == kCompressionSgiLog && ChooseLayout(v) == Layout::None)
    return "SGI log coding of photometric " + std::to_string(v.Photometric);
  if (std::string why = UnsupportedSamples(v); !why.empty()) return why;
  if (!RowWriter(v, ChooseLayout(v), format).Supported()) return "this layout in pixel format " + std::to_string(format);
  return {};
}

void DecodeStrips(TTIFFVars& v, TIEBitmap& bitmap, TIEProgressRec& progress) {
  if (const std::string why = UnsupportedLayout(v, bitmap.PixelFormat()); !why.empty()) {
    progress.Fail(TIEFailureKind::Unsupported, why);
    return;
  }
  Decoder d(v, bitmap, progress);
  StripsInto(d, v, bitmap, progress);
  d.Finish();
}

void DecodeTiles(TTIFFVars& v, TIEBitmap& bitmap, TIEProgressRec& progress) {
  if (const std::string why = UnsupportedLayout(v, bitmap.PixelFormat()); !why.empty()) {
    progress.Fail(TIEFailureKind::Unsupported, why);
    return;
  }
  if (v.TileWidth <= 0 || v.TileLength <= 0) {
    progress.Fail(TIEFailureKind::InvalidData, "no tile size");
    return;
  }
  Decoder d(v, bitmap, progress);
  TilesInto(d, v, progress);
  d.Finish();
}

}  // namespace tintavo::formats::tiff_detail
