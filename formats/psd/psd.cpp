#include "formats/psd/psd.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "formats/codecs/packbits.h"
#include "formats/jpeg/jpeg.h"
#include "image/limits.h"
#include "io/byte_reader.h"

namespace tintavo::formats {
namespace {

using image::TIEBitmap;
using image::TIEFailureKind;
using image::TIELayer;
using image::TIELayerList;
using image::TIEPixelKind;
using image::TIOParamsVals;
using io::TIEProgressRec;
using io::TIEStream;
using io::TSeekOrigin;

constexpr int kPsdHeaderSize = 26;
constexpr std::array<std::uint8_t, 4> kPsdSignature = {'8', 'B', 'P', 'S'};
constexpr int kPsdVersion = 1;
// Version 2 is the large document format, with 64-bit section lengths.
constexpr int kPsbVersion = 2;
constexpr int kPsdMaxChannels = 24;
constexpr int kPsdMaxDepth = 16;
constexpr int kPsdModeCount = 10;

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

constexpr std::array<std::uint8_t, 4> kResourceSignature = {'8', 'B', 'I', 'M'};
constexpr int kResResolution = 1005;
constexpr int kResIptc = 1028;
constexpr int kResThumbnail = 1036;
constexpr int kResIccProfile = 1039;
constexpr int kResTransparentIndex = 1047;
constexpr int kResXmp = 1060;
// Format, width, height, width bytes, total size, compressed size, bits per
// pixel and planes come before the thumbnail's JPEG data.
constexpr std::size_t kThumbnailHeaderSize = 28;
// The resolution resource holds 16.16 fixed-point values.
constexpr std::size_t kResolutionVerticalOffset = 8;

constexpr int kChannelTransparency = -1;
constexpr int kChannelUserMask = -2;
constexpr std::uint8_t kLayerHiddenFlag = 0x02;
constexpr std::size_t kLayerRecordFixedBytes = 18;  // rectangle and channel count
constexpr std::size_t kChannelInfoBytes = 6;
constexpr std::size_t kLayerBlendBytes = 16;  // blend signature, key, opacity, clipping, flags, filler, extra length
constexpr std::size_t kMaxLayerNameLength = 1023;
constexpr int kIptcTagMarker = 0x1C;

// PackBits turns at best 2 bytes into 128: 64 samples per byte of file.
constexpr std::int64_t kPackBitsBestSamplesPerByte = 64;
// Channel rows are read from the stream in batches of about this many bytes.
constexpr std::int64_t kReadBatchBytes = std::int64_t(1) << 20;
// The merged image is decoded in bands of about this many bytes per channel.
constexpr std::int64_t kBandBytes = std::int64_t(1) << 18;

struct PsdHeader {
  bool SignatureOk = false;
  int Version = 0;
  int Channels = 0;
  std::uint32_t Height = 0;
  std::uint32_t Width = 0;
  int Depth = 0;
  int Mode = 0;
};

PsdHeader ParseHeader(std::span<const std::uint8_t> raw) {
  PsdHeader h;
  h.SignatureOk = std::equal(kPsdSignature.begin(), kPsdSignature.end(), raw.begin());
  h.Version = io::U16BEAt(raw, 4);
  h.Channels = io::U16BEAt(raw, 12);
  h.Height = io::U32BEAt(raw, 14);
  h.Width = io::U32BEAt(raw, 18);
  h.Depth = io::U16BEAt(raw, 22);
  h.Mode = io::U16BEAt(raw, 24);
  return h;
}

// The tests of the content probe; the version is checked by the caller so
// that a large document gets its own reason.
bool HeaderFieldsAccepted(const PsdHeader& h) {
  return h.SignatureOk && h.Channels >= 1 && h.Channels <= kPsdMaxChannels && h.Depth >= 1 &&
         h.Depth <= kPsdMaxDepth && h.Mode < kPsdModeCount;
}

bool ReadHeader(TIEStream& stream, PsdHeader& header) {
  std::array<std::uint8_t, kPsdHeaderSize> raw{};
  const std::int64_t got = io::ReadZeroFilled(stream, raw.data(), kPsdHeaderSize);
  header = ParseHeader(raw);
  return got == kPsdHeaderSize;
}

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

PsdLayout LayoutFor(int depth, int mode) {
  PsdLayout l;
  l.Depth = depth;
  l.Mode = mode;
  if (depth == 8) {
    switch (mode) {
      case kModeGray:
      case kModeMultichannel:
      case kModeDuotone:
        l.Format = image::ie8g, l.ColorChannels = 1;
        break;
      case kModeIndexed:
        // An extra channel of an indexed document is its alpha, like in the
        // other modes; the transparent index is applied on top.
        l.Format = image::ie8p, l.ColorChannels = 1;
        break;
      case kModeRGB:
        l.Format = image::ie24RGB, l.ColorChannels = 3;
        break;
      case kModeCMYK:
        l.Format = image::ieCMYK, l.ColorChannels = 4;
        break;
      case kModeLab:
        l.Format = image::ieCIELab, l.ColorChannels = 3;
        break;
      default:
        break;
    }
  } else if (depth == 16) {
    switch (mode) {
      case kModeGray:
      case kModeDuotone:
        l.Format = image::ie16gray, l.ColorChannels = 1;
        break;
      case kModeRGB:
        l.Format = image::ieRGB48, l.ColorChannels = 3;
        break;
      case kModeCMYK:
        l.Format = image::ieCMYK, l.ColorChannels = 4;
        break;
      case kModeLab:
        l.Format = image::ieCIELab, l.ColorChannels = 3;
        break;
      default:
        break;
    }
  } else if (depth == 1 && mode == kModeBitmap) {
    l.Format = image::ie1g, l.ColorChannels = 1, l.AlphaSlot = false;
  }
  return l;
}

// Bytes of one stored row of a channel.
std::int64_t StoredRowBytes(std::int64_t width, int depth) { return (width * depth + 7) / 8; }

// Buffer bytes of a width × height picture of the layout, alpha plane included.
std::int64_t BufferBytesFor(const PsdLayout& l, std::int64_t width, std::int64_t height, bool alpha) {
  const std::int64_t pixels = image::BytesOf(height, image::RowBytesFor(width, image::PixelKindBits(l.Format)));
  const std::int64_t alphaBytes = alpha ? image::BytesOf(height, image::RowBytesFor(width, 8)) : 0;
  // Both saturate at INT64_MAX for forged sizes; so does their sum.
  return pixels > INT64_MAX - alphaBytes ? INT64_MAX : pixels + alphaBytes;
}

// Samples of the channel rows one byte of PackBits data can give.
std::int64_t BestPixelsPerByte(int depth) { return kPackBitsBestSamplesPerByte * 8 / std::max(depth, 1); }

// Where the decoded rows of one channel go.
struct ChannelSink {
  enum Kind { kSkip, kColor, kAlpha, kGray };
  Kind What = kSkip;
  TIEBitmap* Target = nullptr;  // the bitmap whose rows (or alpha plane) receive the channel
  int Index = 0;                // colour channel number
  PsdLayout Layout;

