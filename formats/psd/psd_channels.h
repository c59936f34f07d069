#pragma once

// What the parts of the PSD reader share: how a depth and colour mode become
// a buffer, where the decoded rows of a channel go, and the bounded decoding
// of raw and PackBits channel rows.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "formats/shared/packbits.h"
#include "image/bitmap.h"
#include "image/layers.h"
#include "image/limits.h"
#include "image/params.h"
#include "io/progress.h"
#include "io/stream.h"

namespace tintavo::formats::psd_detail {

using image::TIEBitmap;
using image::TIEFailureKind;
using image::TIELayer;
using image::TIELayerList;
using image::TIEPixelKind;
using image::TIOParamsVals;
using io::TIEProgressRec;
using io::TIEStream;

enum PsdMode : int {
  kModeBitmap = 0,
  kModeGray = 1,
  kModeIndexed = 2,
  kModeRGB = 3,
  kModeCMYK = 4,
  kModeMultichannel = 7,
  kModeDuotone = 8,
  kModeLab = 9,
};

constexpr std::uint16_t kCompressionRaw = 0;
constexpr std::uint16_t kCompressionPackBits = 1;

// Colour mode data of exactly this size is the palette: 256 reds, 256 greens, 256 blues.
constexpr std::uint32_t kPsdPaletteBytes = 768;
constexpr int kPsdPaletteEntries = 256;

// PackBits turns at best 2 bytes into 128: 64 samples per byte of file.
constexpr std::int64_t kPackBitsBestSamplesPerByte = 64;
// Channel rows are read from the stream in batches of about this many bytes.
constexpr std::int64_t kReadBatchBytes = std::int64_t(1) << 20;

struct PsdHeader {
  bool SignatureOk = false;
  int Version = 0;
  int Channels = 0;
  std::uint32_t Height = 0;
  std::uint32_t Width = 0;
  int Depth = 0;
  int Mode = 0;
};

// How the channels of one depth and colour mode become a buffer: channels
// 0 … ColorChannels−1 carry colour, channel ColorChannels (or −1 in a layer)
// is the alpha plane when AlphaSlot is set.
struct PsdLayout {
  TIEPixelKind Format = image::ieEmpty;
  int ColorChannels = 0;
  bool AlphaSlot = true;
  int Depth = 8;
  int Mode = 0;
};

PsdLayout LayoutFor(int depth, int mode);

// A 32-bit sample (a big-endian float, 0.0 to 1.0) as 8 bits: out-of-range
// values are clamped, NaN reads as 0.
inline std::uint8_t FloatSampleTo8(const std::uint8_t* be) {
  const std::uint32_t bits = std::uint32_t(be[0]) << 24 | std::uint32_t(be[1]) << 16 | std::uint32_t(be[2]) << 8 | be[3];
  float v;
  std::memcpy(&v, &bits, sizeof v);
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}

// Bytes of one stored row of a channel.
inline std::int64_t StoredRowBytes(std::int64_t width, int depth) { return (width * depth + 7) / 8; }

// Buffer bytes of a width × height picture of the layout, alpha plane included.
std::int64_t BufferBytesFor(const PsdLayout& l, std::int64_t width, std::int64_t height, bool alpha);

// Samples of the channel rows one byte of PackBits data can give.
inline std::int64_t BestPixelsPerByte(int depth) { return kPackBitsBestSamplesPerByte * 8 / std::max(depth, 1); }

// Where the decoded rows of one channel go.
struct ChannelSink {
  enum Kind { kSkip, kColor, kAlpha, kGray };
  Kind What = kSkip;
  TIEBitmap* Target = nullptr;  // the bitmap whose rows (or alpha plane) receive the channel
  int Index = 0;                // colour channel number
  PsdLayout Layout;

