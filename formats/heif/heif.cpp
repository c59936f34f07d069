#include "formats/heif/heif.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "formats/shared/picture_buffer.h"
#include "formats/shared/whole_stream.h"
#include "formats/metadata/exif.h"
#include "image/convert.h"
#include "image/limits.h"
#include "image/owned.h"
#include "image/settings.h"
#include "io/byte_reader.h"

namespace tintavo::formats {
namespace {

using image::TIEFailureKind;

// A grid image may name the same small tile again and again, and a flat
// tile codes into a few bytes, so a short file can announce a huge picture.
// The file check only throws out pictures announced by next to nothing; the
// limits below are what bound the rest.
constexpr std::int64_t kBestPixelsPerByte = std::int64_t(1) << 24;
// What libheif and its decoders hold beside our buffer, per pixel: the
// decoded luma and chroma planes (up to 16 bits, with the decoder's own
// reference picture), alpha, and the interleaved RGBA output.
constexpr std::int64_t kCodecBytesPerPixel = 32;
// The least side libheif's size limit is set to for a decode.
constexpr std::int64_t kSmallestSideLimit = 4096;
// Enough of the file-type box for libheif's test.
constexpr int kProbeBytes = 32;

using Context = image::TOwned<heif_context, heif_context_free>;
using Handle = image::TOwned<heif_image_handle, heif_image_handle_release>;
using Image = image::TOwned<heif_image, heif_image_release>;
using Options = image::TOwned<heif_decoding_options, heif_decoding_options_free>;
using Nclx = image::TOwned<heif_color_profile_nclx, heif_nclx_color_profile_free>;

bool IsHeifHead(const std::uint8_t* head, std::int64_t count) {
  if (count < 12 || std::memcmp(head + 4, "ftyp", 4) != 0) return false;
  return heif_check_filetype(head, static_cast<int>(count)) != heif_filetype_no;
}

// Boxes of an ISO base media file, read from memory. Each call of Next
// yields the next box inside [begin, end): its type and its payload. A box
// whose size runs past its parent ends the walk.
class TBoxWalk {
 public:
  TBoxWalk(std::span<const std::uint8_t> bytes, std::size_t begin, std::size_t end)
      : bytes_(bytes), at_(begin), end_(std::min(end, bytes.size())) {}
  bool Next(std::uint32_t& type, std::size_t& payload, std::size_t& payloadEnd) {
    if (at_ > end_ || end_ - at_ < 8) return false;
    std::uint64_t size = io::U32BEAt(bytes_, at_);
    std::size_t header = 8;
    type = io::U32BEAt(bytes_, at_ + 4);
    if (size == 1) {
      if (end_ - at_ < 16) return false;
      size = std::uint64_t(io::U32BEAt(bytes_, at_ + 8)) << 32 | io::U32BEAt(bytes_, at_ + 12);
      header = 16;
    } else if (size == 0) {
      size = end_ - at_;
    }
    if (size < header || size > end_ - at_) return false;
    payload = at_ + header;
    payloadEnd = at_ + static_cast<std::size_t>(size);
    at_ = payloadEnd;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_;
  std::size_t end_;
};

// Whether every image the item `root` is derived from (through grid,
// identity and overlay items, at any depth) is an item libheif decodes as
// an image. libheif 1.15 asserts, ending the process, when a derived image
// names an item of another type or none at all. True when nothing is
// derived, or when the boxes cannot be read here (libheif has read them,
// and answers for them itself).
bool DerivedImagesNameImages(std::span<const std::uint8_t> file, std::uint32_t root) {
  std::uint32_t type = 0;
  std::size_t at = 0, end = 0;
  TBoxWalk top(file, 0, file.size());
  while (top.Next(type, at, end) && type != io::BoxType("meta")) {
  }
  if (type != io::BoxType("meta")) return true;
  // meta is a full box: version and flags come first.
  TBoxWalk meta(file, at + 4, end);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> items;  // id, type
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> derivations;
  while (meta.Next(type, at, end)) {
    const std::uint8_t version = io::ByteAt(file, at);
    if (type == io::BoxType("iinf")) {
      TBoxWalk entries(file, at + (version == 0 ? 6 : 8), end);
      std::size_t entry = 0, entryEnd = 0;
      while (entries.Next(type, entry, entryEnd)) {
        const std::uint8_t entryVersion = io::ByteAt(file, entry);
        if (type != io::BoxType("infe") || entryVersion < 2) continue;
        const bool wide = entryVersion >= 3;
        const std::uint32_t id = wide ? io::U32BEAt(file, entry + 4) : io::U16BEAt(file, entry + 4);
        items.emplace_back(id, io::U32BEAt(file, entry + (wide ? 10 : 8)));
      }
    } else if (type == io::BoxType("iref")) {
      const bool wide = version != 0;
      const std::size_t idBytes = wide ? 4 : 2;
      TBoxWalk references(file, at + 4, end);
      std::size_t ref = 0, refEnd = 0;
      while (references.Next(type, ref, refEnd)) {
        if (type != io::BoxType("dimg")) continue;
        const std::uint32_t from = wide ? io::U32BEAt(file, ref) : io::U16BEAt(file, ref);
        const std::size_t count = io::U16BEAt(file, ref + idBytes);
        std::vector<std::uint32_t> to;
        for (std::size_t i = 0, p = ref + idBytes + 2; i < count && p + idBytes <= refEnd; ++i, p += idBytes)
          to.push_back(wide ? io::U32BEAt(file, p) : io::U16BEAt(file, p));
        derivations.emplace_back(from, std::move(to));
      }
    }
  }
  // Sorted, so that a file with many items or references costs no more
  // than a sort.
  std::sort(items.begin(), items.end());
  std::sort(derivations.begin(), derivations.end());
  auto typeOf = [&](std::uint32_t id) -> std::uint32_t {
    const auto it = std::lower_bound(items.begin(), items.end(), std::make_pair(id, std::uint32_t(0)));
    return it != items.end() && it->first == id ? it->second : 0;
  };
  // Item types are four-character codes like box types.
  auto derived = [](std::uint32_t t) {
    return t == io::BoxType("grid") || t == io::BoxType("iden") || t == io::BoxType("iovl");
  };
  std::vector<std::uint32_t> pending = {root};
  std::set<std::uint32_t> seen;
  while (!pending.empty()) {
    const std::uint32_t id = pending.back();
    pending.pop_back();
    if (!derived(typeOf(id)) || !seen.insert(id).second) continue;
    auto from = std::lower_bound(derivations.begin(), derivations.end(), id,
                                 [](const auto& derivation, std::uint32_t key) { return derivation.first < key; });
    for (; from != derivations.end() && from->first == id; ++from) {
      for (const std::uint32_t source : from->second) {
        const std::uint32_t t = typeOf(source);
        if (derived(t)) {
          if (!seen.contains(source)) pending.push_back(source);
        } else if (t != io::BoxType("hvc1") && t != io::BoxType("av01")) {
          return false;
        }
      }
    }
  }
  return true;
}

// libheif's message, with the part of the file it concerns.
std::string MessageOf(const heif_error& error) {
  std::string text = "libheif: ";
  text += error.message != nullptr && error.message[0] != '\0' ? error.message : "error";
  return text;
}

TIEFailureKind KindOf(const heif_error& error) {
  switch (error.code) {
    case heif_error_Unsupported_filetype:
    case heif_error_Unsupported_feature:
      return TIEFailureKind::Unsupported;
    case heif_error_Memory_allocation_error:
      return TIEFailureKind::OverLimit;
    case heif_error_Decoder_plugin_error:
      return error.subcode == heif_suberror_Unsupported_codec ? TIEFailureKind::MissingCodec
                                                              : TIEFailureKind::InvalidData;
    default:
      return error.subcode == heif_suberror_End_of_data ? TIEFailureKind::Truncated : TIEFailureKind::InvalidData;
  }
}

// The primary image first, then the other top-level images in file order.
std::vector<heif_item_id> ImageOrder(heif_context* context) {
  const int count = heif_context_get_number_of_top_level_images(context);
  std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(count, 0)));
  if (count > 0) ids.resize(static_cast<std::size_t>(heif_context_get_list_of_top_level_image_IDs(context, ids.data(), count)));
  heif_item_id primary = 0;
  if (heif_context_get_primary_image_ID(context, &primary).code == heif_error_Ok) {
    auto it = std::find(ids.begin(), ids.end(), primary);
    if (it != ids.end()) std::rotate(ids.begin(), it, it + 1);
  }
  return ids;
}

// The EXIF block's TIFF structure: libheif hands the block with the offset
// word that leads to the TIFF header.
std::vector<std::uint8_t> ExifOf(const heif_image_handle* handle) {
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) != 1) return {};
  const std::size_t size = heif_image_handle_get_metadata_size(handle, id);
  if (size < 4) return {};
  std::vector<std::uint8_t> block(size);
  if (heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) return {};
  const std::uint32_t offset = std::uint32_t(block[0]) << 24 | std::uint32_t(block[1]) << 16 |
                               std::uint32_t(block[2]) << 8 | block[3];
  if (offset > size - 4) return {};
  return std::vector<std::uint8_t>(block.begin() + 4 + offset, block.end());
}