  // Puts one decoded row (StoredRowBytes of the channel) into row y.
  void PutRow(int y, const std::uint8_t* src, int width) const {
    if (What == kSkip || Target == nullptr) return;
    const bool wide = Layout.Depth == 16;
    if (What == kAlpha || What == kGray) {
      TIEBitmap* plane = What == kAlpha ? Target->AlphaPlane() : Target;
      if (plane == nullptr) return;
      std::uint8_t* dst = plane->Scanline(y);
      if (wide) {
        for (int x = 0; x < width; ++x) dst[x] = src[2 * x];
      } else {
        std::memcpy(dst, src, std::size_t(width));
      }
      return;
    }
    std::uint8_t* dst = Target->Scanline(y);
    switch (Layout.Format) {
      case image::ie8g:
      case image::ie8p:
        std::memcpy(dst, src, std::size_t(width));
        break;
      case image::ie1g: {
        // PSD's set bit is black; the buffer's set bit is white.
        const int bytes = (width + 7) / 8;
        for (int i = 0; i < bytes; ++i) dst[i] = static_cast<std::uint8_t>(~src[i]);
        if (width % 8 != 0) dst[bytes - 1] &= static_cast<std::uint8_t>(0xFF00 >> (width % 8));
        break;
      }
      case image::ie24RGB: {
        // Blue, green, red in the buffer.
        std::uint8_t* d = dst + (2 - Index);
        for (int x = 0; x < width; ++x) d[3 * x] = src[x];
        break;
      }
      case image::ieCMYK: {
        // Both store ink inverted (255 is no ink), so the bytes go as they are.
        std::uint8_t* d = dst + Index;
        if (wide) {
          for (int x = 0; x < width; ++x) d[4 * x] = src[2 * x];
        } else {
          for (int x = 0; x < width; ++x) d[4 * x] = src[x];
        }
        break;
      }
      case image::ieCIELab: {
        // a and b are stored with 128 for zero; the buffer holds them signed.
        const int bias = Index == 0 ? 0 : 128;
        const int step = wide ? 2 : 1;
        std::uint8_t* d = dst + Index;
        for (int x = 0; x < width; ++x) d[3 * x] = static_cast<std::uint8_t>(src[step * x] - bias);
        break;
      }
      case image::ie16gray:
        // Big-endian words in the file, the host's little-endian in the buffer.
        for (int x = 0; x < width; ++x) dst[2 * x] = src[2 * x + 1], dst[2 * x + 1] = src[2 * x];
        break;
      case image::ieRGB48: {
        std::uint8_t* d = dst + 2 * Index;
        for (int x = 0; x < width; ++x) d[6 * x] = src[2 * x + 1], d[6 * x + 1] = src[2 * x];
        break;
      }
      default:
        break;
    }
  }
};

// Red, green and blue rows into blue, green, red pixels, eight pixels (three
// 64-bit words, little-endian) at a time.
void InterleaveBgr(std::uint8_t* dst, const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b, int width) {
  int x = 0;
  for (; x + 8 <= width; x += 8, dst += 24) {
    std::uint64_t rr, gg, bb;
    std::memcpy(&rr, r + x, 8);
    std::memcpy(&gg, g + x, 8);
    std::memcpy(&bb, b + x, 8);
    auto at = [](std::uint64_t v, int i) { return (v >> (8 * i)) & 0xFF; };
    const std::uint64_t w0 = at(bb, 0) | at(gg, 0) << 8 | at(rr, 0) << 16 | at(bb, 1) << 24 | at(gg, 1) << 32 |
                             at(rr, 1) << 40 | at(bb, 2) << 48 | at(gg, 2) << 56;
    const std::uint64_t w1 = at(rr, 2) | at(bb, 3) << 8 | at(gg, 3) << 16 | at(rr, 3) << 24 | at(bb, 4) << 32 |
                             at(gg, 4) << 40 | at(rr, 4) << 48 | at(bb, 5) << 56;
    const std::uint64_t w2 = at(gg, 5) | at(rr, 5) << 8 | at(bb, 6) << 16 | at(gg, 6) << 24 | at(rr, 6) << 32 |
                             at(bb, 7) << 40 | at(gg, 7) << 48 | at(rr, 7) << 56;
    std::memcpy(dst, &w0, 8);
    std::memcpy(dst + 8, &w1, 8);
    std::memcpy(dst + 16, &w2, 8);
  }
  for (; x < width; ++x, dst += 3) {
    dst[0] = b[x];
    dst[1] = g[x];
    dst[2] = r[x];
  }
}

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
std::int64_t PlaneBytes(const PlaneSource& p) {
  if (!p.PackBits) return image::BytesOf(p.Rows, p.RowBytes);
  std::int64_t total = 0;
  for (std::uint16_t c : p.Counts) total += c;
  return total;
}

// Work memory shared by the planes of one read.
struct PlaneBuffers {
  std::vector<std::uint8_t> Chunk;
  std::vector<std::uint8_t> Row;
};

// Decodes the rows of a plane: each row into rowAt(y) (RowBytes bytes), then
// done(y, row). Returns the rows delivered; a row cut off by the end of the
// data is delivered with zeros for its missing bytes and ends the plane.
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
      if (have < need) return y + 1;
    }
  }
  return y;
}