  // Puts one decoded row (StoredRowBytes of the channel) into row y.
  void PutRow(int y, const std::uint8_t* src, int width) const;
};

// Red, green and blue rows into blue, green, red pixels, eight pixels (three
// 64-bit words, little-endian) at a time.
void InterleaveBgr(std::uint8_t* dst, const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b, int width);

// Where the rows of one channel plane come from.
struct PlaneSource {
  bool PackBits = false;
  std::span<const std::uint16_t> Counts;  // one byte count per row (PackBits)
  int Rows = 0;
  std::int64_t RowBytes = 0;
  // The plane's data never reads past this stream position.
  std::int64_t End = 0;
};

// The plane's bytes in the stream (for skipping it).
std::int64_t PlaneBytes(const PlaneSource& p);

// Work memory shared by the planes of one read.
struct PlaneBuffers {
  std::vector<std::uint8_t> Chunk;
  std::vector<std::uint8_t> Row;
};

// Decodes the rows of a plane: each row into rowAt(y) (RowBytes bytes), then
// done(y, row). Returns the rows the data holds in full; a row cut off by
// the end of the data is still delivered, with zeros for its missing bytes,
// but not counted, and ends the plane.
// Rows never grow past RowBytes, whatever the PackBits data says.
template <class RowAt, class Done>
int DecodePlane(TIEStream& stream, const PlaneSource& p, RowAt rowAt, Done done, PlaneBuffers& work,
                const TIEProgressRec& progress) {
  const auto rowBytes = static_cast<std::size_t>(p.RowBytes);
  int y = 0;
  while (y < p.Rows) {
    if (progress.IsAborting()) return y;
    int last = y;
    std::int64_t bytes = 0;
    if (p.PackBits) {
      while (last < p.Rows && (last == y || bytes + p.Counts[last] <= kReadBatchBytes)) bytes += p.Counts[last++];
    } else {
      const std::int64_t rows = std::max<std::int64_t>(1, kReadBatchBytes / std::max<std::int64_t>(p.RowBytes, 1));
      last = static_cast<int>(std::min<std::int64_t>(p.Rows, y + rows));
      bytes = (last - y) * p.RowBytes;
    }
    const std::int64_t available = std::max<std::int64_t>(0, p.End - stream.Position());
    const std::int64_t want = std::min(bytes, available);
    work.Chunk.resize(static_cast<std::size_t>(want));
    const std::int64_t got = want > 0 ? std::max<std::int64_t>(0, stream.Read(work.Chunk.data(), want)) : 0;
    std::size_t at = 0;
    for (; y < last; ++y) {
      const std::size_t need = p.PackBits ? p.Counts[y] : rowBytes;
      const std::size_t have = std::min(need, static_cast<std::size_t>(got) - at);
      if (have == 0 && need > 0) return y;
      const std::span<const std::uint8_t> in(work.Chunk.data() + at, have);
      std::uint8_t* row = rowAt(y);
      std::size_t written = 0;
      if (p.PackBits) {
        written = UnpackBits(in, std::span<std::uint8_t>(row, rowBytes)).Written;
      } else {
        std::memcpy(row, in.data(), have);
        written = have;
      }
      std::memset(row + written, 0, rowBytes - written);
      done(y, row);
      at += have;
      if (have < need) return y;
    }
  }
  return y;
}

// Decodes a plane row by row into a sink.
int DecodePlaneInto(TIEStream& stream, const PlaneSource& p, const ChannelSink& sink, int width, PlaneBuffers& work,
                    const TIEProgressRec& progress);

// Reads n big-endian row counts; false when the stream ends first.
bool ReadRowCounts(TIEStream& stream, std::int64_t n, std::int64_t end, std::vector<std::uint16_t>& counts);

// Moves the stream to `target`, never past `end`. False when it had to stop short.
bool SeekWithin(TIEStream& stream, std::int64_t target, std::int64_t end);

// What the steps of one read share.
struct ReadState {
  TIOParamsVals& Params;
  TIEProgressRec& Progress;
  PsdLayout Layout;
  std::int64_t FileEnd = 0;
  // Buffer bytes handed out to layers so far.
  std::int64_t LayerBytes = 0;
  PlaneBuffers Work;
};

// The 256 colours of the colour mode data, or a gray ramp when the file has
// no palette of 768 bytes.
void SetPalette(TIEBitmap& bitmap, const std::vector<std::uint8_t>& palette);

// Decodes the merged image (compression code, row table, channel after
// channel) into `target`; fails with a reason when it cannot. The first
// extra channel becomes the alpha plane only when `mergedTransparency` says
// it is the document's transparency; saved selections and spot channels are
// not shown. A file that ends inside the data keeps the rows it holds.
void DecodeMerged(ReadState& st, TIEStream& stream, TIEBitmap& target, const PsdHeader& h,
                  const std::vector<std::uint8_t>& palette, int transparentIndex, bool mergedTransparency);

// What the layer section says about the merged image.
struct LayerSectionFacts {
  // The merged image's first extra channel is its transparency: a negative
  // layer count, or a merged-transparency block (Mtrn, Mt16, Mt32).
  bool MergedTransparency = false;
};

// The layer and mask information section: the layers are read when they are
// wanted, and a single layer also when they are not (its transparency is the
// document's).
LayerSectionFacts ReadLayerSection(ReadState& st, TIEStream& stream, TIELayerList* layers, bool loadLayers);

}  // namespace tintavo::formats::psd_detail
