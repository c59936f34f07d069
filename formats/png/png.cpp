#include "formats/png/png.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "image/colour_service.h"
#include "image/cpu_features.h"
#include "image/limits.h"
#include "image/settings.h"

namespace tintavo::formats {
namespace {

using image::TIEBitmap;
using image::TIEPixelKind;
using image::TRGB;

constexpr int kProbeBytes = 8;
// Deflate never expands more than about 1032 to 1; a file that is shorter than
// its image data divided by this cannot hold that image.
constexpr std::int64_t kMaxInflateRatio = 1032;
// libpng asks for chunk headers, CRCs and 8 KB of image data at a time; a
// read-ahead window turns those into a few large reads of the file.
constexpr int kReadAheadBytes = 64 * 1024;

// The fewest bytes libpng may hold in one allocation whatever the file's
// size: its structures, zlib's window and the rows of any small image.
constexpr std::int64_t kPngMinAllocation = std::int64_t(1) << 20;
// 16-bit red, green, blue, alpha: the widest pixel a transformed row holds.
constexpr std::int64_t kPngMaxBytesPerPixel = 8;

// What libpng's read callback and allocator need: the stream, the exception
// a stream raised (kept here because it must not travel through libpng's C
// frames), whether the stream ended early, and the largest single block
// libpng may take.
struct PngIoState {
  io::TIEStream* Stream = nullptr;
  std::exception_ptr StreamError;
  bool ShortRead = false;
  std::int64_t MaxAllocation = std::numeric_limits<std::int64_t>::max();
};

// libpng asks for a chunk's whole length before it reads the chunk, and
// only warns when the length passes its chunk limit; a block larger than
// the file could ever fill is refused here, and libpng then skips the chunk
// or fails cleanly.
png_voidp PngMalloc(png_structp png, png_alloc_size_t size) {
  const auto* state = static_cast<const PngIoState*>(png_get_mem_ptr(png));
  if (state != nullptr && size > std::uint64_t(state->MaxAllocation)) return nullptr;
  return std::malloc(size);
}

void PngFree(png_structp /*png*/, png_voidp block) { std::free(block); }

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
  if (got != static_cast<std::int64_t>(length)) {
    state->ShortRead = true;
    png_error(png, "short read");
  }
}

// Owns the libpng read and info structures for one call.
class PngReadHandle {
 public:
  explicit PngReadHandle(PngIoState* io) {
    png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning, io, PngMalloc, PngFree);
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

// libpng's own limits from the load's: image sides (never above libpng's
// default of a million, which it keeps for a reason), the size of one
// chunk's data and decompressed text, and the number of ancillary chunks it
// keeps (each costs a record of its own; a thousand covers any real file).
void ApplyPngLimits(png_structp png, const image::TIELimits& limits, std::int64_t maxAllocation) {
  const auto side = [](std::int64_t limit, std::int64_t libpngDefault) {
    return static_cast<png_uint_32>(std::clamp<std::int64_t>(limit, 1, libpngDefault));
  };
  png_set_user_limits(png, side(limits.MaxWidth, PNG_USER_WIDTH_MAX), side(limits.MaxHeight, PNG_USER_HEIGHT_MAX));
  png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(maxAllocation));
  png_set_chunk_cache_max(png, PNG_USER_CHUNK_CACHE_MAX);
}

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
  if (image::HasSsse3()) {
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

// What IHDR says.
struct PngHeader {
  png_uint_32 Width = 0;
  png_uint_32 Height = 0;
  int BitDepth = 0;
  int ColorType = 0;
  int Interlace = 0;
  bool Palette() const { return ColorType == PNG_COLOR_TYPE_PALETTE; }
  bool Gray() const { return ColorType == PNG_COLOR_TYPE_GRAY; }
};

// The colour the file declares, as the record's input profile: iCCP as it
// stands, sRGB as the record's sRGB mark, else gAMA (with cHRM when present)
// made into a profile; the same precedence PNG decoders give the chunks.
void ReadColourChunks(png_structp png, png_infop info, image::TIOParamsVals& params) {
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileLength = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profileLength) != 0 && profile != nullptr &&
      profileLength > 0) {
    params.InputProfile().LoadFromBuffer(profile, profileLength);
    return;
  }
  int intent = 0;
  if (png_get_sRGB(png, info, &intent) != 0) {
    params.InputProfile().AssignSRGB();
    return;
  }
  png_fixed_point gamma = 0;
  if (png_get_gAMA_fixed(png, info, &gamma) == 0 || gamma <= 0) return;
  constexpr double kPngFixed = 100000.0;
  image::TPngColourChunks chunks;
  chunks.Gamma = gamma / kPngFixed;
  png_fixed_point c[8] = {};
  if (png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 0) {
    chunks.HasChromaticities = true;
    chunks.WhiteX = c[0] / kPngFixed, chunks.WhiteY = c[1] / kPngFixed;
    chunks.RedX = c[2] / kPngFixed, chunks.RedY = c[3] / kPngFixed;
    chunks.GreenX = c[4] / kPngFixed, chunks.GreenY = c[5] / kPngFixed;
    chunks.BlueX = c[6] / kPngFixed, chunks.BlueY = c[7] / kPngFixed;
  }
  const std::vector<std::uint8_t> made = image::ProfileFromPngChunks(chunks);
  if (!made.empty()) params.InputProfile().LoadFromBuffer(made.data(), made.size());
}