// Decodes a plane row by row into a sink.
int DecodePlaneInto(TIEStream& stream, const PlaneSource& p, const ChannelSink& sink, int width, PlaneBuffers& work,
                    const TIEProgressRec& progress) {
  work.Row.resize(static_cast<std::size_t>(p.RowBytes));
  return DecodePlane(
      stream, p, [&](int) { return work.Row.data(); },
      [&](int y, const std::uint8_t* row) { sink.PutRow(y, row, width); }, work, progress);
}

// Reads n big-endian row counts; false when the stream ends first.
bool ReadRowCounts(TIEStream& stream, std::int64_t n, std::int64_t end, std::vector<std::uint16_t>& counts) {
  if (n < 0 || end - stream.Position() < 2 * n) return false;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(2 * n));
  if (!raw.empty() && stream.Read(raw.data(), 2 * n) != 2 * n) return false;
  counts.resize(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < counts.size(); ++i)
    counts[i] = static_cast<std::uint16_t>((raw[2 * i] << 8) | raw[2 * i + 1]);
  return true;
}

// Moves the stream to `target`, never past `end`. False when it had to stop short.
bool SeekWithin(TIEStream& stream, std::int64_t target, std::int64_t end) {
  stream.SetPosition(std::min(target, end));
  return target <= end;
}

// ---- image resources ----

// IPTC datasets (tag marker, record, dataset, size, data); a broken dataset
// ends the list.
void ParseIptc(std::span<const std::uint8_t> data, image::TIEIPTCInfoList& list) {
  io::TByteReader in(data);
  while (in.Remaining() > 0 && in.U8() == kIptcTagMarker) {
    const std::uint8_t record = in.U8();
    const std::uint8_t dataset = in.U8();
    const std::uint16_t size16 = in.U16BE();
    std::size_t size = size16;
    if (size16 & 0x8000) {
      // Extended dataset: the low bits give how many bytes hold the size.
      const int lengthBytes = size16 & 0x7FFF;
      if (lengthBytes < 1 || lengthBytes > 4) return;
      size = 0;
      for (int i = 0; i < lengthBytes; ++i) size = (size << 8) | in.U8();
    }
    const std::span<const std::uint8_t> bytes = in.Sub(size).Rest();
    if (in.Overrun()) return;
    list.push_back(image::TIEIPTCInfo{record, dataset, {bytes.begin(), bytes.end()}});
  }
}

// The JPEG thumbnail of resource 1036, decoded by the JPEG reader with its
// own record and failure flag: a broken thumbnail never fails the document.
std::unique_ptr<TIEBitmap> DecodeThumbnail(std::span<const std::uint8_t> data, const TIOParamsVals& params) {
  if (data.size() <= kThumbnailHeaderSize) return nullptr;
  io::TIEMemoryStream jpeg(data.subspan(kThumbnailHeaderSize));
  TIOParamsVals jpegParams;
  jpegParams.Limits = params.Limits;
  bool aborting = false;
  TIEProgressRec progress;
  progress.Aborting = &aborting;
  auto thumbnail = std::make_unique<TIEBitmap>();
  thumbnail->SetLocation(image::ieInMemory);
  JPEGReadStream(jpeg, *thumbnail, jpegParams, progress, false);
  if (aborting || thumbnail->IsEmpty()) return nullptr;
  return thumbnail;
}

struct ResourceFindings {
  int TransparentIndex = -1;
  bool ThumbnailUsed = false;
};

// Walks the resource blocks of a section held in memory. `start` is the
// section's position in the stream: blocks begin at even positions.
void WalkResources(std::span<const std::uint8_t> section, std::int64_t start, TIOParamsVals& params,
                   TIEBitmap* target, ResourceFindings& found) {
  io::TByteReader in(section);
  for (;;) {
    if ((start + static_cast<std::int64_t>(in.Position())) & 1) in.Skip(1);
    if (in.Remaining() < kResourceSignature.size()) break;
    const auto signature = in.Sub(kResourceSignature.size()).Rest();
    if (!std::equal(kResourceSignature.begin(), kResourceSignature.end(), signature.begin())) break;
    const int id = in.U16BE();
    // The name is a Pascal string padded to an even size, length byte
    // included; the usual empty name is two zero bytes.
    const std::size_t nameLength = in.U8();
    in.Skip((nameLength + 2) / 2 * 2 - 1);
    const std::uint32_t size = in.U32BE();
    if (in.Overrun() || size < 1 || size > in.Remaining()) break;
    const std::span<const std::uint8_t> data = in.Sub(size).Rest();
    switch (id) {
      case kResResolution:
        params.SetDpiX(static_cast<int>(io::U32BEAt(data, 0) >> 16));
        params.SetDpiY(static_cast<int>(io::U32BEAt(data, kResolutionVerticalOffset) >> 16));
        break;
      case kResIptc:
        params.IptcInfo.clear();
        ParseIptc(data, params.IptcInfo);
        break;
      case kResThumbnail:
        if (auto thumbnail = DecodeThumbnail(data, params)) {
          if (params.WantExifThumbnail && target != nullptr) {
            target->Assign(*thumbnail);
            found.ThumbnailUsed = true;
          }
          params.ExifThumbnail = std::move(thumbnail);
        }
        break;
      case kResIccProfile:
        params.InputProfile().LoadFromBuffer(data.data(), data.size());
        break;
      case kResTransparentIndex:
        if (data.size() >= 2) found.TransparentIndex = io::U16BEAt(data, 0);
        break;
      case kResXmp:
        params.XmpText.assign(data.begin(), data.end());
        break;
      default:
        break;
    }
  }
}