void DescribeColour(const heif_image_handle* handle, image::TIOParamsVals& params) {
  const std::size_t iccSize = heif_image_handle_get_raw_color_profile_size(handle);
  if (iccSize > 0 && params.Limits.AllowsCodecMemory(static_cast<std::int64_t>(iccSize))) {
    std::vector<std::uint8_t> icc(iccSize);
    if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
      params.InputProfile().LoadFromBuffer(icc.data(), icc.size());
  }
  heif_color_profile_nclx* raw = nullptr;
  const heif_error error = heif_image_handle_get_nclx_color_profile(handle, &raw);
  // libheif hands over the profile it allocated also when it refuses one of
  // its values.
  Nclx nclx(raw);
  if (error.code == heif_error_Ok && nclx) {
    params.HeifNclx = true;
    params.HeifColourPrimaries = nclx->color_primaries;
    params.HeifTransfer = nclx->transfer_characteristics;
    params.HeifMatrix = nclx->matrix_coefficients;
    params.HeifFullRange = nclx->full_range_flag != 0;
  }
}

// libheif's interleaved output into the buffer. 8-bit output is RGB or
// RGBA; deeper output holds `bits`-bit values in little-endian 16-bit
// samples, of which 8-bit rows keep the top 8 bits and 48-bit rows the value
// scaled to 16 bits.
void StoreRows(const std::uint8_t* plane, int stride, int bits, bool withAlpha, int width, int height,
               image::TIEBitmap& bitmap) {
  image::TIEBitmap* alpha = withAlpha ? bitmap.AlphaPlane() : nullptr;
  const bool wide = bitmap.PixelFormat() == image::ieRGB48;
  const int channels = withAlpha ? 4 : 3;
  const int shift = bits > 8 ? bits - 8 : 0;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = plane + static_cast<std::ptrdiff_t>(stride) * y;
    std::uint8_t* dst = bitmap.Scanline(y);
    std::uint8_t* a = alpha != nullptr ? alpha->Scanline(y) : nullptr;
    if (bits <= 8 && a == nullptr) {
      image::RgbToBgr(src, dst, width);
      continue;
    }
    if (bits <= 8) {
      for (int x = 0; x < width; ++x, src += channels, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        a[x] = src[3];
      }
      continue;
    }
    const int sampleBytes = 2;
    for (int x = 0; x < width; ++x, src += channels * sampleBytes) {
      unsigned v[4] = {0, 0, 0, 0};
      for (int c = 0; c < channels; ++c) v[c] = (src[2 * c] | unsigned(src[2 * c + 1]) << 8) & ((1u << bits) - 1);
      if (wide) {
        // Scaled to the full 16 bits the way a wider sample would read:
        // the value's top bits repeated below it.
        for (int c = 0; c < 3; ++c) {
          const unsigned w = (v[c] << (16 - bits)) | (v[c] >> (2 * bits - 16));
          dst[6 * x + 2 * c] = static_cast<std::uint8_t>(w & 0xFF);
          dst[6 * x + 2 * c + 1] = static_cast<std::uint8_t>(w >> 8);
        }
      } else {
        dst[3 * x] = static_cast<std::uint8_t>(v[2] >> shift);
        dst[3 * x + 1] = static_cast<std::uint8_t>(v[1] >> shift);
        dst[3 * x + 2] = static_cast<std::uint8_t>(v[0] >> shift);
      }
      if (a != nullptr) a[x] = static_cast<std::uint8_t>(v[3] >> shift);
    }
  }
}