// Reads the chunks up to the image data and describes the image in the
// parameters record. False when libpng reported an error.
bool ReadPngHeader(png_structp png, png_infop info, image::TIOParamsVals& params, PngHeader& header,
                   std::vector<TRGB>& colorMap) {
  if (!GuardedReadInfo(png, info)) return false;
  png_get_IHDR(png, info, &header.Width, &header.Height, &header.BitDepth, &header.ColorType, &header.Interlace,
               nullptr, nullptr);
  const int bitDepth = header.BitDepth;
  const int colorType = header.ColorType;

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
    const bool grayBackground = header.Gray() || colorType == PNG_COLOR_TYPE_GRAY_ALPHA;
    params.PngBackground = TRGB{BackgroundChannel(background->blue, bitDepth, grayBackground),
                                BackgroundChannel(background->green, bitDepth, grayBackground),
                                BackgroundChannel(background->red, bitDepth, grayBackground)};
  }

  params.Width = params.SourceWidth = static_cast<int>(header.Width);
  params.Height = params.SourceHeight = static_cast<int>(header.Height);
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
  colorMap.clear();
  png_colorp plte = nullptr;
  int plteCount = 0;
  if (header.Palette() && png_get_PLTE(png, info, &plte, &plteCount) != 0 && plte != nullptr && plteCount > 0) {
    colorMap.reserve(static_cast<std::size_t>(plteCount));
    for (int i = 0; i < plteCount; ++i) colorMap.push_back(TRGB{plte[i].blue, plte[i].green, plte[i].red});
    params.SetColorMap(colorMap.data(), plteCount);
  }
  params.PngInterlaced = header.Interlace != PNG_INTERLACE_NONE;
  ReadColourChunks(png, info, params);
  return true;
}

// The buffer's pixel format and the transformations that make libpng's rows
// fit it.
struct PngLayout {
  TIEPixelKind Format = image::ie24RGB;
  PngTransforms Transforms;
};

PngLayout ChoosePngLayout(const PngHeader& header, bool nativePixelFormat, const TIEBitmap& bitmap) {
  const int bitDepth = header.BitDepth;
  const bool palette = header.Palette();
  const bool gray = header.Gray();
  const bool native = nativePixelFormat && (bitDepth == 8 || bitDepth == 16) && (gray || palette);
  PngLayout layout;
  PngTransforms& transforms = layout.Transforms;
  if (bitDepth == 1 && !palette) {
    layout.Format = image::ie1g;
  } else if (native && palette) {
    layout.Format = image::ie8p;
  } else if (native && bitDepth == 8) {
    layout.Format = image::ie8g;
  } else if (native) {
    // Device storage has no 16-bit gray: such a buffer gets the high bytes.
    if (bitmap.Location() == image::ieTBitmap) {
      transforms.Strip16 = true;
      layout.Format = image::ie8g;
    } else {
      transforms.Swap = true;
      layout.Format = image::ie16gray;
    }
  }
  if (!native && bitDepth > 1) {
    transforms.Expand = palette || (gray && bitDepth < 8);
    transforms.Strip16 = bitDepth == 16;
    transforms.Packing = bitDepth < 8;
    transforms.GrayToRgb = gray || header.ColorType == PNG_COLOR_TYPE_GRAY_ALPHA;
    transforms.Bgr = true;
    transforms.TrnsToAlpha = true;
  }
  return layout;
}

