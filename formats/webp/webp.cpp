#include "formats/webp/webp.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/shared/picture_buffer.h"
#include "formats/shared/whole_stream.h"
#include "formats/metadata/exif.h"
#include "image/limits.h"
#include "image/owned.h"
#include "image/settings.h"
#include "io/truncation.h"

namespace tintavo::formats {
namespace {

using image::TIEFailureKind;

constexpr int kSignatureBytes = 12;
constexpr int kChunkHeaderBytes = 8;
// A lossless picture whose Huffman codes each hold a single symbol spends no
// bits on its pixels at all, so a file of a few dozen bytes can announce the
// largest canvas WebP allows (16383 × 16383). The file check only throws out
// pictures announced by next to nothing; the limits are what bound the rest.
constexpr std::int64_t kBestPixelsPerByte = std::int64_t(1) << 24;
// Bytes per pixel libwebp holds beside our buffer: a lossless picture is
// decoded whole as 32-bit pixels (back references reach every earlier
// pixel), a lossy one with transparency keeps a full alpha plane.
constexpr std::int64_t kCodecBytesPerPixel = 4;
// The animation decoder keeps the canvas twice in 32 bits (the frame being
// drawn and the one before it), beside what the frame's own decode holds.
constexpr std::int64_t kAnimationBytesPerPixel = 8;

bool HasSignature(const std::uint8_t* head, std::int64_t count) {
  return count >= kSignatureBytes && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
}

// libwebp reports a status code and no text: the code becomes the reason.
std::string StatusText(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK:
      return "ok";
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "suspended";
    case VP8_STATUS_USER_ABORT:
      return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
  }
  return "status " + std::to_string(static_cast<int>(status));
}

TIEFailureKind KindOf(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA:
    case VP8_STATUS_SUSPENDED:
      return TIEFailureKind::Truncated;
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return TIEFailureKind::Unsupported;
    case VP8_STATUS_OUT_OF_MEMORY:
      return TIEFailureKind::OverLimit;
    default:
      return TIEFailureKind::InvalidData;
  }
}

// RAII owners of libwebp's handles.
using Demuxer = image::TOwned<WebPDemuxer, WebPDemuxDelete>;
using IDecoder = image::TOwned<WebPIDecoder, WebPIDelete>;
using AnimDecoder = image::TOwned<WebPAnimDecoder, WebPAnimDecoderDelete>;

// Frees the buffer libwebp allocated for its output, if it did.
struct OutputBufferGuard {
  WebPDecBuffer* Buffer;
  ~OutputBufferGuard() { WebPFreeDecBuffer(Buffer); }
};

// The chunk `fourcc` (first of its kind) as stored, or empty.
std::vector<std::uint8_t> ChunkBytes(WebPDemuxer* demux, const char* fourcc) {
  WebPChunkIterator chunk;
  std::vector<std::uint8_t> bytes;
  if (WebPDemuxGetChunk(demux, fourcc, 1, &chunk) && chunk.chunk.bytes != nullptr)
    bytes.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
  WebPDemuxReleaseChunkIterator(&chunk);
  return bytes;
}

// Blue, green, red, alpha rows into the 24-bit buffer and its alpha plane.
void SplitRows(const std::uint8_t* bgra, std::size_t stride, int rows, int width, image::TIEBitmap& bitmap,
               image::TIEBitmap& alpha) {
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* src = bgra + stride * static_cast<std::size_t>(y);
    std::uint8_t* dst = bitmap.Scanline(y);
    std::uint8_t* a = alpha.Scanline(y);
    for (int x = 0; x < width; ++x, src += 4, dst += 3) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      a[x] = src[3];
    }
  }
}

// Rows of the buffer follow each other at RowBytes: libwebp can write them
// in place.
bool RowsContiguous(image::TIEBitmap& bitmap) {
  if (bitmap.IsChunked()) return false;
  const std::int64_t stride = bitmap.RowBytes();
  for (int y = 1; y < bitmap.Height(); ++y)
    if (bitmap.Scanline(y) - bitmap.Scanline(y - 1) != stride) return false;
  return true;
}