// ---- layers ----

struct PsdChannelInfo {
  int Id = 0;
  std::uint32_t Length = 0;
};

struct PsdLayerRecord {
  std::int32_t Top = 0, Left = 0, Bottom = 0, Right = 0;
  std::vector<PsdChannelInfo> Channels;
  int Opacity = 255;
  int Clipping = 0;
  int Flags = 0;
  std::string Name;
  std::int32_t MaskTop = 0, MaskLeft = 0, MaskBottom = 0, MaskRight = 0;
};

// Reads fixed fields from the stream up to a limit. Past the limit or the
// stream's end the missing bytes read as 0 and Short() is set.
class BoundedFields {
 public:
  BoundedFields(TIEStream& stream, std::int64_t end) : stream_(stream), end_(end) {}

  io::TByteReader Take(std::int64_t count) {
    const std::int64_t have = std::clamp<std::int64_t>(end_ - stream_.Position(), 0, count);
    buffer_.resize(static_cast<std::size_t>(have));
    const std::int64_t got = have > 0 ? std::max<std::int64_t>(0, stream_.Read(buffer_.data(), have)) : 0;
    buffer_.resize(static_cast<std::size_t>(got));
    if (got < count) short_ = true;
    return io::TByteReader(buffer_);
  }
  bool Short() const { return short_; }

 private:
  TIEStream& stream_;
  std::int64_t end_;
  std::vector<std::uint8_t> buffer_;
  bool short_ = false;
};

// The extra data of a record: layer mask, blending ranges, name; the
// additional information blocks after the name are dropped.
void ParseLayerExtra(io::TByteReader extra, PsdLayerRecord& record) {
  const std::uint32_t maskLength = extra.U32BE();
  io::TByteReader mask = extra.Sub(maskLength);
  if (maskLength >= 16) {
    record.MaskTop = mask.I32BE();
    record.MaskLeft = mask.I32BE();
    record.MaskBottom = mask.I32BE();
    record.MaskRight = mask.I32BE();
  }
  extra.Skip(extra.U32BE());  // blending ranges
  const std::size_t nameLength = extra.U8();
  const auto name = extra.Sub(nameLength).Rest();
  record.Name.assign(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(std::min(name.size(), kMaxLayerNameLength)));
}

bool ReadLayerRecord(BoundedFields& fields, PsdLayerRecord& record) {
  io::TByteReader fixed = fields.Take(kLayerRecordFixedBytes);
  record.Top = fixed.I32BE();
  record.Left = fixed.I32BE();
  record.Bottom = fixed.I32BE();
  record.Right = fixed.I32BE();
  const int channelCount = fixed.U16BE();
  if (fields.Short()) return false;
  io::TByteReader channels = fields.Take(std::int64_t(channelCount) * kChannelInfoBytes);
  if (fields.Short()) return false;
  record.Channels.resize(static_cast<std::size_t>(channelCount));
  for (PsdChannelInfo& c : record.Channels) {
    c.Id = static_cast<std::int16_t>(channels.U16BE());
    c.Length = channels.U32BE();
  }
  io::TByteReader blend = fields.Take(kLayerBlendBytes);
  blend.Skip(8);  // blend signature and mode key
  record.Opacity = blend.U8();
  record.Clipping = blend.U8();
  record.Flags = blend.U8();
  blend.Skip(1);
  const std::uint32_t extraLength = blend.U32BE();
  if (fields.Short()) return false;
  ParseLayerExtra(fields.Take(extraLength), record);
  return !fields.Short();
}

struct LayerSizes {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
};
LayerSizes SizeOf(std::int32_t top, std::int32_t left, std::int32_t bottom, std::int32_t right) {
  const std::int64_t w = std::int64_t(right) - left;
  const std::int64_t h = std::int64_t(bottom) - top;
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return {};
  return {w, h};
}

struct ReadState {
  TIOParamsVals& Params;
  TIEProgressRec& Progress;
  PsdLayout Layout;
  std::int64_t FileEnd = 0;
  // Buffer bytes handed out to layers so far.
  std::int64_t LayerBytes = 0;
  PlaneBuffers Work;
};

// Allocates a layer bitmap when the limits allow it and its channel data can
// back it; otherwise it stays empty and the layer is dropped.
bool AllocateLayerBitmap(ReadState& st, TIEBitmap& bitmap, LayerSizes size, TIEPixelKind format, bool alpha,
                         std::int64_t backingBytes) {
  if (size.Width == 0 || format == image::ieEmpty) return false;
  PsdLayout layout = st.Layout;
  layout.Format = format;
  const std::int64_t bytes = BufferBytesFor(layout, size.Width, size.Height, alpha);
  if (!st.Params.Limits.Allows(size.Width, size.Height, bytes)) return false;
  if (bytes > st.Params.Limits.BufferBudget() - st.LayerBytes) return false;
  if (!image::FileCanBack(size.Width * size.Height, backingBytes, BestPixelsPerByte(st.Layout.Depth))) return false;
  bitmap.SetLocation(image::ieInMemory);
  if (!bitmap.Allocate(static_cast<int>(size.Width), static_cast<int>(size.Height), format)) return false;
  st.LayerBytes += bytes;
  bitmap.Fill(0);
  if (alpha) bitmap.AlphaPlane();
  return true;
}

