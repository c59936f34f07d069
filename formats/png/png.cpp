#include "formats/png/png.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "image/settings.h"

namespace tintavo::formats {
namespace {

using image::TIEBitmap;
using image::TIEPixelKind;
using image::TRGB;

constexpr std::uint8_t kPngSignature[4] = {0x89, 'P', 'N', 'G'};
constexpr int kProbeBytes = 8;
// Deflate never expands more than about 1032 to 1; a file that is shorter than
// its image data divided by this cannot hold that image.
constexpr std::int64_t kMaxInflateRatio = 1032;
// libpng asks for chunk headers, CRCs and 8 KB of image data at a time; a
// read-ahead window turns those into a few large reads of the file.
constexpr int kReadAheadBytes = 64 * 1024;

// What libpng's read callback needs: the stream, and the exception a stream
// raised (kept here because it must not travel through libpng's C frames).
struct PngIoState {
  io::TIEStream* Stream = nullptr;
  std::exception_ptr StreamError;
};

// libpng's error handler must not return: it goes back to the setjmp of the
// guarded call that is running. The wording of libpng's messages is its own.
[[noreturn]] void PngError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }

void PngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// Hands libpng exactly the bytes it asks for; a short read is a libpng error.
// Nothing with a destructor is alive here when png_error jumps out.
void PngReadData(png_structp png, png_bytep data, std::size_t length) {
  auto* state = static_cast<PngIoState*>(png_get_io_ptr(png));
  std::int64_t got = 0;
  try {
    got = state->Stream->Read(data, static_cast<std::int64_t>(length));
  } catch (...) {
    state->StreamError = std::current_exception();
  }
  if (got != static_cast<std::int64_t>(length)) png_error(png, "short read");
}

// Owns the libpng read and info structures for one call.
class PngReadHandle {
 public:
  explicit PngReadHandle(PngIoState* io) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (png_ == nullptr) return;
    info_ = png_create_info_struct(png_);
    png_set_read_fn(png_, io, PngReadData);
  }
  ~PngReadHandle() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }
  PngReadHandle(const PngReadHandle&) = delete;
  PngReadHandle& operator=(const PngReadHandle&) = delete;

  bool Valid() const { return png_ != nullptr && info_ != nullptr; }
  png_structp Png() const { return png_; }
  png_infop Info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// The transformations asked of libpng.
struct PngTransforms {
  bool Swap = false;
  bool Expand = false;
  bool Strip16 = false;
  bool Packing = false;
  bool GrayToRgb = false;
  bool Bgr = false;
  bool TrnsToAlpha = false;
};

// Every libpng call that can fail runs inside one of these small C-style
// functions: the setjmp target holds no C++ object, so the jump out of libpng
// skips no destructor. Each returns false when libpng reported an error.

bool GuardedReadInfo(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  return true;
}

// Returns the number of passes, or 0 on error.
int GuardedApplyTransforms(png_structp png, png_infop info, const PngTransforms& t) {
  if (setjmp(png_jmpbuf(png))) return 0;
  if (t.Swap) png_set_swap(png);
  if (t.Expand) png_set_expand(png);
  if (t.Strip16) png_set_strip_16(png);
  if (t.Packing) png_set_packing(png);
  if (t.GrayToRgb) png_set_gray_to_rgb(png);
  if (t.Bgr) png_set_bgr(png);
  if (t.TrnsToAlpha) png_set_tRNS_to_alpha(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return passes;
}

bool GuardedReadRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

bool GuardedReadEnd(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, nullptr);
  return true;
}

// Pixels per metre to dots per inch (× 0.0254), to the nearest integer with
// halves going to the even neighbour; worked in integers so that halves are
// exact.
int PpmToDpi(png_uint_32 ppm) {
  const std::uint64_t scaled = std::uint64_t(ppm) * 254;
  std::uint64_t dpi = scaled / 10000;
  const std::uint64_t rest = scaled % 10000;
  if (rest > 5000 || (rest == 5000 && (dpi & 1) != 0)) ++dpi;
  return static_cast<int>(dpi);
}

// One bKGD channel in 8 bits. 16-bit images keep the high byte; low-depth
// gray values are scaled up to the 8-bit range so that white stays white.
std::uint8_t BackgroundChannel(png_uint_16 value, int bitDepth, bool gray) {
  if (bitDepth == 16) return static_cast<std::uint8_t>(value >> 8);
  if (gray && bitDepth < 8) {
    const unsigned top = (1u << bitDepth) - 1;
    return static_cast<std::uint8_t>(std::min<unsigned>(value, top) * 255u / top);
  }
  return static_cast<std::uint8_t>(std::min<unsigned>(value, 255));
}

int SamplesForColorType(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;  // gray, palette
  }
}

