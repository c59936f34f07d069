#include "formats/jxl/jxl.h"

#include <jxl/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/shared/picture_buffer.h"
#include "formats/shared/whole_stream.h"
#include "image/limits.h"
#include "image/owned.h"
#include "image/settings.h"

namespace tintavo::formats {
namespace {

using image::TIEFailureKind;

// A modular picture whose every context codes a single symbol spends next to
// no bits on its pixels, so a short file can announce a huge canvas. The
// file check only throws out pictures announced by next to nothing; the
// limits below are what bound the rest.
constexpr std::int64_t kBestPixelsPerByte = std::int64_t(1) << 24;
// libjxl keeps a frame as 32-bit float planes (colour and alpha), a second
// set for composing animation frames, and its output beside our buffer.
constexpr std::int64_t kCodecBytesPerPixel = 40;

bool HasSignature(const std::uint8_t* head, std::size_t count) {
  return JxlSignatureCheck(head, count) == JXL_SIG_CODESTREAM || JxlSignatureCheck(head, count) == JXL_SIG_CONTAINER;
}

using Decoder = image::TOwned<JxlDecoder, JxlDecoderDestroy>;

// Frames shown by the file (coalesced animation frames), counted from their
// headers without decoding pixels; 0 when the headers cannot be read.
int CountFrames(const std::vector<std::uint8_t>& data) {
  Decoder decoder(JxlDecoderCreate(nullptr));
  if (!decoder || JxlDecoderSubscribeEvents(decoder.get(), JXL_DEC_FRAME) != JXL_DEC_SUCCESS) return 0;
  if (JxlDecoderSetInput(decoder.get(), data.data(), data.size()) != JXL_DEC_SUCCESS) return 0;
  JxlDecoderCloseInput(decoder.get());
  int frames = 0;
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
    if (status == JXL_DEC_FRAME) {
      ++frames;
    } else if (status == JXL_DEC_SUCCESS) {
      return frames;
    } else {
      return 0;
    }
  }
}

// Output rows in the orientation applied: width and height swap for the
// four orientations that turn the picture by a quarter. libjxl 0.7 already
// reports the turned size (and orientation 1) while it applies the
// orientation itself; the swap keeps the size right should it report the
// stored one.
void OrientedSize(const JxlBasicInfo& info, std::int64_t& width, std::int64_t& height) {
  width = info.xsize;
  height = info.ysize;
  if (info.orientation >= JXL_ORIENT_TRANSPOSE) std::swap(width, height);
}

// libjxl's RGBA output (8 bits, or 16 bits little-endian) into the buffer:
// 8-bit rows take the top 8 bits of 16-bit samples, 48-bit rows keep them.
void StoreRows(const std::vector<std::uint8_t>& out, bool sixteen, int width, int height, image::TIEBitmap& bitmap,
               bool withAlpha) {
  image::TIEBitmap* alpha = withAlpha ? bitmap.AlphaPlane() : nullptr;
  const bool wide = bitmap.PixelFormat() == image::ieRGB48;
  const std::size_t sampleBytes = sixteen ? 2 : 1;
  const std::size_t rowBytes = std::size_t(width) * 4 * sampleBytes;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = out.data() + rowBytes * std::size_t(y);
    std::uint8_t* dst = bitmap.Scanline(y);
    std::uint8_t* a = alpha != nullptr ? alpha->Scanline(y) : nullptr;
    if (!sixteen) {
      for (int x = 0; x < width; ++x, src += 4, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        if (a != nullptr) a[x] = src[3];
      }
      continue;
    }
    // Little-endian 16-bit samples: the high byte is the second.
    if (wide) {
      // ieRGB48 keeps red, green, blue in that order, 16 bits little-endian.
      for (int x = 0; x < width; ++x, src += 8, dst += 6) {
        std::memcpy(dst, src, 6);
        if (a != nullptr) a[x] = src[7];
      }
    } else {
      for (int x = 0; x < width; ++x, src += 8, dst += 3) {
        dst[0] = src[5];
        dst[1] = src[3];
        dst[2] = src[1];
        if (a != nullptr) a[x] = src[7];
      }
    }
  }
}