// Decodes one layer channel that starts at the stream's position and ends at `end`.
void DecodeLayerChannel(ReadState& st, TIEStream& stream, const ChannelSink& sink, int width, int height,
                        std::int64_t end) {
  if (sink.What == ChannelSink::kSkip || sink.Target == nullptr || end - stream.Position() < 2) return;
  const std::uint16_t compression = stream.ReadU16BE();
  PlaneSource p;
  p.Rows = height;
  p.RowBytes = StoredRowBytes(width, st.Layout.Depth);
  p.End = end;
  std::vector<std::uint16_t> counts;
  if (compression == kCompressionPackBits) {
    if (!ReadRowCounts(stream, height, end, counts)) return;
    p.PackBits = true;
    p.Counts = counts;
  } else if (compression != kCompressionRaw) {
    // ZIP data has no decoding path: the layer cannot be shown.
    sink.Target->Allocate(0, 0, image::ieEmpty);
    return;
  }
  DecodePlaneInto(stream, p, sink, width, st.Work, st.Progress);
}

// Reads the layer records and their channel data up to `end` into `layers`.
void ReadLayers(ReadState& st, TIEStream& stream, int count, std::int64_t end, TIELayerList& layers) {
  BoundedFields fields(stream, end);
  std::vector<PsdLayerRecord> records;
  // A record takes at least 34 bytes, which bounds the count by the data.
  records.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, (end - stream.Position()) / 34 + 1)));
  for (int i = 0; i < count; ++i) {
    PsdLayerRecord record;
    if (!ReadLayerRecord(fields, record)) return;
    records.push_back(std::move(record));
  }

  const bool decodable = st.Layout.Format != image::ieEmpty;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const PsdLayerRecord& r = records[i];
    const std::int64_t channelsStart = stream.Position();
    std::int64_t colorBytes = 0;
    bool hasAlpha = false;
    bool hasMask = false;
    for (const PsdChannelInfo& c : r.Channels) {
      if (c.Id >= 0 && c.Id < st.Layout.ColorChannels) colorBytes = std::max<std::int64_t>(colorBytes, c.Length);
      if (st.Layout.AlphaSlot && (c.Id == kChannelTransparency || c.Id == st.Layout.ColorChannels)) hasAlpha = true;
      if (c.Id == kChannelUserMask) hasMask = true;
    }
    const std::int64_t backing = std::min(colorBytes, end - channelsStart);

    TIELayer layer;
    layer.PosX = r.Left;
    layer.PosY = r.Top;
    layer.Opacity = r.Opacity;
    layer.Visible = (r.Flags & kLayerHiddenFlag) == 0;
    layer.Name = r.Name;
    layer.ClippingBase = r.Clipping == 0;
    const LayerSizes size = SizeOf(r.Top, r.Left, r.Bottom, r.Right);
    const bool haveBitmap =
        decodable && AllocateLayerBitmap(st, *layer.Bitmap, size, st.Layout.Format, hasAlpha, backing);

    TIELayer mask;
    mask.IsMask = true;
    mask.Visible = false;
    mask.PosX = r.MaskLeft;
    mask.PosY = r.MaskTop;
    const LayerSizes maskSize = SizeOf(r.MaskTop, r.MaskLeft, r.MaskBottom, r.MaskRight);
    bool haveMask = false;
    if (hasMask && decodable) {
      std::int64_t maskBytes = 0;
      for (const PsdChannelInfo& c : r.Channels)
        if (c.Id == kChannelUserMask) maskBytes = c.Length;
      haveMask = AllocateLayerBitmap(st, *mask.Bitmap, maskSize, image::ie8g, false,
                                     std::min(maskBytes, end - channelsStart));
    }

    std::int64_t at = channelsStart;
    for (const PsdChannelInfo& c : r.Channels) {
      const std::int64_t channelEnd = std::min(at + std::int64_t(c.Length), end);
      stream.SetPosition(at);
      ChannelSink sink;
      sink.Layout = st.Layout;
      int width = static_cast<int>(size.Width), height = static_cast<int>(size.Height);
      if (c.Id == kChannelUserMask) {
        if (haveMask) {
          sink.What = ChannelSink::kGray, sink.Target = mask.Bitmap.get();
          width = static_cast<int>(maskSize.Width), height = static_cast<int>(maskSize.Height);
        }
      } else if (haveBitmap && !layer.Bitmap->IsEmpty()) {
        if (c.Id >= 0 && c.Id < st.Layout.ColorChannels) {
          sink.What = ChannelSink::kColor, sink.Index = c.Id, sink.Target = layer.Bitmap.get();
        } else if (st.Layout.AlphaSlot && (c.Id == kChannelTransparency || c.Id == st.Layout.ColorChannels)) {
          sink.What = ChannelSink::kAlpha, sink.Target = layer.Bitmap.get();
        }
      }
      DecodeLayerChannel(st, stream, sink, width, height, channelEnd);
      at = channelEnd;
    }
    stream.SetPosition(at);

    layers.push_back(std::move(layer));
    if (hasMask) layers.push_back(std::move(mask));
    st.Progress.Report(static_cast<int>((std::int64_t(i) + 1) * 100 / std::max<std::size_t>(records.size(), 1)));
    if (st.Progress.IsAborting()) return;
  }
}

// Layers whose bitmap has no pixels go, with a mask layer that follows them.
void RemoveEmptyLayers(TIELayerList& layers) {
  TIELayerList kept;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (!layers[i].Bitmap->IsEmpty()) {
      kept.push_back(std::move(layers[i]));
    } else if (!layers[i].IsMask && i + 1 < layers.size() && layers[i + 1].IsMask) {
      ++i;
    }
  }
  layers = std::move(kept);
}