// A still picture, through the incremental decoder so that a cut file keeps
// the rows it holds.
void DecodeStill(const std::vector<std::uint8_t>& data, int width, int height, bool withAlpha,
                 image::TIEBitmap& bitmap, io::TIEProgressRec& progress) {
  if (!AllocatePicture(bitmap, width, height, image::ie24RGB, withAlpha, progress)) return;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    progress.Fail(TIEFailureKind::MissingCodec, "libwebp's decoder does not match its header");
    return;
  }
  OutputBufferGuard guard{&config.output};
  std::vector<std::uint8_t> work;
  const bool direct = !withAlpha && RowsContiguous(bitmap);
  const std::size_t rowBytes = static_cast<std::size_t>(width) * (withAlpha ? 4 : 3);
  config.output.colorspace = withAlpha ? MODE_BGRA : MODE_BGR;
  config.output.is_external_memory = 1;
  if (direct) {
    config.output.u.RGBA.rgba = bitmap.Scanline(0);
    config.output.u.RGBA.stride = bitmap.RowBytes();
    config.output.u.RGBA.size = static_cast<std::size_t>(bitmap.RowBytes()) * static_cast<std::size_t>(height);
  } else {
    work.resize(rowBytes * static_cast<std::size_t>(height));
    config.output.u.RGBA.rgba = work.data();
    config.output.u.RGBA.stride = static_cast<int>(rowBytes);
    config.output.u.RGBA.size = work.size();
  }
  IDecoder decoder(WebPIDecode(nullptr, 0, &config));
  if (!decoder) {
    progress.Fail(TIEFailureKind::InvalidData, "libwebp: the decoder cannot be set up");
    return;
  }
  const VP8StatusCode status = WebPIUpdate(decoder.get(), data.data(), data.size());
  int rows = 0;
  if (WebPIDecGetRGB(decoder.get(), &rows, nullptr, nullptr, nullptr) == nullptr) rows = 0;
  rows = std::clamp(rows, 0, height);
  if (!direct) {
    if (withAlpha) {
      SplitRows(work.data(), rowBytes, rows, width, bitmap, *bitmap.AlphaPlane());
    } else {
      for (int y = 0; y < rows; ++y)
        std::memcpy(bitmap.Scanline(y), work.data() + rowBytes * static_cast<std::size_t>(y), rowBytes);
    }
  }
  if (status == VP8_STATUS_OK) return;
  if (status == VP8_STATUS_SUSPENDED) {
    // A cut still picture shows the rows it holds, black below them; one
    // that ends before its first row is no picture.
    if (rows == 0) {
      progress.Fail(TIEFailureKind::Truncated, io::EndsAtRowText(rows, height));
      return;
    }
    io::FillMissingRows(bitmap, rows, 0);
    io::ReportTruncated(progress, io::EndsAtRowText(rows, height));
    return;
  }
  progress.Fail(KindOf(status), "libwebp: " + StatusText(status));
}

// Frames 0 … index drawn on the canvas by libwebp's animation decoder.
void DecodeFrame(const std::vector<std::uint8_t>& data, int index, int frameCount, image::TIEBitmap& bitmap,
                 io::TIEProgressRec& progress) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) {
    progress.Fail(TIEFailureKind::MissingCodec, "libwebp's animation decoder does not match its header");
    return;
  }
  options.color_mode = MODE_BGRA;
  options.use_threads = 0;
  const WebPData webpData{data.data(), data.size()};
  AnimDecoder decoder(WebPAnimDecoderNew(&webpData, &options));
  if (!decoder) {
    progress.Fail(TIEFailureKind::InvalidData, "libwebp cannot read the animation");
    return;
  }
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width == 0 || info.canvas_height == 0) {
    progress.Fail(TIEFailureKind::InvalidData, "libwebp cannot read the animation");
    return;
  }
  const int width = static_cast<int>(info.canvas_width);
  const int height = static_cast<int>(info.canvas_height);
  std::uint8_t* canvas = nullptr;
  for (int i = 0; i <= index; ++i) {
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || canvas == nullptr) {
      progress.Fail(TIEFailureKind::InvalidData, "libwebp cannot decode frame " + std::to_string(i));
      return;
    }
    progress.Report(static_cast<int>(std::int64_t(i + 1) * 100 / frameCount));
    if (progress.IsAborting()) return;
  }
  if (!AllocatePicture(bitmap, width, height, image::ie24RGB, true, progress)) return;
  SplitRows(canvas, static_cast<std::size_t>(width) * 4, height, width, bitmap, *bitmap.AlphaPlane());
}