void ReadJxl(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
             io::TIEProgressRec& progress, bool preview) {
  std::vector<std::uint8_t> data;
  // libjxl works on the file in memory.
  if (!ReadRestOfStream(stream, params.Limits, data, &progress)) return;
  if (!HasSignature(data.data(), data.size())) {
    progress.Fail(TIEFailureKind::InvalidData, "no JPEG XL signature");
    return;
  }
  Decoder decoder(JxlDecoderCreate(nullptr));
  if (!decoder) {
    progress.Fail(TIEFailureKind::OverLimit, "libjxl could not be set up");
    return;
  }
  const int events = JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | (preview ? 0 : JXL_DEC_FULL_IMAGE);
  if (JxlDecoderSubscribeEvents(decoder.get(), events) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(decoder.get(), data.data(), data.size()) != JXL_DEC_SUCCESS) {
    progress.Fail(TIEFailureKind::InvalidData, "libjxl refused the decoder settings");
    return;
  }
  // The input stays open: libjxl then asks for more where a cut file ends
  // instead of failing alike for cut and damaged files.

  JxlBasicInfo info{};
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool withAlpha = false;
  bool sixteen = false;
  JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_LITTLE_ENDIAN, 0};
  std::vector<std::uint8_t> out;
  for (;;) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
    if (status == JXL_DEC_ERROR) {
      progress.Fail(TIEFailureKind::InvalidData, "libjxl: the JPEG XL data cannot be decoded");
      return;
    }
    if (status == JXL_DEC_NEED_MORE_INPUT) {
      progress.Fail(TIEFailureKind::Truncated, "file ends before the picture does");
      return;
    }
    if (status == JXL_DEC_SUCCESS) break;
    if (status == JXL_DEC_BASIC_INFO) {
      if (JxlDecoderGetBasicInfo(decoder.get(), &info) != JXL_DEC_SUCCESS) {
        progress.Fail(TIEFailureKind::InvalidData, "libjxl cannot read the basic information");
        return;
      }
      OrientedSize(info, width, height);
      if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
        progress.Fail(image::TIELimitBreach::BufferSide);
        return;
      }
      withAlpha = info.alpha_bits > 0;
      sixteen = info.bits_per_sample > 8;
      format.data_type = sixteen ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8;
      params.BitsPerSample = static_cast<int>(std::min<std::uint32_t>(info.bits_per_sample, 16));
      params.SamplesPerPixel = (info.num_color_channels == 1 ? 1 : 3) + (withAlpha ? 1 : 0);
      params.SetDpiX(image::GlobalSettings().DefaultDpiX);
      params.SetDpiY(image::GlobalSettings().DefaultDpiY);
      params.FreeColorMap();
      params.Width = params.SourceWidth = static_cast<int>(width);
      params.Height = params.SourceHeight = static_cast<int>(height);
      params.JxlBitsPerSample = static_cast<int>(info.bits_per_sample);
      params.JxlAlphaBits = static_cast<int>(info.alpha_bits);
      params.JxlFloat = info.exponent_bits_per_sample > 0;
      params.JxlOriginalProfile = info.uses_original_profile != 0;
      params.JxlAnimated = info.have_animation != 0;
      const int frames = info.have_animation ? CountFrames(data) : 1;
      params.JxlFrameCount = frames;
      params.SetImageCount(std::max(frames, 1));
      if (info.have_animation) {
        if (params.ImageIndex < 0 || params.ImageIndex >= frames) {
          progress.Fail(TIEFailureKind::InvalidData, "frame " + std::to_string(params.ImageIndex) +
                                                         " asked of an animation of " + std::to_string(frames));
          return;
        }
        JxlDecoderSkipFrames(decoder.get(), static_cast<std::size_t>(params.ImageIndex));
      }
      if (!preview) {
        const std::int64_t pixels = width * height;
        const std::int64_t wideRow = image::RowBytesFor(width, sixteen && params.NativePixelFormat ? 48 : 24);
        const std::int64_t bufferBytes = image::BytesOf(height, wideRow) +
                                         (withAlpha ? image::BytesOf(height, image::RowBytesFor(width, 8)) : 0);
        const std::int64_t codecBytes = image::BytesOf(pixels, kCodecBytesPerPixel + (sixteen ? 8 : 4));
        if (!image::FileCanBack(pixels, static_cast<std::int64_t>(data.size()), kBestPixelsPerByte)) {
          progress.Fail(image::TIELimitBreach::FileTooSmall);
          return;
        }
        if (!params.Limits.Allows(width, height, std::min(INT64_MAX - codecBytes, bufferBytes) + codecBytes)) {
          progress.Fail(image::TIELimitBreach::Picture);
          return;
        }
      }
    } else if (status == JXL_DEC_COLOR_ENCODING) {
      std::size_t size = 0;
      if (JxlDecoderGetICCProfileSize(decoder.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &size) ==
              JXL_DEC_SUCCESS &&
          size > 0 && params.Limits.AllowsCodecMemory(static_cast<std::int64_t>(size))) {
        std::vector<std::uint8_t> icc(size);
        if (JxlDecoderGetColorAsICCProfile(decoder.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, icc.data(),
                                           icc.size()) == JXL_DEC_SUCCESS)
          params.InputProfile().LoadFromBuffer(icc.data(), icc.size());
      }
      if (preview) return;
    } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      std::size_t size = 0;
      if (JxlDecoderImageOutBufferSize(decoder.get(), &format, &size) != JXL_DEC_SUCCESS ||
          size != static_cast<std::size_t>(width * height * 4 * (sixteen ? 2 : 1))) {
        progress.Fail(TIEFailureKind::InvalidData, "libjxl asks for an output of another size");
        return;
      }
      out.resize(size);
      if (JxlDecoderSetImageOutBuffer(decoder.get(), &format, out.data(), out.size()) != JXL_DEC_SUCCESS) {
        progress.Fail(TIEFailureKind::InvalidData, "libjxl refused the output buffer");
        return;
      }
    } else if (status == JXL_DEC_FULL_IMAGE) {
      // The wanted frame (frames before it were skipped).
      break;
    }
  }
  if (preview) return;
  if (out.empty()) {
    progress.Fail(TIEFailureKind::InvalidData, "the file holds no picture");
    return;
  }
  const image::TIEPixelKind kind = sixteen && params.NativePixelFormat ? image::ieRGB48 : image::ie24RGB;
  if (!AllocatePicture(bitmap, static_cast<int>(width), static_cast<int>(height), kind, withAlpha, progress)) return;
  StoreRows(out, sixteen, static_cast<int>(width), static_cast<int>(height), bitmap, withAlpha);
}

}  // namespace

void JXLReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview) {
  ReadJxl(stream, bitmap, params, progress, preview);
}

int JXLImageCount(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  std::vector<std::uint8_t> data;
  int frames = 0;
  if (ReadRestOfStream(stream, image::TIELimits{}, data, nullptr) && HasSignature(data.data(), data.size()))
    frames = CountFrames(data);
  stream.SetPosition(start);
  return frames;
}

}  // namespace tintavo::formats