// The layer and mask information section: the layers are read when they are
// wanted, and a single layer also when they are not (its transparency is the
// document's).
void ReadLayerSection(ReadState& st, TIEStream& stream, TIELayerList* layers, bool loadLayers) {
  const std::int64_t lengthAt = stream.Position();
  if (st.FileEnd - lengthAt < 4) return;
  const std::uint32_t length = stream.ReadU32BE();
  const std::int64_t sectionEnd = std::min(lengthAt + 4 + std::int64_t(length), st.FileEnd);
  if (length >= 4 && layers != nullptr) {
    const std::int64_t infoAt = stream.Position();
    const std::uint32_t infoLength = stream.ReadU32BE();
    const std::int64_t infoEnd = std::min(infoAt + 4 + std::int64_t(infoLength), sectionEnd);
    if (infoEnd - stream.Position() >= 2) {
      // A negative count says the merged image's first extra channel is its transparency.
      const int count = std::abs(static_cast<int>(static_cast<std::int16_t>(stream.ReadU16BE())));
      if (count > 0 && (count == 1 || loadLayers)) {
        ReadLayers(st, stream, count, infoEnd, *layers);
        RemoveEmptyLayers(*layers);
      }
    }
  }
  stream.SetPosition(sectionEnd);
}

// ---- merged image ----

void SetPalette(TIEBitmap& bitmap, const std::vector<std::uint8_t>& palette) {
  for (int i = 0; i < kPsdPaletteEntries; ++i) {
    if (palette.size() == kPsdPaletteBytes) {
      bitmap.SetPaletteEntry(i, image::MakeColor(palette[i], palette[i + kPsdPaletteEntries],
                                                 palette[i + 2 * kPsdPaletteEntries]));
    } else {
      // Without a palette the indices are shown as gray levels.
      const auto v = static_cast<std::uint8_t>(i);
      bitmap.SetPaletteEntry(i, image::MakeColor(v, v, v));
    }
  }
}

// Alpha 0 exactly where the index is the transparent one.
void ApplyTransparentIndex(TIEBitmap& bitmap, int transparentIndex) {
  TIEBitmap* alpha = bitmap.AlphaPlane();
  if (alpha == nullptr) return;
  for (int y = 0; y < bitmap.Height(); ++y) {
    const std::uint8_t* index = bitmap.Scanline(y);
    std::uint8_t* a = alpha->Scanline(y);
    for (int x = 0; x < bitmap.Width(); ++x)
      if (index[x] == transparentIndex) a[x] = 0;
  }
}

void DecodeMerged(ReadState& st, TIEStream& stream, TIEBitmap& target, const PsdHeader& h,
                  const std::vector<std::uint8_t>& palette, int transparentIndex) {
  const PsdLayout& l = st.Layout;
  TIEProgressRec& progress = st.Progress;
  if (l.Format == image::ieEmpty) {
    progress.Fail(TIEFailureKind::Unsupported,
                  "depth " + std::to_string(h.Depth) + " in colour mode " + std::to_string(h.Mode) + " is not supported");
    return;
  }
  if (h.Channels < l.ColorChannels) {
    progress.Fail(TIEFailureKind::InvalidData, std::to_string(h.Channels) + " channels cannot hold colour mode " +
                                                    std::to_string(h.Mode));
    return;
  }
  if (st.FileEnd - stream.Position() < 2) {
    progress.Fail(TIEFailureKind::Truncated, "the file ends before the image data");
    return;
  }
  const std::uint16_t compression = stream.ReadU16BE();
  if (compression != kCompressionRaw && compression != kCompressionPackBits) {
    progress.Fail(TIEFailureKind::Unsupported, "image data compression " + std::to_string(compression) +
                                                   " (ZIP) is not supported");
    return;
  }
  const std::int64_t width = h.Width, height = h.Height;
  const bool alphaChannel = l.AlphaSlot && h.Channels > l.ColorChannels;
  const bool alpha = alphaChannel || (l.Format == image::ie8p && transparentIndex >= 0);
  if (!st.Params.Limits.Allows(width, height, BufferBytesFor(l, width, height, alpha))) {
    progress.Fail(TIEFailureKind::OverLimit,
                  std::to_string(width) + " × " + std::to_string(height) + " exceeds the picture limits");
    return;
  }
  const std::int64_t rowBytes = StoredRowBytes(width, l.Depth);
  std::vector<std::uint16_t> counts;
  if (compression == kCompressionPackBits) {
    if (!ReadRowCounts(stream, std::int64_t(h.Channels) * height, st.FileEnd, counts)) {
      progress.Fail(TIEFailureKind::Truncated, "the file ends inside the row table");
      return;
    }
    if (!image::FileCanBack(width * height, st.FileEnd - stream.Position(), BestPixelsPerByte(l.Depth))) {
      progress.Fail(TIEFailureKind::OverLimit, "the file is too short for a " + std::to_string(width) + " × " +
                                                   std::to_string(height) + " picture");
      return;
    }
  } else if (!image::PlainFileCanBack(rowBytes, height, st.FileEnd - stream.Position())) {
    progress.Fail(TIEFailureKind::OverLimit,
                  "the file is too short for a " + std::to_string(width) + " × " + std::to_string(height) + " picture");
    return;
  }
  if (!target.Allocate(static_cast<int>(width), static_cast<int>(height), l.Format)) {
    progress.Fail(TIEFailureKind::OverLimit, "no memory for a " + std::to_string(width) + " × " +
                                                 std::to_string(height) + " picture");
    return;
  }
  if (l.Format == image::ie8p) SetPalette(target, palette);
  if (alpha) target.AlphaPlane();

  // The channels are stored one after the other. They are decoded in bands
  // of rows, each channel from its own place in the file, and each band is
  // put into the buffer row by row while those rows are still in the cache.
  struct MergedPlane {
    ChannelSink Sink;
    PlaneSource Source;
    int Channel = 0;
    std::int64_t Offset = 0;
    bool Ended = false;
  };
  const int w = static_cast<int>(width), rows = static_cast<int>(height);
  std::vector<MergedPlane> planes;
  std::int64_t offset = stream.Position();
  for (int c = 0; c < h.Channels; ++c) {
    MergedPlane plane;
    plane.Channel = c;
    plane.Offset = offset;
    plane.Sink.Layout = l;
    plane.Sink.Target = &target;
    if (c < l.ColorChannels) {
      plane.Sink.What = ChannelSink::kColor, plane.Sink.Index = c;
    } else if (alphaChannel && c == l.ColorChannels) {
      plane.Sink.What = ChannelSink::kAlpha;
    }
    plane.Source.Rows = rows;
    plane.Source.RowBytes = rowBytes;
    plane.Source.End = st.FileEnd;
    if (!counts.empty()) {
      plane.Source.PackBits = true;
      plane.Source.Counts =
          std::span<const std::uint16_t>(counts).subspan(std::size_t(c) * std::size_t(rows), std::size_t(rows));
    }
    offset += PlaneBytes(plane.Source);
    if (plane.Sink.What != ChannelSink::kSkip) planes.push_back(plane);
  }

  // 8-bit red, green and blue go into the buffer's pixels in one pass.
  const bool rgb = l.Format == image::ie24RGB && planes.size() >= 3 && planes[0].Channel == 0 &&
                   planes[1].Channel == 1 && planes[2].Channel == 2;
  const int bandRows = static_cast<int>(std::clamp<std::int64_t>(kBandBytes / rowBytes, 1, rows));
  const auto bandBytes = static_cast<std::size_t>(bandRows * rowBytes);
  std::vector<std::vector<std::uint8_t>> bands(planes.size(), std::vector<std::uint8_t>(bandBytes));
  int shortRow = rows, shortChannel = 0;
  for (int y0 = 0; y0 < rows; y0 += bandRows) {
    const int n = std::min(bandRows, rows - y0);
    for (std::size_t i = 0; i < planes.size(); ++i) {
      MergedPlane& plane = planes[i];
      std::uint8_t* band = bands[i].data();
      int got = 0;
      if (!plane.Ended) {
        stream.SetPosition(std::min(plane.Offset, st.FileEnd));
        PlaneSource part = plane.Source;
        part.Rows = n;
        if (part.PackBits) part.Counts = plane.Source.Counts.subspan(std::size_t(y0), std::size_t(n));
        got = DecodePlane(
            stream, part, [&](int y) { return band + std::size_t(y) * std::size_t(rowBytes); },
            [](int, const std::uint8_t*) {}, st.Work, progress);
        if (progress.IsAborting()) return;
        plane.Offset = stream.Position();
        if (got < n) {
          plane.Ended = true;
          if (y0 + got < shortRow) shortRow = y0 + got, shortChannel = plane.Channel;
        }
      }
      // Rows the file does not hold stay zero.
      std::memset(band + std::size_t(got) * std::size_t(rowBytes), 0, std::size_t(n - got) * std::size_t(rowBytes));
    }
    for (int r = 0; r < n; ++r) {
      const std::size_t at = std::size_t(r) * std::size_t(rowBytes);
      std::size_t i = 0;
      if (rgb) {
        InterleaveBgr(target.Scanline(y0 + r), bands[0].data() + at, bands[1].data() + at, bands[2].data() + at, w);
        i = 3;
      }
      for (; i < planes.size(); ++i) planes[i].Sink.PutRow(y0 + r, bands[i].data() + at, w);
    }
  }
  // A channel that is not decoded still has to be in the file.
  const bool truncated = shortRow < rows || offset > st.FileEnd;
  if (shortRow < rows) {
    progress.Fail(TIEFailureKind::Truncated, "file ends at row " + std::to_string(shortRow) + " of " +
                                                 std::to_string(rows) + " in channel " + std::to_string(shortChannel));
  }
  if (l.Format == image::ie8p && transparentIndex >= 0) ApplyTransparentIndex(target, transparentIndex);
  if (truncated && !progress.IsAborting())
    progress.Fail(TIEFailureKind::Truncated, "the file ends inside the image data");
}

}  // namespace

