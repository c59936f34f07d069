#include "formats/psd/psd.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "formats/jpeg_codec/jpeg_decode.h"
#include "formats/metadata/iptc.h"
#include "formats/psd/psd_channels.h"
#include "image/limits.h"
#include "io/byte_reader.h"

namespace tintavo::formats {
namespace {

using namespace psd_detail;

constexpr int kPsdHeaderSize = 26;
constexpr std::array<std::uint8_t, 4> kPsdSignature = {'8', 'B', 'P', 'S'};
constexpr int kPsdVersion = 1;
// Version 2 is the large document format, with 64-bit section lengths.
constexpr int kPsbVersion = 2;
constexpr int kPsdMaxChannels = 24;
// Depths up to 32 (floating point) are documents; which of them are decoded
// is the reader's business, so that the reason names the depth.
constexpr int kPsdMaxDepth = 32;
constexpr int kPsdModeCount = 10;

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

// The tests of the content probe but the depth's; the version is checked by
// the caller so that a large document gets its own reason.
bool HeaderShapeAccepted(const PsdHeader& h) {
  return h.SignatureOk && h.Channels >= 1 && h.Channels <= kPsdMaxChannels && h.Mode < kPsdModeCount;
}

bool HeaderFieldsAccepted(const PsdHeader& h) {
  return HeaderShapeAccepted(h) && h.Depth >= 1 && h.Depth <= kPsdMaxDepth;
}

// The depths with a decoding path: bitmap, 8 and 16 bits, 32-bit floats.
bool DepthDecoded(int depth) { return depth == 1 || depth == 8 || depth == 16 || depth == 32; }

bool ReadHeader(TIEStream& stream, PsdHeader& header) {
  std::array<std::uint8_t, kPsdHeaderSize> raw{};
  const std::int64_t got = io::ReadZeroFilled(stream, raw.data(), kPsdHeaderSize);
  header = ParseHeader(raw);
  return got == kPsdHeaderSize;
}
// ---- image resources ----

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
        ParseIptcDatasets(data, params.IptcInfo);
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
  if (!complete || !HeaderShapeAccepted(h)) {
    progress.Fail(TIEFailureKind::InvalidData, complete ? "not a PSD header" : "the file ends inside the header");
    return;
  }
  if (h.Version == kPsbVersion) {
    progress.Fail(TIEFailureKind::Unsupported, "large document format (version 2) is not supported");
    return;
  }
  if (h.Version != kPsdVersion) {
    progress.Fail(TIEFailureKind::InvalidData, "not a PSD header");
    return;
  }
  if (!DepthDecoded(h.Depth)) {
    progress.Fail(TIEFailureKind::Unsupported, "depth " + std::to_string(h.Depth) + " is not decoded");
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
  const LayerSectionFacts section =
      ReadLayerSection(st, stream, found.ThumbnailUsed ? nullptr : layers, returnLayers);
  if (progress.IsAborting()) return;

  const bool layersReturned = returnLayers && !layers->empty();
  if (target != nullptr && !layersReturned && !found.ThumbnailUsed) {
    DecodeMerged(st, stream, *target, h, palette, found.TransparentIndex, section.MergedTransparency);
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