// How the transformed rows reach the buffer.
struct PngRowPlan {
  int Passes = 1;
  bool WithAlpha = false;   // blue, green, red, alpha rows split into buffer and alpha plane
  bool OnePalette = false;  // 1-bit palette rows looked up into 24-bit pixels
  std::uint64_t PackedStride = 0;
};

// Reads every row of every pass into the allocated buffer. False when the
// data failed; the rows read so far stay.
bool ReadPngRows(png_structp png, const PngHeader& header, const PngRowPlan& plan, const std::vector<TRGB>& colorMap,
                 TIEBitmap& bitmap, io::TIEProgressRec& progress) {
  const png_uint_32 width = header.Width;
  const png_uint_32 height = header.Height;
  const int passes = plan.Passes;
  std::vector<std::uint8_t> work;
  TIEBitmap* alpha = nullptr;
  if (plan.WithAlpha) {
    const std::uint64_t workRows = passes > 1 ? height : 1;
    if (!TryAllocate(work, workRows * width * 4)) {
      progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the rows with alpha");
      return false;
    }
    alpha = bitmap.AlphaPlane();
    if (alpha == nullptr || alpha->Width() != bitmap.Width() || alpha->Height() != bitmap.Height()) return false;
    alpha->AlphaAllOpaque = false;
  } else if (plan.OnePalette) {
    if (!TryAllocate(work, (passes > 1 ? height : 1) * plan.PackedStride)) {
      progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the packed rows");
      return false;
    }
  }
  // Entries 0 and 1 of the palette; a missing entry reads as black.
  const TRGB ink0 = colorMap.size() > 0 ? colorMap[0] : TRGB{};
  const TRGB ink1 = colorMap.size() > 1 ? colorMap[1] : TRGB{};

  progress.Begin(static_cast<int>(height) * passes);
  PassProgress reporter(progress);
  for (int pass = 0; pass < passes && !progress.IsAborting(); ++pass) {
    reporter.StartPass();
    for (png_uint_32 y = 0; y < height; ++y) {
      const int row = static_cast<int>(y);
      // libpng leaves rows that have no pixels in this pass untouched.
      const bool rowInPass = passes == 1 || PNG_ROW_IN_INTERLACE_PASS(y, pass);
      bool read = false;
      if (plan.WithAlpha) {
        std::uint8_t* src = work.data() + (passes > 1 ? std::uint64_t(y) * width * 4 : 0);
        read = GuardedReadRow(png, src);
        if (read && rowInPass) SplitAlpha(src, bitmap.Scanline(row), alpha->Scanline(row), width);
      } else if (plan.OnePalette) {
        std::uint8_t* packed = work.data() + (passes > 1 ? std::uint64_t(y) * plan.PackedStride : 0);
        read = GuardedReadRow(png, packed);
        if (read && rowInPass) {
          std::uint8_t* dst = bitmap.Scanline(row);
          for (png_uint_32 x = 0; x < width; ++x, dst += 3) {
            const TRGB& ink = (packed[x >> 3] & (0x80 >> (x & 7))) != 0 ? ink1 : ink0;
            dst[0] = ink.b;
            dst[1] = ink.g;
            dst[2] = ink.r;
          }
        }
      } else {
        read = GuardedReadRow(png, bitmap.Scanline(row));
      }
      if (!read) {
        const std::string at = "row " + std::to_string(y) + " of " + std::to_string(height);
        const std::string where = passes > 1 ? at + ", pass " + std::to_string(pass + 1) + " of " + std::to_string(passes) : at;
        progress.Fail(image::TIEFailureKind::Truncated, "image data ends at " + where);
        return false;
      }
      reporter.Row();
      if (progress.IsAborting()) break;
    }
  }
  return true;
}