bool IsPSDStream(TIEStream& stream) {
  const std::int64_t start = stream.Position();
  PsdHeader h;
  const bool complete = ReadHeader(stream, h);
  stream.SetPosition(start);
  return complete && h.Version == kPsdVersion && HeaderFieldsAccepted(h);
}

void PSDReadStream(TIEStream& stream, TIEBitmap* bitmap, TIOParamsVals& params, TIELayerList* layers, bool loadLayers,
                   TIEProgressRec& progress) {
  progress.Report(0);
  PsdHeader h;
  const bool complete = ReadHeader(stream, h);
  if (!HeaderFieldsAccepted(h)) {
    progress.Fail(TIEFailureKind::InvalidData, complete ? "not a PSD header" : "the file ends inside the header");
    return;
  }
  if (h.Version == kPsbVersion) {
    progress.Fail(TIEFailureKind::Unsupported, "large document format (version 2) is not supported");
    return;
  }
  if (h.Version != kPsdVersion || !complete) {
    progress.Fail(TIEFailureKind::InvalidData, "not a PSD header");
    return;
  }
  if (h.Width == 0 || h.Height == 0 || h.Width > INT32_MAX || h.Height > INT32_MAX) {
    progress.Fail(TIEFailureKind::InvalidData, "the picture has no size");
    return;
  }

  // A buffer that cannot hold every pixel format (a device bitmap, wrapped
  // foreign memory) gets the result at the end, converted as it needs.
  std::unique_ptr<TIEBitmap> privateBuffer;
  TIEBitmap* target = bitmap;
  if (bitmap != nullptr && (bitmap->WrapsForeignBitmap() || bitmap->Location() == image::ieTBitmap)) {
    privateBuffer = std::make_unique<TIEBitmap>();
    privateBuffer->SetLocation(image::ieInMemory);
    target = privateBuffer.get();
  }

  params.Width = params.SourceWidth = static_cast<int>(h.Width);
  params.Height = params.SourceHeight = static_cast<int>(h.Height);
  params.BitsPerSample = h.Depth;
  params.SamplesPerPixel = h.Channels;
  params.SetDpiX(96);
  params.SetDpiY(96);
  params.SetImageCount(1);

  ReadState st{params, progress, LayoutFor(h.Depth, h.Mode), stream.Size(), 0, {}};

  // Colour mode data.
  if (st.FileEnd - stream.Position() < 4) {
    progress.Fail(TIEFailureKind::Truncated, "the file ends after the header");
    return;
  }
  std::vector<std::uint8_t> palette;
  const std::uint32_t colorModeLength = stream.ReadU32BE();
  if (colorModeLength == kPsdPaletteBytes && st.FileEnd - stream.Position() >= kPsdPaletteBytes) {
    palette = stream.ReadBytes(kPsdPaletteBytes);
  } else if (!SeekWithin(stream, stream.Position() + colorModeLength, st.FileEnd)) {
    progress.Fail(TIEFailureKind::Truncated, "the file ends inside the colour mode data");
    return;
  }

  // Image resources.
  ResourceFindings found;
  if (st.FileEnd - stream.Position() >= 4) {
    const std::uint32_t length = stream.ReadU32BE();
    const std::int64_t start = stream.Position();
    const std::int64_t have = std::min<std::int64_t>(length, st.FileEnd - start);
    const std::vector<std::uint8_t> section = stream.ReadBytes(have);
    WalkResources(section, start, params, target, found);
    stream.SetPosition(start + have);
  }
  if (found.ThumbnailUsed) {
    params.Width = target->Width();
    params.Height = target->Height();
  }

  const bool returnLayers = loadLayers && layers != nullptr && !found.ThumbnailUsed;
  ReadLayerSection(st, stream, found.ThumbnailUsed ? nullptr : layers, returnLayers);
  if (progress.IsAborting()) return;

  const bool layersReturned = returnLayers && !layers->empty();
  if (target != nullptr && !layersReturned && !found.ThumbnailUsed) {
    DecodeMerged(st, stream, *target, h, palette, found.TransparentIndex);
  }

  if (layers != nullptr && st.Layout.Format == image::ie8p) {
    for (TIELayer& layer : *layers)
      if (!layer.IsMask && layer.Bitmap->PixelFormat() == image::ie8p) SetPalette(*layer.Bitmap, palette);
  }
  if (!params.NativePixelFormat) {
    if (layers != nullptr)
      for (TIELayer& layer : *layers)
        if (!layer.IsMask && layer.Bitmap->PixelFormat() != image::ie1g) layer.Bitmap->ChangePixelFormat(image::ie24RGB);
    if (target != nullptr && !found.ThumbnailUsed && !target->IsEmpty() && target->PixelFormat() != image::ie1g)
      target->ChangePixelFormat(image::ie24RGB);
  }
  if (privateBuffer && !privateBuffer->IsEmpty()) bitmap->Assign(*privateBuffer);
}