// Reports progress the way every pass expects: the first row of a pass always,
// then only when the percentage changes.
class PassProgress {
 public:
  explicit PassProgress(io::TIEProgressRec& progress) : progress_(progress) {}
  void StartPass() { first_ = true; }
  void Row() {
    ++progress_.Done;
    if (!progress_.OnProgress) return;
    const int percent = static_cast<int>(progress_.Done * progress_.StepPercent);
    if (first_ || percent != last_) {
      progress_.Report(percent);
      last_ = percent;
      first_ = false;
    }
  }

 private:
  io::TIEProgressRec& progress_;
  bool first_ = true;
  int last_ = 0;
};

// Blue, green, red, alpha pixels into a buffer row and an alpha row: the one
// copy rows with alpha need, so it is kept close to memory speed.
static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");

// Sixteen pixels a time with byte shuffles, where the processor has them.
// Returns how many pixels it did.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"))) png_uint_32 SplitAlphaSsse3(const std::uint8_t* src, std::uint8_t* dst,
                                                              std::uint8_t* alpha, png_uint_32 width) {
  const __m128i colours = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i alphas = _mm_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  png_uint_32 x = 0;
  for (; x + 16 <= width; x += 16, src += 64, dst += 48) {
    __m128i p[4];
    for (int i = 0; i < 4; ++i) p[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
    // Twelve colour bytes at the bottom of each register, then joined up.
    const __m128i c0 = _mm_shuffle_epi8(p[0], colours);
    const __m128i c1 = _mm_shuffle_epi8(p[1], colours);
    const __m128i c2 = _mm_shuffle_epi8(p[2], colours);
    const __m128i c3 = _mm_shuffle_epi8(p[3], colours);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
    const __m128i a01 = _mm_unpacklo_epi32(_mm_shuffle_epi8(p[0], alphas), _mm_shuffle_epi8(p[1], alphas));
    const __m128i a23 = _mm_unpacklo_epi32(_mm_shuffle_epi8(p[2], alphas), _mm_shuffle_epi8(p[3], alphas));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(alpha + x), _mm_unpacklo_epi64(a01, a23));
  }
  return x;
}
#endif

void SplitAlpha(const std::uint8_t* src, std::uint8_t* dst, std::uint8_t* alpha, png_uint_32 width) {
  png_uint_32 x = 0;
#if defined(__x86_64__) || defined(__i386__)
  static const bool hasSsse3 = __builtin_cpu_supports("ssse3");
  if (hasSsse3) {
    x = SplitAlphaSsse3(src, dst, alpha, width);
    src += std::size_t(x) * 4;
    dst += std::size_t(x) * 3;
  }
#endif
  // Four pixels as 32-bit words (byte 0 = blue), then single pixels.
  for (; x + 4 <= width; x += 4, src += 16, dst += 12) {
    std::uint32_t p[4];
    std::memcpy(p, src, sizeof p);
    const std::uint32_t out[3] = {(p[0] & 0xFFFFFFu) | (p[1] << 24), ((p[1] >> 8) & 0xFFFFu) | (p[2] << 16),
                                  ((p[2] >> 16) & 0xFFu) | (p[3] << 8)};
    std::memcpy(dst, out, sizeof out);
    for (int i = 0; i < 4; ++i) alpha[x + i] = static_cast<std::uint8_t>(p[i] >> 24);
  }
  for (; x < width; ++x, src += 4, dst += 3) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    alpha[x] = src[3];
  }
}

