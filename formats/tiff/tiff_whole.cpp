/*
 * Runs whole strip or tile chunks through liblzma, libzstd or libwebp into a byte vector that the
 * caller reads rows from. The LZMA and Zstandard paths follow one pattern. The output grows by a
 * doubling step capped at the expected size, each decoder call fills only the new part, and the
 * vector is then cut back to what was written. Small wrappers free each library's decoder state on
 * every return path. Cut data leaves a shorter output; progress.Fail is called only when a library
 * cannot start, the data is not of its kind, the sizes disagree, or LZMA needs too much memory.
 */
#include "formats/tiff/tiff_whole.h"

#include <lzma.h>
#include <webp/decode.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

namespace tintavo::formats::tiff_detail {
namespace {

using image::TIEFailureKind;

// Output grows in steps so that a tiny chunk claiming many rows costs
// little.
constexpr std::size_t kFirstStep = 64 * 1024;

// lzma_end runs on every return path, including the one taken after lzma_stream_decoder fails.
struct LzmaStream {
  lzma_stream Stream = LZMA_STREAM_INIT;
  ~LzmaStream() { lzma_end(&Stream); }
};

// The context is created on construction; the caller checks it for null before use, and a null
// context is not freed.
struct ZstdContext {
  ZSTD_DCtx* Context = ZSTD_createDCtx();
  ~ZstdContext() {
    if (Context != nullptr) ZSTD_freeDCtx(Context);
  }
};

// The incremental WebP decoder is deleted only once one was created.
struct WebpIncremental {
  WebPIDecoder* Decoder = nullptr;
  ~WebpIncremental() {
    if (Decoder != nullptr) WebPIDelete(Decoder);
  }
};

}  // namespace

void DecodeLzmaChunk(const std::vector<std::uint8_t>& data, std::size_t expected, std::vector<std::uint8_t>& out,
                     const io::TIEProgressRec& progress) {
  out.clear();
  LzmaStream z;
  // The decoder's own memory: a preset-9 dictionary is 64 MiB.
  constexpr std::uint64_t kMemoryLimit = 256u << 20;
  // Flags 0 ask for none of liblzma's optional decoder flags; the 256 MiB limit makes data with an
  // oversized dictionary end with LZMA_MEMLIMIT_ERROR rather than allocate.
  if (lzma_stream_decoder(&z.Stream, kMemoryLimit, 0) != LZMA_OK) {
    progress.Fail(TIEFailureKind::MissingCodec, "liblzma could not start");
    return;
  }
  z.Stream.next_in = data.data();
  z.Stream.avail_in = data.size();
  std::size_t step = kFirstStep;
  lzma_ret ret = LZMA_OK;
  // With expected 200000 the vector grows to 65536, then 196608 (step 131072), then 200000 (step
  // 262144 cut to the 3392 still missing). The loop stops there or at the first return other than
  // LZMA_OK, which includes LZMA_STREAM_END at the end of the data.
  while (out.size() < expected) {
    const std::size_t have = out.size();
    const std::size_t grow = std::min(step, expected - have);
    out.resize(have + grow);
    z.Stream.next_out = out.data() + have;
    z.Stream.avail_out = grow;
    ret = lzma_code(&z.Stream, LZMA_FINISH);
    // Keeps only the bytes lzma_code wrote, so a short call leaves no zero padding behind.
    out.resize(have + (grow - z.Stream.avail_out));
    if (ret != LZMA_OK) break;
    // Doubling stops at 64 MiB per call.
    step = std::min<std::size_t>(step * 2, std::size_t{1} << 26);
  }
  if (ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR)
    progress.Fail(TIEFailureKind::OverLimit, "LZMA data needs too much memory");
  else if (ret == LZMA_FORMAT_ERROR || ret == LZMA_OPTIONS_ERROR || ret == LZMA_PROG_ERROR)
    progress.Fail(TIEFailureKind::InvalidData, "not LZMA data");
  // LZMA_DATA_ERROR and LZMA_BUF_ERROR: the data breaks or ends; the bytes
  // decoded so far stand.
}

void DecodeZstdChunk(const std::vector<std::uint8_t>& data, std::size_t expected, std::vector<std::uint8_t>& out,
                     const io::TIEProgressRec& progress) {
  out.clear();
  ZstdContext z;
  if (z.Context == nullptr) {
    progress.Fail(TIEFailureKind::MissingCodec, "libzstd could not start");
    return;
  }
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t step = kFirstStep;
  // Same growth as for LZMA; Zstandard errors are not passed to progress, so the output simply
  // stops where they occurred.
  while (out.size() < expected) {
    const std::size_t have = out.size();
    const std::size_t grow = std::min(step, expected - have);
    out.resize(have + grow);
    ZSTD_outBuffer o{out.data() + have, grow, 0};
    const std::size_t ret = ZSTD_decompressStream(z.Context, &o, &in);
    out.resize(have + o.pos);
    // An error: the data breaks; what came out first stands. 0: the frame
    // is complete. No progress with input left over: nothing more to get.
    if (ZSTD_isError(ret) || ret == 0 || (o.pos == 0 && in.pos == in.size)) break;
    step = std::min<std::size_t>(step * 2, std::size_t{1} << 26);
  }
}

void DecodeWebpChunk(const std::vector<std::uint8_t>& data, int width, int rows, int samples,
                     std::vector<std::uint8_t>& out, const io::TIEProgressRec& progress) {
  out.clear();
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    progress.Fail(TIEFailureKind::MissingCodec, "libwebp could not start");
    return;
  }
  if (WebPGetFeatures(data.data(), data.size(), &config.input) != VP8_STATUS_OK) {
    progress.Fail(TIEFailureKind::InvalidData, "not WebP data");
    return;
  }
  // The picture must be exactly as wide as the tile or strip and between 1 and `rows` rows high.
  if (config.input.width != width || config.input.height > rows || config.input.height <= 0) {
    progress.Fail(TIEFailureKind::InvalidData, "WebP picture of another size than its tile or strip");
    return;
  }
  // Rows are packed without padding at `samples` bytes per pixel, and libwebp writes straight into
  // `pixels`.
  const int stride = width * samples;
  const std::size_t bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(config.input.height);
  std::vector<std::uint8_t> pixels(bytes);
  config.output.colorspace = samples == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels.data();
  config.output.u.RGBA.stride = stride;
  config.output.u.RGBA.size = bytes;
  WebpIncremental decoder;
  // An incremental decoder that starts with no input, so cut data yields the rows finished so far
  // instead of nothing.
  decoder.Decoder = WebPIDecode(nullptr, 0, &config);
  if (decoder.Decoder == nullptr) {
    progress.Fail(TIEFailureKind::MissingCodec, "libwebp could not start");
    return;
  }
  const VP8StatusCode status = WebPIUpdate(decoder.Decoder, data.data(), data.size());
  int lastRow = 0, w = 0, h = 0, s = 0;
  if (status == VP8_STATUS_OK) {
    lastRow = config.input.height;
  } else if (status == VP8_STATUS_SUSPENDED) {
    // Cut data: the rows decoded so far stand.
    if (WebPIDecGetRGB(decoder.Decoder, &lastRow, &w, &h, &s) == nullptr) lastRow = 0;
  } else {
    progress.Fail(TIEFailureKind::InvalidData, "libwebp refused the data");
    return;
  }
  // The clamp bounds the row count the library reports, and the resize drops rows never written:
  // 40 of 64 rows decoded at width 100 with 3 samples leave 12000 bytes.
  lastRow = std::clamp(lastRow, 0, config.input.height);
  pixels.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(lastRow));
  out = std::move(pixels);
}

}  // namespace tintavo::formats::tiff_detail