void PSDLoadToView(io::TIEReadContext& context) {
  TIOParamsVals& params = context.Params;
  image::TIELayerList* view = context.ViewLayers;
  const bool toView = params.PsdLoadLayers && view != nullptr;
  if (toView && params.PsdReplaceLayers) view->clear();

  // Without a view to take them, layers would leave the buffer empty: the
  // merged image is read instead.
  TIELayerList layers;
  PSDReadStream(context.Stream, &context.Bitmap, params, &layers, toView, context.Progress);

  if (toView && !layers.empty()) {
    if (layers.front().PosX != 0 || layers.front().PosY != 0) {
      // The first layer does not start at the corner: a transparent
      // background of the canvas size goes below it.
      TIELayer background;
      if (background.Bitmap->Allocate(params.Width, params.Height, image::ie24RGB)) {
        background.Bitmap->Fill(0);
        if (TIEBitmap* alpha = background.Bitmap->AlphaPlane()) alpha->Fill(0);
      }
      view->push_back(std::move(background));
    }
    for (TIELayer& layer : layers) view->push_back(std::move(layer));
    // The view's first layer is its buffer: a replaced stack shows there.
    if (params.PsdReplaceLayers) context.Bitmap.Assign(*view->front().Bitmap);
    return;
  }

  std::size_t colorLayers = 0;
  const TIELayer* single = nullptr;
  for (const TIELayer& layer : layers) {
    if (layer.IsMask) continue;
    ++colorLayers;
    single = &layer;
  }
  if (colorLayers != 1 || params.WantExifThumbnail || context.Bitmap.IsEmpty() || context.Progress.IsAborting())
    return;
  // The document's transparency is its single layer's, placed where the
  // layer sits; the canvas it does not cover is clear. An opaque layer over
  // the whole canvas leaves the picture without transparency.
  TIEBitmap& source = *single->Bitmap;
  TIEBitmap* sourceAlpha = source.HasAlphaPlane() ? source.AlphaPlane() : nullptr;
  if (sourceAlpha == nullptr && single->PosX <= 0 && single->PosY <= 0 &&
      std::int64_t(single->PosX) + source.Width() >= context.Bitmap.Width() &&
      std::int64_t(single->PosY) + source.Height() >= context.Bitmap.Height())
    return;
  TIEBitmap* alpha = context.Bitmap.AlphaPlane();
  if (alpha == nullptr) return;
  alpha->Fill(0);
  const int x0 = std::max(0, single->PosX), y0 = std::max(0, single->PosY);
  const int x1 = static_cast<int>(std::min<std::int64_t>(alpha->Width(), std::int64_t(single->PosX) + source.Width()));
  const int y1 = static_cast<int>(std::min<std::int64_t>(alpha->Height(), std::int64_t(single->PosY) + source.Height()));
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* a = alpha->Scanline(y);
    if (sourceAlpha == nullptr) {
      std::memset(a + x0, 255, std::size_t(std::max(0, x1 - x0)));
      continue;
    }
    const std::uint8_t* s = sourceAlpha->Scanline(y - single->PosY);
    for (int x = x0; x < x1; ++x) a[x] = s[x - single->PosX];
  }
  context.Bitmap.AlphaAllOpaque = false;
}

}  // namespace tintavo::formats