// Zero-filled bytes that may be too many to allocate; empty on failure.
bool TryAllocate(std::vector<std::uint8_t>& bytes, std::uint64_t count) {
  if (count > std::uint64_t(PTRDIFF_MAX)) return false;
  try {
    bytes.assign(static_cast<std::size_t>(count), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Everything after the structures exist. Returns false when the read failed.
bool ReadPng(PngReadHandle& handle, io::TIEStream& stream, TIEBitmap& bitmap, image::TIOParamsVals& params,
             io::TIEProgressRec& progress, bool preview) {
  png_structp png = handle.Png();
  png_infop info = handle.Info();
  if (!GuardedReadInfo(png, info)) return false;

  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colorType = 0;
  int interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
  const bool palette = colorType == PNG_COLOR_TYPE_PALETTE;
  const bool gray = colorType == PNG_COLOR_TYPE_GRAY;

  // Text chunks read so far: those before the image data. iTXt is not listed.
  params.PngTextKeys.clear();
  params.PngTextValues.clear();
  png_textp texts = nullptr;
  int textCount = 0;
  if (png_get_text(png, info, &texts, &textCount) > 0 && texts != nullptr) {
    for (int i = 0; i < textCount; ++i) {
      const png_text& text = texts[i];
      if (text.compression != PNG_TEXT_COMPRESSION_NONE && text.compression != PNG_TEXT_COMPRESSION_zTXt) continue;
      params.PngTextKeys.emplace_back(text.key != nullptr ? text.key : "");
      params.PngTextValues.emplace_back(text.text != nullptr ? std::string(text.text, text.text_length) : "");
    }
  }

  // For palette images libpng has already looked up the entry's colour.
  png_color_16p background = nullptr;
  if (png_get_bKGD(png, info, &background) != 0 && background != nullptr) {
    const bool grayBackground = gray || colorType == PNG_COLOR_TYPE_GRAY_ALPHA;
    params.PngBackground = TRGB{BackgroundChannel(background->blue, bitDepth, grayBackground),
                                BackgroundChannel(background->green, bitDepth, grayBackground),
                                BackgroundChannel(background->red, bitDepth, grayBackground)};
  }

  params.Width = params.SourceWidth = static_cast<int>(width);
  params.Height = params.SourceHeight = static_cast<int>(height);
  params.BitsPerSample = bitDepth;
  params.SamplesPerPixel = SamplesForColorType(colorType);
  params.SetImageCount(1);

  png_uint_32 ppmX = 0;
  png_uint_32 ppmY = 0;
  int unit = PNG_RESOLUTION_UNKNOWN;
  int dpiX = 0;
  int dpiY = 0;
  if (png_get_pHYs(png, info, &ppmX, &ppmY, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
    dpiX = PpmToDpi(ppmX);
    dpiY = PpmToDpi(ppmY);
  }
  params.SetDpiX(dpiX != 0 ? dpiX : image::GlobalSettings().DefaultDpiX);
  params.SetDpiY(dpiY != 0 ? dpiY : image::GlobalSettings().DefaultDpiY);

  params.FreeColorMap();
  std::vector<TRGB> colorMap;
  png_colorp plte = nullptr;
  int plteCount = 0;
  if (palette && png_get_PLTE(png, info, &plte, &plteCount) != 0 && plte != nullptr && plteCount > 0) {
    colorMap.reserve(static_cast<std::size_t>(plteCount));
    for (int i = 0; i < plteCount; ++i) colorMap.push_back(TRGB{plte[i].blue, plte[i].green, plte[i].red});
    params.SetColorMap(colorMap.data(), plteCount);
  }
  params.PngInterlaced = interlace != PNG_INTERLACE_NONE;

  if (preview) return true;

  // The image data cannot be shorter than its inflated size allows; refuse
  // sizes the rest of the stream cannot hold before allocating for them.
  const std::uint64_t storedRowBytes = (std::uint64_t(width) * png_get_channels(png, info) * bitDepth + 7) / 8;
  const std::uint64_t storedBytes = std::uint64_t(height) * (storedRowBytes + 1);
  const std::int64_t remaining = stream.Remaining();
  if (storedBytes / kMaxInflateRatio > std::uint64_t(remaining)) return false;

  // Pixel format and transformations.
  const bool native = params.NativePixelFormat && (bitDepth == 8 || bitDepth == 16) && (gray || palette);
  PngTransforms transforms;
  TIEPixelKind format = image::ie24RGB;
  if (bitDepth == 1 && !palette) {
    format = image::ie1g;
  } else if (native && palette) {
    format = image::ie8p;
  } else if (native && bitDepth == 8) {
    format = image::ie8g;
  } else if (native) {
    // Device storage has no 16-bit gray: such a buffer gets the high bytes.
    if (bitmap.Location() == image::ieTBitmap) {
      transforms.Strip16 = true;
      format = image::ie8g;
    } else {
      transforms.Swap = true;
      format = image::ie16gray;
    }
  }
  if (!native && bitDepth > 1) {
    transforms.Expand = palette || (gray && bitDepth < 8);
    transforms.Strip16 = bitDepth == 16;
    transforms.Packing = bitDepth < 8;
    transforms.GrayToRgb = gray || colorType == PNG_COLOR_TYPE_GRAY_ALPHA;
    transforms.Bgr = true;
    transforms.TrnsToAlpha = true;
  }
  const int passes = GuardedApplyTransforms(png, info, transforms);
  if (passes <= 0) return false;

  const int channels = png_get_channels(png, info);
  const std::uint64_t rowBytes = png_get_rowbytes(png, info);
  const bool withAlpha = channels == 4;
  const bool onePalette = bitDepth == 1 && palette;
  const std::uint64_t packedStride = width / 8 + 1;

  // The transformed rows must have exactly the layout the chosen path expects.
  const std::uint64_t formatRowBytes = std::uint64_t(image::RowBytesFor(width, image::PixelKindBits(format), 8));
  std::uint64_t expectedRowBytes = formatRowBytes;
  if (withAlpha) expectedRowBytes = std::uint64_t(width) * 4;
  if (onePalette) expectedRowBytes = (std::uint64_t(width) + 7) / 8;
  if ((withAlpha && format != image::ie24RGB) || rowBytes != expectedRowBytes) return false;

  if (!bitmap.Allocate(static_cast<int>(width), static_cast<int>(height), format) ||
      bitmap.PixelFormat() != format || std::uint64_t(bitmap.RowBytes()) < formatRowBytes)
    return false;
  if (format == image::ie8p) {
    for (int i = 0; i < bitmap.PaletteCount(); ++i) {
      const TRGB entry = i < static_cast<int>(colorMap.size()) ? colorMap[static_cast<std::size_t>(i)] : TRGB{};
      bitmap.SetPaletteEntry(i, image::RGBToColor(entry));
    }
  }

  std::vector<std::uint8_t> work;
  TIEBitmap* alpha = nullptr;
  if (withAlpha) {
    const std::uint64_t workRows = passes > 1 ? height : 1;
    if (!TryAllocate(work, workRows * width * 4)) return false;
    alpha = bitmap.AlphaPlane();
    if (alpha == nullptr || alpha->Width() != bitmap.Width() || alpha->Height() != bitmap.Height()) return false;
    alpha->AlphaAllOpaque = false;
  } else if (onePalette) {
    if (!TryAllocate(work, (passes > 1 ? height : 1) * packedStride)) return false;
  }
  // Entries 0 and 1 of the palette; a missing entry reads as black.
  const TRGB ink0 = colorMap.size() > 0 ? colorMap[0] : TRGB{};
  const TRGB ink1 = colorMap.size() > 1 ? colorMap[1] : TRGB{};

  progress.Begin(static_cast<int>(height) * passes);
  PassProgress reporter(progress);
  bool failed = false;
  for (int pass = 0; pass < passes && !failed && !progress.IsAborting(); ++pass) {
    reporter.StartPass();
    for (png_uint_32 y = 0; y < height; ++y) {
      const int row = static_cast<int>(y);
      // libpng leaves rows that have no pixels in this pass untouched.
      const bool rowInPass = passes == 1 || PNG_ROW_IN_INTERLACE_PASS(y, pass);
      if (withAlpha) {
        std::uint8_t* src = work.data() + (passes > 1 ? std::uint64_t(y) * width * 4 : 0);
        if (!GuardedReadRow(png, src)) {
          failed = true;
          break;
        }
        if (rowInPass) SplitAlpha(src, bitmap.Scanline(row), alpha->Scanline(row), width);
      } else if (onePalette) {
        std::uint8_t* packed = work.data() + (passes > 1 ? std::uint64_t(y) * packedStride : 0);
        if (!GuardedReadRow(png, packed)) {
          failed = true;
          break;
        }
        if (rowInPass) {
          std::uint8_t* dst = bitmap.Scanline(row);
          for (png_uint_32 x = 0; x < width; ++x, dst += 3) {
            const TRGB& ink = (packed[x >> 3] & (0x80 >> (x & 7))) != 0 ? ink1 : ink0;
            dst[0] = ink.b;
            dst[1] = ink.g;
            dst[2] = ink.r;
          }
        }
      } else if (!GuardedReadRow(png, bitmap.Scanline(row))) {
        failed = true;
        break;
      }
      reporter.Row();
      if (progress.IsAborting()) break;
    }
  }
  work = {};
  if (failed) return false;
  if (!progress.IsAborting() && !GuardedReadEnd(png)) return false;
  return true;
}

}  // namespace

void PNGReadStream(io::TIEStream& stream, image::TIEBitmap& bitmap, image::TIOParamsVals& params,
                   io::TIEProgressRec& progress, bool preview) {
  PngIoState state;
  bool ok = false;
  {
    // Leaves the stream where libpng stopped reading, not where read-ahead did.
    io::TIEBufferedReadStream buffered(stream, kReadAheadBytes);
    state.Stream = &buffered;
    PngReadHandle handle(&state);
    ok = handle.Valid() && ReadPng(handle, buffered, bitmap, params, progress, preview);
  }
  if (!ok) progress.Abort();
  // A stream that raised does so to our caller, as any stream error would.
  if (state.StreamError) std::rethrow_exception(state.StreamError);
}

void PNGLoadStep(io::TIEReadContext& context) {
  context.Params.PngBackground = image::ColorToRGB(context.Background);
  PNGReadStream(context.Stream, context.Bitmap, context.Params, context.Progress, false);
  context.NewBackground = image::RGBToColor(context.Params.PngBackground);
}

bool IsPNGStream(io::TIEStream& stream) {
  const std::int64_t start = stream.Position();
  std::uint8_t head[kProbeBytes] = {};
  const std::int64_t got = stream.Read(head, kProbeBytes);
  // Back to where we started, also when the stream held fewer than 8 bytes.
  stream.SetPosition(start);
  return got >= 4 && std::memcmp(head, kPngSignature, sizeof kPngSignature) == 0;
}

}  // namespace tintavo::formats