// Everything after the structures exist. Returns false when the read failed.
bool ReadPng(PngReadHandle& handle, PngIoState& state, io::TIEStream& stream, TIEBitmap& bitmap,
             image::TIOParamsVals& params, io::TIEProgressRec& progress, bool preview) {
  png_structp png = handle.Png();
  png_infop info = handle.Info();
  PngHeader header;
  std::vector<TRGB> colorMap;
  if (!ReadPngHeader(png, info, params, header, colorMap)) return false;
  if (preview) return true;
  // libpng's row buffers hold a transformed row (at most 8 bytes a pixel)
  // however well the file compresses; the sides are within libpng's limits.
  state.MaxAllocation = std::max(state.MaxAllocation,
                                 std::min(params.Limits.BufferBudget(),
                                          image::BytesOf(header.Width, 2 * kPngMaxBytesPerPixel) + kPngMinAllocation));
  const png_uint_32 width = header.Width;
  const png_uint_32 height = header.Height;

  // The image data cannot be shorter than its inflated size allows; refuse
  // sizes the rest of the stream cannot hold before allocating for them.
  const std::int64_t storedRowBytes =
      (image::BytesOf(width, std::int64_t(png_get_channels(png, info)) * header.BitDepth) + 7) / 8;
  if (!image::FileCanBack(image::BytesOf(height, storedRowBytes + 1), stream.Remaining(), kMaxInflateRatio)) {
    progress.Fail(image::TIELimitBreach::FileTooSmall);
    return false;
  }

  const PngLayout layout = ChoosePngLayout(header, params.NativePixelFormat, bitmap);
  const TIEPixelKind format = layout.Format;
  const int passes = GuardedApplyTransforms(png, info, layout.Transforms);
  if (passes <= 0) return false;

  const int channels = png_get_channels(png, info);
  const std::uint64_t rowBytes = png_get_rowbytes(png, info);
  PngRowPlan plan;
  plan.Passes = passes;
  plan.WithAlpha = channels == 4;
  plan.OnePalette = header.BitDepth == 1 && header.Palette();
  plan.PackedStride = width / 8 + 1;

  // The transformed rows must have exactly the layout the chosen path expects.
  const std::uint64_t formatRowBytes = std::uint64_t(image::RowBytesFor(width, image::PixelKindBits(format), 8));
  std::uint64_t expectedRowBytes = formatRowBytes;
  if (plan.WithAlpha) expectedRowBytes = std::uint64_t(width) * 4;
  if (plan.OnePalette) expectedRowBytes = (std::uint64_t(width) + 7) / 8;
  if ((plan.WithAlpha && format != image::ie24RGB) || rowBytes != expectedRowBytes) {
    progress.Fail(image::TIEFailureKind::Unsupported, "colour type and depth without a decoding path");
    return false;
  }

  // The buffer, its alpha plane and the rows kept for the passes.
  std::int64_t bufferBytes = image::BytesOf(height, image::RowBytesFor(width, image::PixelKindBits(format)));
  if (plan.WithAlpha)
    bufferBytes += image::BytesOf(height, image::RowBytesFor(width, 8)) +
                   image::BytesOf(passes > 1 ? height : 1, std::int64_t(width) * 4);
  if (!params.Limits.Allows(width, height, bufferBytes)) {
    progress.Fail(image::TIELimitBreach::Picture);
    return false;
  }
  if (!bitmap.Allocate(static_cast<int>(width), static_cast<int>(height), format) ||
      bitmap.PixelFormat() != format || std::uint64_t(bitmap.RowBytes()) < formatRowBytes) {
    progress.Fail(image::TIEFailureKind::OverLimit, "no memory for the image");
    return false;
  }
  if (format == image::ie8p) {
    for (int i = 0; i < bitmap.PaletteCount(); ++i) {
      const TRGB entry = i < static_cast<int>(colorMap.size()) ? colorMap[static_cast<std::size_t>(i)] : TRGB{};
      bitmap.SetPaletteEntry(i, image::RGBToColor(entry));
    }
  }

  if (!ReadPngRows(png, header, plan, colorMap, bitmap, progress)) return false;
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
    // Everything libpng holds is bounded by what the rest of the stream can
    // inflate to and by the caller's buffer budget.
    state.MaxAllocation = std::min(params.Limits.BufferBudget(),
                                   std::max(kPngMinAllocation, image::BytesOf(stream.Remaining(), kMaxInflateRatio)));
    PngReadHandle handle(&state);
    if (handle.Valid()) {
      ApplyPngLimits(handle.Png(), params.Limits, state.MaxAllocation);
      ok = ReadPng(handle, state, buffered, bitmap, params, progress, preview);
    }
  }
  if (!ok) {
    if (state.ShortRead)
      progress.Fail(image::TIEFailureKind::Truncated, "file ends inside a chunk");
    else
      progress.Fail(image::TIEFailureKind::InvalidData, "libpng refused the data");
  }
  // A stream that raised does so to our caller, as any stream error would.
  if (state.StreamError) std::rethrow_exception(state.StreamError);
}

void PNGReadStep(io::TIEReadContext& context) {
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
  return got >= kPngProbeSignatureBytes && std::memcmp(head, kPngSignature, kPngProbeSignatureBytes) == 0;
}

}  // namespace tintavo::formats
