/*
 * Reads layer documents: checks the 25-byte header, then reads each layer's record in turn and
 * loads that layer's picture, either from a raw bitmap block (plain or zlib-compressed) or through
 * another format's reader. It then takes each layer's position from its kept record bytes and
 * either copies a single layer out or flattens the stack onto a 24-bit canvas. The stream position
 * moves between the records and the layers' image data, so each layer read jumps to its data and
 * then returns to the next record. Also recognizes the IEV and ALL containers; reading an IEV
 * stream always fails as unsupported.
 */
#include "formats/documents/documents.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "image/limits.h"
#include "io/byte_reader.h"
#include "io/file_types.h"
#include "io/format_table.h"

namespace tintavo::formats {
namespace {

using image::TIEFailureKind;

// Compared with the first 13 bytes of the header; bytes 13, 17 and 21 then hold little-endian
// 32-bit integers: version, layer image format and layer count.
constexpr std::array<std::uint8_t, 13> kLayerSignature = {0x49, 0x4D, 0x41, 0x47, 0x45, 0x45, 0x4E,
                                                          0x4C, 0x41, 0x59, 0x45, 0x52, 0x53};
// 13 signature bytes plus three 32-bit integers.
constexpr std::int64_t kLayerHeaderSize = 25;
// Compared without its terminating zero, so only the 12 characters count.
constexpr char kRawSignature[] = "TIEBITMAPRAW";
constexpr std::size_t kRawSignatureSize = 12;
// Layer image formats that are not file codes.
constexpr std::int32_t kRawCompressed = -1;
// LYRReadStep picks ReadLayerRaw for either value, and only -1 is inflated first; any other format
// is passed on as a file type.
constexpr std::int32_t kRawPlain = -2;
// Deflate's best case: 258 bytes of output for every 2 bits of input.
constexpr std::int64_t kInflateBestRatio = 1032;
// The smallest layer record (version 1): its properties and the offset.
constexpr std::int64_t kMinLayerRecord = 1 + 1 + 4 + 4 + 4 + 1 + 1 + 1 + 8 + 1 + 1 + 4 + 4 + 8;

// Where a layer record keeps the layer's top left corner on the picture:
// the second and third of its 32-bit properties (after the visibility and
// selection bytes and the transparency).
constexpr std::size_t kLayerPosXAt = 1 + 1 + 4;
// Offsets into layer.Properties, which holds the record's bytes from its start, so X sits at byte
// 6 and Y at byte 10 whatever the version.
constexpr std::size_t kLayerPosYAt = kLayerPosXAt + 4;

// Rounded weighted mix: alpha 255 gives `over`, 0 gives `under`; under 0, over 255, alpha 128
// gives (32640 + 127) / 255 = 128.
std::uint8_t Blend(std::uint8_t under, std::uint8_t over, unsigned alpha) {
  return static_cast<std::uint8_t>((over * alpha + under * (255 - alpha) + 127) / 255);
}

// Draws the layers, layer 0 first over `background`, into a 24-bit picture
// of layer 0's size.
bool FlattenLayers(image::TIELayerList& layers, image::TIEBitmap& canvas, image::TColor background) {
  // Layer 0 fixes the canvas size; the list must hold at least one layer, which LYRReadStep's
  // count check guarantees.
  image::TIEBitmap& first = *layers.At(0).Bitmap;
  const int width = first.Width();
  const int height = first.Height();
  if (!canvas.Allocate(width, height, image::ie24RGB)) return false;
  for (int i = 0; i < layers.Count(); ++i) {
    image::TIELayer& layer = layers.At(i);
    image::TIEBitmap& bitmap = *layer.Bitmap;
    if (bitmap.IsEmpty()) continue;
    // Layer 0 is always drawn at the origin, whatever position its record holds.
    const std::int64_t left = i == 0 ? 0 : layer.PosX;
    const std::int64_t top = i == 0 ? 0 : layer.PosY;
    image::TIEBitmap* alpha = bitmap.HasAlphaPlane() ? bitmap.AlphaPlane() : nullptr;
    // An alpha plane of another size is ignored, and the layer is drawn opaque.
    if (alpha != nullptr && (alpha->Width() != bitmap.Width() || alpha->Height() != bitmap.Height())) alpha = nullptr;
    // Clamped in 64 bits to the canvas: left -5, layer width 20, canvas width 10 gives x0 = 0, x1
    // = 10, and lx starts at 5.
    const int x0 = static_cast<int>(std::clamp<std::int64_t>(left, 0, width));
    const int x1 = static_cast<int>(std::clamp<std::int64_t>(left + bitmap.Width(), 0, width));
    const int y0 = static_cast<int>(std::clamp<std::int64_t>(top, 0, height));
    const int y1 = static_cast<int>(std::clamp<std::int64_t>(top + bitmap.Height(), 0, height));
    for (int y = y0; y < y1; ++y) {
      std::uint8_t* row = canvas.Scanline(y);
      const int ly = static_cast<int>(y - top);
      const std::uint8_t* alphaRow = alpha != nullptr ? alpha->Scanline(ly) : nullptr;
      for (int x = x0; x < x1; ++x) {
        const int lx = static_cast<int>(x - left);
        const image::TColor c = bitmap.GetPixelColor(lx, ly);
        const unsigned a = alphaRow != nullptr ? alphaRow[lx] : 255;
        std::uint8_t* d = row + 3 * x;
        // Only layer 0 lays down the background before blending, so the background shows wherever
        // layer 0 is transparent; later layers blend over what is already there.
        if (i == 0) {
          d[0] = image::ColorBlue(background);
          d[1] = image::ColorGreen(background);
          d[2] = image::ColorRed(background);
        }
        // Canvas rows are ie24RGB, stored blue, green, red.
        d[0] = Blend(d[0], image::ColorBlue(c), a);
        d[1] = Blend(d[1], image::ColorGreen(c), a);
        d[2] = Blend(d[2], image::ColorRed(c), a);
      }
    }
  }
  return true;
}

bool HasLayerHeader(io::TIEStream& stream) {
  std::uint8_t head[kLayerHeaderSize];
  if (!io::PeekBytes(stream, head, sizeof head)) return false;
  // The version must be at least 1; LYRReadStep reads the same 25 bytes again after this check.
  return std::equal(kLayerSignature.begin(), kLayerSignature.end(), head) && io::I32LEAt(head, 13) >= 1;
}

// Inflates a zlib stream whole; false when it is damaged, incomplete or
// would grow beyond `limit` bytes.
bool Inflate(std::span<const std::uint8_t> in, std::int64_t limit, std::vector<std::uint8_t>& out) {
  // Success is only Z_STREAM_END; bytes after the end of the zlib stream are ignored.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  out.clear();
  int status = Z_OK;
  std::uint8_t chunk[1 << 15];
  while (status == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = sizeof chunk - z.avail_out;
    // The limit is tested before the chunk is appended, so `out` never grows past `limit`.
    if (std::int64_t(out.size() + got) > limit) {
      status = Z_MEM_ERROR;
      break;
    }
    out.insert(out.end(), chunk, chunk + got);
    // Z_BUF_ERROR with output made means the chunk filled, so the loop goes on; with no output it
    // means the input ran out before the stream ended, and the result is false.
    if (status == Z_BUF_ERROR && got > 0) status = Z_OK;
  }
  inflateEnd(&z);
  return status == Z_STREAM_END;
}

// Reads a length-prefixed block of the container; the length must fit in
// what the stream still holds.
bool ReadBlock(io::TIEStream& stream, std::vector<std::uint8_t>& bytes) {
  // Read as unsigned and cast to signed, so a length with the top bit set is negative and is
  // rejected.
  const std::int32_t length = static_cast<std::int32_t>(stream.ReadU32LE());
  if (length < 0 || length > stream.Remaining()) return false;
  bytes.resize(static_cast<std::size_t>(length));
  stream.ReadBuffer(bytes.data(), length);
  return true;
}

// One layer record's properties, kept as they stand; the name and the user
// data are taken out.
bool ReadLayerRecord(io::TIEStream& stream, std::int32_t version, image::TIELayer& layer, bool& nativeFormat,
                     std::int64_t& imageOffset) {
  // Appends raw record bytes to Properties in file order, which is why kLayerPosXAt and
  // kLayerPosYAt index into it.
  auto keep = [&](std::int64_t count) {
    const std::size_t at = layer.Properties.size();
    layer.Properties.resize(at + static_cast<std::size_t>(count));
    stream.ReadBuffer(layer.Properties.data() + at, count);
  };
  // Version 1 and 2 records are these 26 bytes, the next 9 and the 8-byte offset: 43, which is
  // kMinLayerRecord.
  keep(1 + 1 + 4 + 4 + 4 + 1 + 1 + 1 + 8 + 1);
  if (version >= 3) keep(1);
  keep(1 + 4 + 4);
  nativeFormat = false;
  // Version 3 adds two kept bytes, the length-prefixed name and user data, and the native-format
  // byte, which is not kept.
  if (version >= 3) {
    keep(1 + 1);
    std::vector<std::uint8_t> name;
    if (!ReadBlock(stream, name)) return false;
    layer.Name.assign(name.begin(), name.end());
    if (!ReadBlock(stream, layer.UserData)) return false;
    nativeFormat = stream.ReadU8() != 0;
  }
  if (version >= 4) keep(1);
  if (version >= 6) keep(1);
  const std::uint32_t low = stream.ReadU32LE();
  const std::uint32_t high = stream.ReadU32LE();
  // The offset is stored low half first; it must lie inside the stream.
  imageOffset = static_cast<std::int64_t>((std::uint64_t(high) << 32) | low);
  return imageOffset >= 0 && imageOffset < stream.Size();
}

// A layer stored as a file of another format, read by that format's reader
// with the layer's own native-format flag.
bool ReadLayerFile(io::TIEStream& stream, int fileType, bool nativeFormat, image::TIELayer& layer,
                   io::TIEReadContext& outer) {
  // A separate parameter set carries only the limits and this layer's native-format flag, so the
  // embedded reader does not change the outer record.
  image::TIOParamsVals params;
  params.Limits = outer.Params.Limits;
  params.NativePixelFormat = nativeFormat;
  bool aborting = false;
  io::TIEProgressRec progress;
  // The layer's reader reports failure through this local flag; its kind and text are then passed
  // to the outer load with a prefix.
  progress.Aborting = &aborting;
  progress.Failure = &params.Failure;
  io::TIEReadContext inner{stream, *layer.Bitmap, params, progress, outer.Background, std::nullopt, nullptr, nullptr};
  if (!io::ReadEmbedded(fileType, inner)) {
    outer.Progress.Fail(TIEFailureKind::MissingCodec, "a layer is stored in a format without a reader");
    return false;
  }
  if (aborting) {
    outer.Progress.Fail(params.Failure.Kind, "a layer's picture: " + params.Failure.Text);
    return false;
  }
  // A mask from the embedded reader becomes the layer's alpha plane.
  if (inner.Mask) layer.Bitmap->LoadAlphaFromMask(inner.Mask.get());
  return true;
}

bool ReadLayerRaw(io::TIEStream& stream, bool compressed, image::TIELayer& layer, io::TIEReadContext& context) {
  std::vector<std::uint8_t> stored;
  if (!ReadBlock(stream, stored)) {
    context.Progress.Fail(TIEFailureKind::Truncated, "a layer's data runs past the end of the file");
    return false;
  }
  if (!compressed) return ReadRawImage(stored, *layer.Bitmap, context.Params, context.Progress);
  std::vector<std::uint8_t> raw;
  // Deflate cannot grow data more than 1032 times, so 1000 stored bytes may inflate to at most
  // 1,032,000, further capped by the buffer budget.
  const std::int64_t limit =
      std::min(context.Params.Limits.BufferBudget(), image::BytesOf(std::int64_t(stored.size()), kInflateBestRatio));
  if (!Inflate(stored, limit, raw)) {
    context.Progress.Fail(TIEFailureKind::InvalidData, "a layer's compressed data is damaged");
    return false;
  }
  return ReadRawImage(raw, *layer.Bitmap, context.Params, context.Progress);
}

}  // namespace

bool IsIEVStream(io::TIEStream& stream) {
  std::uint8_t head[4];
  if (!io::PeekBytes(stream, head, sizeof head)) return false;
  // The fourth byte must be a character from '1' to 'R'.
  return std::memcmp(head, "IEV", 3) == 0 && head[3] >= '1' && head[3] <= 'R';
}

bool IsLYRStream(io::TIEStream& stream) { return HasLayerHeader(stream); }

bool IsALLStream(io::TIEStream& stream) {
  // The first 4 bytes give the objects' offset from `start`; a layer header must follow right
  // after them, and an IEV header must sit at that offset.
  const std::int64_t start = stream.Position();
  std::uint8_t offsetBytes[4];
  if (!io::PeekBytes(stream, offsetBytes, sizeof offsetBytes)) return false;
  const std::int64_t objects = start + io::U32LEAt(offsetBytes, 0);
  stream.SetPosition(start + 4);
  bool found = HasLayerHeader(stream);
  if (found) {
    stream.SetPosition(objects);
    found = IsIEVStream(stream);
  }
  // The position is restored before returning.
  stream.SetPosition(start);
  return found;
}

// Layout: signature, version, palette count, palette triples stored blue, green, red, width,
// height, pixel kind, all-opaque flag, 41 skipped bytes, row alignment, pixel rows, alpha flag,
// alpha rows and the alpha all-opaque byte.
bool ReadRawImage(std::span<const std::uint8_t> bytes, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                  io::TIEProgressRec& progress) {
  io::TByteReader in(bytes);
  const auto fail = [&](TIEFailureKind kind, const char* text) {
    progress.Fail(kind, text);
    return false;
  };
  // A block shorter than the signature fails here.
  const io::TByteReader signature = in.Sub(kRawSignatureSize);
  if (signature.Rest().size() != kRawSignatureSize ||
      std::memcmp(signature.Rest().data(), kRawSignature, kRawSignatureSize) != 0)
    return fail(TIEFailureKind::InvalidData, "a layer's raw image has no signature");
  if (in.I32LE() < 0) return fail(TIEFailureKind::Unsupported, "a layer's raw image has a negative version");
  const std::int32_t paletteCount = in.I32LE();
  // The count is checked against the bytes left before the vector is sized, so a bad count cannot
  // force a large allocation.
  if (paletteCount < 0 || std::size_t(paletteCount) * 3 > in.Remaining())
    return fail(TIEFailureKind::InvalidData, "a layer's palette runs past its data");
  std::vector<image::TRGB> palette(static_cast<std::size_t>(paletteCount));
  for (auto& entry : palette) {
    entry.b = in.U8();
    entry.g = in.U8();
    entry.r = in.U8();
  }
  const std::int32_t width = in.I32LE();
  const std::int32_t height = in.I32LE();
  const int format = in.U8();
  const bool allOpaque = in.U8() != 0;
  in.Skip(4 + 8 + 8 + 16 + 1 + 4);  // palette length, gray window, further settings
  const std::int32_t rowAlign = in.I32LE();
  // One check after the header reads covers every field above it.
  if (in.Overrun()) return fail(TIEFailureKind::Truncated, "a layer's raw image header is cut short");
  // The empty pixel kind with a positive size contradicts itself.
  if (width < 0 || height < 0 || !image::IsValidPixelKind(format) ||
      (format == image::ieEmpty && width > 0 && height > 0))
    return fail(TIEFailureKind::InvalidData, "a layer's raw image has an impossible size or pixel format");
  // A zero dimension or the empty kind gives an empty 24-bit bitmap and success, before the row
  // alignment is checked.
  if (width == 0 || height == 0 || format == image::ieEmpty) {
    bitmap.Allocate(0, 0, image::ie24RGB);
    return true;
  }
  if (rowAlign != 8 && rowAlign != 16 && rowAlign != 32 && rowAlign != 64)
    return fail(TIEFailureKind::Unsupported, "a layer's raw image has an unknown row alignment");
  const auto kind = static_cast<image::TIEPixelKind>(format);
  const std::int64_t rowBytes = image::RowBytesFor(width, image::PixelKindBits(kind), rowAlign);
  const std::int64_t alphaRowBytes = image::RowBytesFor(width, 8, rowAlign);
  // The limit counts alpha rows too, whether or not the block holds an alpha plane.
  if (!params.Limits.Allows(width, height, image::BytesOf(height, rowBytes + alphaRowBytes)))
    return fail(TIEFailureKind::OverLimit, image::LimitBreachText(image::TIELimitBreach::Picture));
  if (image::BytesOf(height, rowBytes) > std::int64_t(in.Remaining()))
    return fail(TIEFailureKind::Truncated, "a layer's raw image ends before its last row");

  bitmap.SetRowAlign(rowAlign);
  if (!bitmap.Allocate(width, height, kind))
    return fail(TIEFailureKind::OverLimit, "no memory for a layer's picture");
  if (!palette.empty()) {
    for (int i = 0; i < std::min(paletteCount, bitmap.PaletteCount()); ++i)
      bitmap.SetPaletteEntry(i, image::RGBToColor(palette[std::size_t(i)]));
  }
  // Each row copies the smaller of the stored and allocated row lengths, but the reader always
  // advances by the full stored row.
  const std::size_t copy = static_cast<std::size_t>(std::min<std::int64_t>(rowBytes, bitmap.RowBytes()));
  for (int y = 0; y < height; ++y) std::memcpy(bitmap.Scanline(y), in.Sub(std::size_t(rowBytes)).Rest().data(), copy);
  bitmap.AlphaAllOpaque = allOpaque;

  // The byte after the rows says whether an alpha plane follows; 0 drops any alpha plane.
  if (in.U8() == 0) {
    bitmap.FreeAlphaPlane();
    return true;
  }
  if (image::BytesOf(height, alphaRowBytes) > std::int64_t(in.Remaining()))
    return fail(TIEFailureKind::Truncated, "a layer's alpha plane ends before its last row");
  image::TIEBitmap* alpha = bitmap.AlphaPlane();
  // The plane must match the picture's size, or the load fails.
  if (alpha == nullptr || alpha->Width() != width || alpha->Height() != height)
    return fail(TIEFailureKind::OverLimit, "no memory for a layer's alpha plane");
  const std::size_t alphaCopy = static_cast<std::size_t>(std::min<std::int64_t>(alphaRowBytes, alpha->RowBytes()));
  for (int y = 0; y < height; ++y)
    std::memcpy(alpha->Scanline(y), in.Sub(std::size_t(alphaRowBytes)).Rest().data(), alphaCopy);
  alpha->AlphaAllOpaque = in.U8() != 0;
  return true;
}

void LYRReadStep(io::TIEReadContext& context) {
  io::TIEStream& stream = context.Stream;
  io::TIEProgressRec& progress = context.Progress;
  std::uint8_t head[kLayerHeaderSize];
  // After the check the header is consumed, leaving the stream at the first layer record.
  if (!HasLayerHeader(stream) || stream.Read(head, sizeof head) != sizeof head) {
    progress.Fail(TIEFailureKind::InvalidData, "not a layer document");
    return;
  }
  const std::int32_t version = io::I32LEAt(head, 13);
  const std::int32_t format = io::I32LEAt(head, 17);
  const std::int32_t count = io::I32LEAt(head, 21);
  // A layer that is itself a document could point back at its container.
  if (format == io::ftIEV || format == io::ftLYR || format == io::ftALL) {
    progress.Fail(TIEFailureKind::Unsupported, "layers stored as documents are not read");
    return;
  }
  // Each record takes at least kMinLayerRecord (43) bytes, so 430 remaining bytes allow at most 10
  // layers.
  if (count < 1 || count > stream.Remaining() / kMinLayerRecord) {
    progress.Fail(TIEFailureKind::InvalidData, "the layer count does not fit the file");
    return;
  }
  image::TIELayerList scratch;
  // Without a caller's list the layers go to a local list, which is dropped once the picture is
  // built.
  image::TIELayerList& layers = context.Layers != nullptr ? *context.Layers : scratch;
  layers.Clear();
  progress.Begin(count);
  for (int i = 0; i < count; ++i) {
    image::TIELayer& layer = layers.Add();
    layer.Bitmap->SetLocation(image::ieInMemory);
    bool nativeFormat = false;
    std::int64_t imageOffset = 0;
    if (!ReadLayerRecord(stream, version, layer, nativeFormat, imageOffset)) {
      progress.Fail(TIEFailureKind::InvalidData, "layer " + std::to_string(i) + " points outside the file");
      return;
    }
    // Records lie back to back, so after reading the layer's image data at its offset the reader
    // returns here.
    const std::int64_t next = stream.Position();
    stream.SetPosition(imageOffset);
    const bool read = format == kRawCompressed || format == kRawPlain
                          ? ReadLayerRaw(stream, format == kRawCompressed, layer, context)
                          : ReadLayerFile(stream, format, nativeFormat, layer, context);
    // The helpers have already reported the failure.
    if (!read) return;
    stream.SetPosition(next);
    progress.Step();
  }
  // Positions are taken only after every layer is read, as signed 32-bit values from the kept
  // record bytes.
  for (image::TIELayer& layer : layers) {
    layer.PosX = io::I32LEAt(layer.Properties, kLayerPosXAt);
    layer.PosY = io::I32LEAt(layer.Properties, kLayerPosYAt);
  }
  // The window shows, and picks from, the stack as the document holds it:
  // layer 0 at the bottom spans the picture, the others lie over it where
  // they sit, each through its own alpha. The record describes layer 0.
  image::TIEBitmap& first = *layers.At(0).Bitmap;
  // A single layer is copied as it is with its own depth: 32 bits over 4 channels gives 8 bits and
  // 4 samples, and the max(1, …) guards keep a zero from dividing or being reported.
  if (layers.Count() == 1) {
    context.Bitmap.Assign(first);
    context.Params.BitsPerSample = std::max(1, first.BitCount() / std::max(1, first.ChannelCount()));
    context.Params.SamplesPerPixel = std::max(1, first.ChannelCount());
  } else {
    if (!FlattenLayers(layers, context.Bitmap, context.Background)) {
      progress.Fail(TIEFailureKind::OverLimit, "no memory for the document's picture");
      return;
    }
    // A flattened picture is always 8 bits × 3 samples.
    context.Params.BitsPerSample = 8;
    context.Params.SamplesPerPixel = 3;
  }
  // Both paths report layer 0's size.
  context.Params.Width = first.Width();
  context.Params.Height = first.Height();
  context.Params.SourceWidth = first.Width();
  context.Params.SourceHeight = first.Height();
}

// Always fails; nothing is read from the stream.
void IEVReadStep(io::TIEReadContext& context) {
  context.Progress.Fail(TIEFailureKind::Unsupported, "vector objects cannot be drawn by this program");
}

}  // namespace tintavo::formats