void ReadHeif(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
              io::TIEProgressRec& progress, bool preview) {
  std::vector<std::uint8_t> data;
  // libheif works on the file in memory.
  if (!ReadRestOfStream(stream, params.Limits, data, &progress)) return;
  if (!IsHeifHead(data.data(), static_cast<std::int64_t>(std::min<std::size_t>(data.size(), kProbeBytes)))) {
    progress.Fail(TIEFailureKind::InvalidData, "no HEIF file-type box");
    return;
  }
  Context context(heif_context_alloc());
  if (!context) {
    progress.Fail(TIEFailureKind::OverLimit, "libheif could not be set up");
    return;
  }
  heif_error error = heif_context_read_from_memory_without_copy(context.get(), data.data(), data.size(), nullptr);
  if (error.code != heif_error_Ok) {
    progress.Fail(KindOf(error), MessageOf(error));
    return;
  }
  const std::vector<heif_item_id> ids = ImageOrder(context.get());
  const int count = static_cast<int>(ids.size());
  const int index = params.ImageIndex;
  if (count == 0 || index < 0 || index >= count) {
    progress.Fail(TIEFailureKind::InvalidData,
                  "image " + std::to_string(index) + " asked of a file of " + std::to_string(count));
    return;
  }
  heif_image_handle* rawHandle = nullptr;
  error = heif_context_get_image_handle(context.get(), ids[static_cast<std::size_t>(index)], &rawHandle);
  Handle handle(rawHandle);
  if (error.code != heif_error_Ok || !handle) {
    progress.Fail(KindOf(error), MessageOf(error));
    return;
  }
  if (!DerivedImagesNameImages(data, ids[static_cast<std::size_t>(index)])) {
    progress.Fail(TIEFailureKind::InvalidData, "a derived image names an item that is not an image");
    return;
  }

  // Width and height after the file's rotation and cropping.
  const std::int64_t width = heif_image_handle_get_width(handle.get());
  const std::int64_t height = heif_image_handle_get_height(handle.get());
  if (width <= 0 || height <= 0) {
    progress.Fail(TIEFailureKind::InvalidData, "the image has no size");
    return;
  }
  const bool withAlpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  const int bits = std::clamp(heif_image_handle_get_luma_bits_per_pixel(handle.get()), 1, 16);
  const bool deep = bits > 8;
  const bool wide = deep && params.NativePixelFormat;

  params.SetImageCount(count);
  params.BitsPerSample = bits;
  params.SamplesPerPixel = withAlpha ? 4 : 3;
  params.SetDpiX(image::GlobalSettings().DefaultDpiX);
  params.SetDpiY(image::GlobalSettings().DefaultDpiY);
  params.FreeColorMap();
  params.Width = params.SourceWidth = static_cast<int>(width);
  params.Height = params.SourceHeight = static_cast<int>(height);
  params.HeifAvif = heif_has_compatible_brand(data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1024)),
                                              "avif") != 0;
  params.HeifBitsPerSample = bits;
  params.HeifHasAlpha = withAlpha;
  params.HeifImageCount = count;
  params.HeifExif = ExifOf(handle.get());
  ReadExifTiff(params.HeifExif.data(), params.HeifExif.size(), params);
  DescribeColour(handle.get(), params);
  if (preview) return;

  // libheif decodes the coded picture (its 'ispe' size) before it crops and
  // rotates it: a clean aperture can show a few pixels of a huge picture.
  const std::int64_t codedWidth = std::max<std::int64_t>(heif_image_handle_get_ispe_width(handle.get()), 0);
  const std::int64_t codedHeight = std::max<std::int64_t>(heif_image_handle_get_ispe_height(handle.get()), 0);
  const std::int64_t pixels = std::max(width * height, codedWidth * codedHeight);
  const std::int64_t bufferBytes = image::BytesOf(height, image::RowBytesFor(width, wide ? 48 : 24)) +
                                   (withAlpha ? image::BytesOf(height, image::RowBytesFor(width, 8)) : 0);
  const std::int64_t codecBytes = image::BytesOf(pixels, kCodecBytesPerPixel);
  if (!image::FileCanBack(pixels, static_cast<std::int64_t>(data.size()), kBestPixelsPerByte)) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return;
  }
  if (!params.Limits.Allows(std::max(width, codedWidth), std::max(height, codedHeight),
                            std::min(INT64_MAX - codecBytes, bufferBytes) + codecBytes)) {
    progress.Fail(image::TIELimitBreach::Picture);
    return;
  }

  // A grid states its own output size, which libheif allocates before it
  // compares it with the picture's: bound it by the sizes checked above (with
  // room for tiles larger than a small picture).
  const std::int64_t largestSide = std::max({width, height, codedWidth, codedHeight});
  const std::int64_t sideLimit = std::clamp<std::int64_t>(largestSide + 1, kSmallestSideLimit, INT32_MAX);
  heif_context_set_maximum_image_size_limit(context.get(), static_cast<int>(sideLimit));

  Options options(heif_decoding_options_alloc());
  if (!options) {
    progress.Fail(TIEFailureKind::OverLimit, "libheif could not be set up");
    return;
  }
  options->ignore_transformations = 0;
  const heif_chroma chroma = deep ? (withAlpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                  : (withAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* rawImage = nullptr;
  error = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, chroma, options.get());
  Image decoded(rawImage);
  if (error.code != heif_error_Ok || !decoded) {
    progress.Fail(KindOf(error), MessageOf(error));
    return;
  }
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  const int planeBits = heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved);
  const int sampleBytes = deep ? 2 : 1;
  if (plane == nullptr || heif_image_get_width(decoded.get(), heif_channel_interleaved) != width ||
      heif_image_get_height(decoded.get(), heif_channel_interleaved) != height || planeBits < 1 || planeBits > 16 ||
      (planeBits > 8) != deep ||
      stride < std::int64_t(width) * (withAlpha ? 4 : 3) * sampleBytes) {
    progress.Fail(TIEFailureKind::InvalidData, "libheif decoded another picture than the file describes");
    return;
  }
  const image::TIEPixelKind kind = wide ? image::ieRGB48 : image::ie24RGB;
  if (!AllocatePicture(bitmap, static_cast<int>(width), static_cast<int>(height), kind, withAlpha, progress)) return;
  StoreRows(plane, stride, planeBits, withAlpha, static_cast<int>(width), static_cast<int>(height), bitmap);
}

}  // namespace

void HEIFReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                    io::TIEProgressRec& progress, bool preview) {
  ReadHeif(stream, bitmap, params, progress, preview);
}

int HEIFImageCount(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  std::vector<std::uint8_t> data;
  int count = 0;
  if (ReadRestOfStream(stream, image::TIELimits{}, data, nullptr) &&
      IsHeifHead(data.data(), static_cast<std::int64_t>(std::min<std::size_t>(data.size(), kProbeBytes)))) {
    Context context(heif_context_alloc());
    if (context &&
        heif_context_read_from_memory_without_copy(context.get(), data.data(), data.size(), nullptr).code ==
            heif_error_Ok)
      count = heif_context_get_number_of_top_level_images(context.get());
  }
  stream.SetPosition(start);
  return std::max(count, 0);
}

bool IsHEIFStream(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  std::uint8_t head[kProbeBytes] = {};
  const std::int64_t got = stream.Read(head, kProbeBytes);
  stream.SetPosition(start);
  return IsHeifHead(head, got);
}

}  // namespace tintavo::formats