void ReadWebp(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
              io::TIEProgressRec& progress, bool preview) {
  const std::int64_t fileBytes = std::max<std::int64_t>(0, stream.Size() - stream.Position());
  // libwebp works on the whole file in memory.
  std::vector<std::uint8_t> data;
  if (!ReadRestOfStream(stream, params.Limits, data, &progress)) return;
  if (!HasSignature(data.data(), static_cast<std::int64_t>(data.size()))) {
    progress.Fail(TIEFailureKind::InvalidData, "no WebP signature");
    return;
  }

  const WebPData webpData{data.data(), data.size()};
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  Demuxer demux(WebPDemuxPartial(&webpData, &state));
  if (!demux || state == WEBP_DEMUX_PARSE_ERROR) {
    progress.Fail(TIEFailureKind::InvalidData, "libwebp cannot parse the WebP chunks");
    return;
  }
  if (state == WEBP_DEMUX_PARSING_HEADER) {
    progress.Fail(TIEFailureKind::Truncated, "file ends inside the WebP header");
    return;
  }
  const std::uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
  const std::int64_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const std::int64_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  const bool animated = (flags & ANIMATION_FLAG) != 0;
  // Frames complete in a cut file; the whole count once every chunk is in.
  const int frameCount = static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT));
  if (width <= 0 || height <= 0) {
    progress.Fail(TIEFailureKind::InvalidData, "the WebP canvas is empty");
    return;
  }

  WebPIterator frame;
  const bool haveFrame = WebPDemuxGetFrame(demux.get(), 1, &frame) != 0;
  WebPBitstreamFeatures features;
  VP8StatusCode featureStatus = VP8_STATUS_NOT_ENOUGH_DATA;
  if (haveFrame) featureStatus = WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &features);
  WebPDemuxReleaseIterator(&frame);
  if (featureStatus != VP8_STATUS_OK) {
    progress.Fail(KindOf(featureStatus), "libwebp cannot read the first frame's header: " + StatusText(featureStatus));
    return;
  }
  const bool withAlpha = animated || features.has_alpha != 0 || (flags & ALPHA_FLAG) != 0;

  params.SetImageCount(animated ? std::max(frameCount, 1) : 1);
  params.BitsPerSample = 8;
  params.SamplesPerPixel = withAlpha ? 4 : 3;
  params.SetDpiX(image::GlobalSettings().DefaultDpiX);
  params.SetDpiY(image::GlobalSettings().DefaultDpiY);
  params.FreeColorMap();
  params.Width = params.SourceWidth = static_cast<int>(width);
  params.Height = params.SourceHeight = static_cast<int>(height);
  params.WebpLossless = features.format == 2;
  params.WebpHasAlpha = withAlpha;
  params.WebpAnimated = animated;
  params.WebpFrameCount = animated ? frameCount : 1;
  params.WebpLoopCount = animated ? static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_LOOP_COUNT)) : 0;
  params.WebpExif = ChunkBytes(demux.get(), "EXIF");
  ReadExifTiff(params.WebpExif.data(), params.WebpExif.size(), params);
  params.WebpXmp = ChunkBytes(demux.get(), "XMP ");
  const std::vector<std::uint8_t> icc = ChunkBytes(demux.get(), "ICCP");
  if (!icc.empty()) params.InputProfile().LoadFromBuffer(icc.data(), icc.size());

  const int index = animated ? params.ImageIndex : 0;
  if (animated) {
    if (state != WEBP_DEMUX_DONE) {
      progress.Fail(TIEFailureKind::Truncated, "file ends after " + std::to_string(frameCount) + " complete frames");
      return;
    }
    if (index < 0 || index >= frameCount) {
      progress.Fail(TIEFailureKind::InvalidData, "frame " + std::to_string(index) + " asked of an animation of " +
                                                     std::to_string(frameCount));
      return;
    }
    WebPIterator wanted;
    if (WebPDemuxGetFrame(demux.get(), index + 1, &wanted)) params.WebpFrameDuration = wanted.duration;
    WebPDemuxReleaseIterator(&wanted);
  }
  if (preview) return;

  const std::int64_t pixels = width * height;
  const std::int64_t bufferBytes = image::BytesOf(height, image::RowBytesFor(width, 24)) +
                                   (withAlpha ? image::BytesOf(height, image::RowBytesFor(width, 8)) : 0);
  // Transparency and animations pass through a 32-bit copy of the picture.
  const std::int64_t codecBytes =
      image::BytesOf(pixels, kCodecBytesPerPixel + (withAlpha ? 4 : 0) + (animated ? kAnimationBytesPerPixel : 0));
  if (!image::FileCanBack(pixels, fileBytes, kBestPixelsPerByte)) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return;
  }
  if (!params.Limits.Allows(width, height, bufferBytes + codecBytes)) {
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }
  progress.Begin(1);
  if (animated)
    DecodeFrame(data, index, frameCount, bitmap, progress);
  else
    DecodeStill(data, static_cast<int>(width), static_cast<int>(height), withAlpha, bitmap, progress);
}

}  // namespace

void WEBPReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                    io::TIEProgressRec& progress, bool preview) {
  ReadWebp(stream, bitmap, params, progress, preview);
}

int WEBPImageCount(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  const std::int64_t size = stream.Size();
  std::uint8_t head[kSignatureBytes] = {};
  int frames = 0;
  bool picture = false;
  if (io::ReadZeroFilled(stream, head, kSignatureBytes) == kSignatureBytes && HasSignature(head, kSignatureBytes)) {
    std::int64_t at = start + kSignatureBytes;
    while (at + kChunkHeaderBytes <= size) {
      stream.SetPosition(at);
      std::uint8_t chunk[kChunkHeaderBytes] = {};
      if (io::ReadZeroFilled(stream, chunk, kChunkHeaderBytes) != kChunkHeaderBytes) break;
      const std::uint32_t length = chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) | (std::uint32_t(chunk[7]) << 24);
      if (std::memcmp(chunk, "ANMF", 4) == 0) ++frames;
      if (std::memcmp(chunk, "VP8 ", 4) == 0 || std::memcmp(chunk, "VP8L", 4) == 0) picture = true;
      // Chunks are padded to an even length.
      at += kChunkHeaderBytes + std::int64_t(length) + (length & 1);
    }
  }
  stream.SetPosition(start);
  return frames > 0 ? frames : (picture ? 1 : 0);
}

bool IsWEBPStream(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  std::uint8_t head[kSignatureBytes] = {};
  const std::int64_t got = stream.Read(head, kSignatureBytes);
  stream.SetPosition(start);
  return HasSignature(head, got);
}

}  // namespace tintavo::formats
