// The layer and mask information section: layer records, their channels
// and user masks.
#include <string>
#include <utility>

#include "formats/psd/psd_channels.h"
#include "io/byte_reader.h"
#include "io/truncation.h"

namespace tintavo::formats::psd_detail {
namespace {

constexpr int kChannelTransparency = -1;
constexpr int kChannelUserMask = -2;
constexpr std::uint8_t kLayerHiddenFlag = 0x02;
constexpr std::size_t kLayerRecordFixedBytes = 18;  // rectangle and channel count
constexpr std::size_t kChannelInfoBytes = 6;
constexpr std::size_t kLayerBlendBytes = 16;  // blend signature, key, opacity, clipping, flags, filler, extra length
constexpr std::size_t kMaxLayerNameLength = 1023;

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
  const int rows = DecodePlaneInto(stream, p, sink, width, st.Work, st.Progress);
  if (rows < height && !st.Progress.IsAborting())
    io::ReportTruncated(st.Progress, io::EndsAtRowText(rows, height) + " of a layer");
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

// Tagged blocks that say the merged image carries transparency: the
// merged-transparency markers, or a 16- or 32-bit layer info (a document of
// those depths keeps its layers there) whose count is negative.
constexpr std::uint32_t kBlockMergedTransparency = io::BoxType("Mtrn");
constexpr std::uint32_t kBlockMergedTransparency16 = io::BoxType("Mt16");
constexpr std::uint32_t kBlockMergedTransparency32 = io::BoxType("Mt32");
constexpr std::uint32_t kBlockLayers16 = io::BoxType("Lr16");
constexpr std::uint32_t kBlockLayers32 = io::BoxType("Lr32");
constexpr std::uint32_t kBlockSignature = io::BoxType("8BIM");
constexpr std::uint32_t kBlockSignature64 = io::BoxType("8B64");
constexpr std::int64_t kBlockHeaderBytes = 12;  // signature, key, length

// Walks the document's tagged blocks from `at` to `end`.
void ReadDocumentBlocks(TIEStream& stream, std::int64_t at, std::int64_t end, LayerSectionFacts& facts) {
  while (end - at >= kBlockHeaderBytes) {
    stream.SetPosition(at);
    const std::uint32_t signature = stream.ReadU32BE();
    const std::uint32_t key = stream.ReadU32BE();
    const std::uint32_t length = stream.ReadU32BE();
    if (signature != kBlockSignature && signature != kBlockSignature64) return;
    if (key == kBlockMergedTransparency || key == kBlockMergedTransparency16 || key == kBlockMergedTransparency32)
      facts.MergedTransparency = true;
    if ((key == kBlockLayers16 || key == kBlockLayers32) && length >= 2 && end - stream.Position() >= 2 &&
        static_cast<std::int16_t>(stream.ReadU16BE()) < 0)
      facts.MergedTransparency = true;
    at += kBlockHeaderBytes + std::int64_t(length);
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

}  // namespace

// The layer and mask information section: the layers are read when they are
// wanted, and a single layer also when they are not (its transparency is the
// document's).
LayerSectionFacts ReadLayerSection(ReadState& st, TIEStream& stream, TIELayerList* layers, bool loadLayers) {
  LayerSectionFacts facts;
  const std::int64_t lengthAt = stream.Position();
  if (st.FileEnd - lengthAt < 4) return facts;
  const std::uint32_t length = stream.ReadU32BE();
  const std::int64_t sectionEnd = std::min(lengthAt + 4 + std::int64_t(length), st.FileEnd);
  if (length >= 4 && sectionEnd - stream.Position() >= 4) {
    const std::int64_t infoAt = stream.Position();
    const std::uint32_t infoLength = stream.ReadU32BE();
    const std::int64_t infoEnd = std::min(infoAt + 4 + std::int64_t(infoLength), sectionEnd);
    if (infoEnd - stream.Position() >= 2) {
      // A negative count says the merged image's first extra channel is its transparency.
      const int signedCount = static_cast<std::int16_t>(stream.ReadU16BE());
      if (signedCount < 0) facts.MergedTransparency = true;
      const int count = std::abs(signedCount);
      if (layers != nullptr && count > 0 && (count == 1 || loadLayers)) {
        ReadLayers(st, stream, count, infoEnd, *layers);
        RemoveEmptyLayers(*layers);
      }
    }
    // The global layer mask, then the document's tagged blocks.
    if (sectionEnd - infoEnd >= 4) {
      stream.SetPosition(infoEnd);
      const std::int64_t blocksAt = infoEnd + 4 + std::int64_t(stream.ReadU32BE());
      ReadDocumentBlocks(stream, blocksAt, sectionEnd, facts);
    }
  }
  stream.SetPosition(sectionEnd);
  return facts;
}

}  // namespace tintavo::formats::psd_detail
