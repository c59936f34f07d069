#include "image/cmyk_transform.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TINTAVO_CMYK_AVX2 1
#endif

#include "image/cpu_features.h"
#include "image/lcms_context.h"

namespace tintavo::image {

// The gzip file image/profiles/tintavo_cmyk.icc.gz, compiled in by the build.
extern const std::uint8_t kCmykProfileGz[];
extern const std::size_t kCmykProfileGzSize;

namespace {

// Far above any CMYK profile; stops a damaged blob from inflating without end.
constexpr std::size_t kMaxProfileBytes = std::size_t{4} << 20;

// Nodes per ink axis of the CMYK → colour table: LittleCMS's own choice
// for four-channel input, 0 … 255 in 16 steps.
constexpr int kNodes = 17;
// Positions inside a cell in 128ths: a weight of the tetrahedron times one
// of the black axis then fits 16 bits (at most 128 × 128).
constexpr int kFractionBits = 7;
constexpr int kFractionOne = 1 << kFractionBits;
// Node colours in sixteenths of a level; the weighted sum is then scaled by
// 16 × 128 × 128 = 2^18.
constexpr double kNodeScale = 16.0;
constexpr double kNodeLimit = 2047.0;
constexpr int kResultShift = 18;
constexpr std::int32_t kRound = 1 << (kResultShift - 1);

// The CMYK → colour direction as a table of the profile's colours at every
// grid node, interpolated tetrahedrally in cyan, magenta, yellow and
// linearly in black: the same scheme LittleCMS uses for 8-bit data, with the
// per-pixel work cut down to table look-ups and integer sums.
class TCmykTable {
 public:
  // Node colours in sixteenths of a level, the two black slices of a cell
  // side by side: blue at black k, blue at k + 1, green …, red …, two spare.
  // Interpolating in black is then one multiply-add of a node pair with the
  // pair of black weights, one load per tetrahedron corner. Values beyond
  // 0 … 255 are kept (within ±2047 levels): near the gamut's edge a clipped
  // node would pull its neighbours' colours with it.
  std::vector<std::array<std::int16_t, 8>> Pairs;
  // Per axis and stored byte: the offset of the cell's first node along the
  // axis (above bit 8) and the position inside the cell (0 … kFractionOne,
  // the low 8 bits), one look-up for both.
  std::array<std::int32_t, 256> Cell[4];
  std::int32_t Stride[4] = {};

  bool Build(cmsHTRANSFORM toBgrDouble) {
    // Axis order in the table: black outermost, then cyan, magenta, yellow.
    // Black has kNodes − 1 slices of pairs: the last cell's upper slice is
    // the pair's second half.
    Stride[2] = 1;
    Stride[1] = kNodes;
    Stride[0] = kNodes * kNodes;
    Stride[3] = kNodes * kNodes * kNodes;
    for (int axis = 0; axis < 4; ++axis)
      for (int v = 0; v < 256; ++v) {
        // Stored byte v lies at v × 16 / 255 along the axis.
        const int scaled = (v * (kNodes - 1) * kFractionOne + 127) / 255;
        int cell = scaled >> kFractionBits;
        int fraction = scaled & (kFractionOne - 1);
        if (cell == kNodes - 1) cell = kNodes - 2, fraction = kFractionOne;
        Cell[axis][v] = cell * Stride[axis] << 8 | fraction;
      }
    const std::size_t nodeCount = std::size_t(kNodes) * kNodes * kNodes * kNodes;
    std::vector<double> ink(nodeCount * 4);
    for (int k = 0; k < kNodes; ++k)
      for (int c = 0; c < kNodes; ++c)
        for (int m = 0; m < kNodes; ++m)
          for (int y = 0; y < kNodes; ++y) {
            const std::size_t node = std::size_t(k) * Stride[3] + c * Stride[0] + m * Stride[1] + y;
            // Node i is stored byte i × 255 / 16: ink 100 − i × 100 / 16 %.
            const int index[4] = {c, m, y, k};
            for (int axis = 0; axis < 4; ++axis) ink[node * 4 + axis] = 100.0 - index[axis] * 100.0 / (kNodes - 1);
          }
    std::vector<double> bgr(nodeCount * 3);
    cmsDoTransform(toBgrDouble, ink.data(), bgr.data(), static_cast<cmsUInt32Number>(nodeCount));
    std::vector<std::array<std::int16_t, 3>> nodes(nodeCount);
    for (std::size_t node = 0; node < nodeCount; ++node)
      for (int ch = 0; ch < 3; ++ch) {
        const double level = std::isfinite(bgr[node * 3 + ch]) ? bgr[node * 3 + ch] * 255.0 : 0.0;
        const double v = std::clamp(level, -kNodeLimit, kNodeLimit) * kNodeScale;
        nodes[node][ch] = static_cast<std::int16_t>(std::lround(v));
      }
    const std::size_t slice = std::size_t(Stride[3]);
    Pairs.assign(slice * (kNodes - 1), {});
    for (std::size_t i = 0; i < Pairs.size(); ++i)
      for (int ch = 0; ch < 3; ++ch) {
        Pairs[i][ch * 2] = nodes[i][ch];
        Pairs[i][ch * 2 + 1] = nodes[i + slice][ch];
      }
    return true;
  }

  void Convert(const std::uint8_t* s, std::uint8_t* d, int count) const {
    int done = 0;
#if defined(TINTAVO_CMYK_AVX2)
    if (HasAvx2()) done = ConvertEightsAvx2(s, d, count);
#endif
    ConvertOneByOne(s + std::size_t(done) * 4, d + std::size_t(done) * 3, count - done);
  }

#if defined(TINTAVO_CMYK_AVX2)
  // Eight pixels at a time with the same sums as ConvertOneByOne: cells,
  // tetrahedron and weights for all eight in vector lanes, then the node
  // pairs of two pixels per multiply-add. Returns the pixels done (a
  // multiple of eight).
  __attribute__((target("avx2"))) int ConvertEightsAvx2(const std::uint8_t* s, std::uint8_t* d, int count) const {
    const std::array<std::int16_t, 8>* pairs = Pairs.data();
    const __m256i byteMask = _mm256_set1_epi32(0xFF);
    const __m256i one = _mm256_set1_epi32(kFractionOne);
    const __m256i strides = _mm256_setr_epi32(Stride[0], Stride[1], Stride[2], 0, 0, 0, 0, 0);
    const __m256i round = _mm256_set1_epi32(kRound);
    // Pixel 2j's weights to the low half of a register, pixel 2j + 1's to the high.
    const __m256i spread[4] = {_mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3),
                               _mm256_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5), _mm256_setr_epi32(6, 6, 6, 6, 7, 7, 7, 7)};
    // Packing leaves pixels 0, 2, 4, 6 in the low half and 1, 3, 5, 7 in
    // the high; these put them in order, then drop each pixel's spare byte.
    const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i dropSpare = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                               0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i close = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    int i = 0;
    for (; i + 8 <= count; i += 8, s += 32, d += 24) {
      const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
      const __m256i cc = _mm256_i32gather_epi32(Cell[0].data(), _mm256_and_si256(px, byteMask), 4);
      const __m256i cm =
          _mm256_i32gather_epi32(Cell[1].data(), _mm256_and_si256(_mm256_srli_epi32(px, 8), byteMask), 4);
      const __m256i cy =
          _mm256_i32gather_epi32(Cell[2].data(), _mm256_and_si256(_mm256_srli_epi32(px, 16), byteMask), 4);
      const __m256i ck = _mm256_i32gather_epi32(Cell[3].data(), _mm256_srli_epi32(px, 24), 4);
      __m256i a = _mm256_slli_epi32(_mm256_and_si256(cc, byteMask), 2);
      __m256i b = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(cm, byteMask), 2), _mm256_set1_epi32(1));
      __m256i c = _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(cy, byteMask), 2), _mm256_set1_epi32(2));
      __m256i hi = _mm256_max_epi32(a, b), lo = _mm256_min_epi32(a, b);
      a = hi, b = lo;
      hi = _mm256_max_epi32(b, c), lo = _mm256_min_epi32(b, c);
      b = hi, c = lo;
      hi = _mm256_max_epi32(a, b), lo = _mm256_min_epi32(a, b);
      a = hi, b = lo;
      const __m256i fa = _mm256_srai_epi32(a, 2), fb = _mm256_srai_epi32(b, 2), fc = _mm256_srai_epi32(c, 2);
      const __m256i axis = _mm256_set1_epi32(3);
      alignas(32) std::int32_t p[4][8];
      const __m256i p0 = _mm256_add_epi32(_mm256_add_epi32(_mm256_srai_epi32(cc, 8), _mm256_srai_epi32(cm, 8)),
                                          _mm256_add_epi32(_mm256_srai_epi32(cy, 8), _mm256_srai_epi32(ck, 8)));
      const __m256i p1 = _mm256_add_epi32(p0, _mm256_permutevar8x32_epi32(strides, _mm256_and_si256(a, axis)));
      const __m256i p2 = _mm256_add_epi32(p1, _mm256_permutevar8x32_epi32(strides, _mm256_and_si256(b, axis)));
      const __m256i p3 = _mm256_add_epi32(p2, _mm256_permutevar8x32_epi32(strides, _mm256_and_si256(c, axis)));
      _mm256_store_si256(reinterpret_cast<__m256i*>(p[0]), p0);
      _mm256_store_si256(reinterpret_cast<__m256i*>(p[1]), p1);
      _mm256_store_si256(reinterpret_cast<__m256i*>(p[2]), p2);
      _mm256_store_si256(reinterpret_cast<__m256i*>(p[3]), p3);
      const __m256i fk = _mm256_and_si256(ck, byteMask), gk = _mm256_sub_epi32(one, fk);
      const __m256i w[4] = {_mm256_sub_epi32(one, fa), _mm256_sub_epi32(fa, fb), _mm256_sub_epi32(fb, fc), fc};
      __m256i weights[4];
      for (int n = 0; n < 4; ++n)
        weights[n] = _mm256_or_si256(_mm256_mullo_epi32(w[n], gk), _mm256_slli_epi32(_mm256_mullo_epi32(w[n], fk), 16));
      __m256i result[4];
      for (int j = 0; j < 4; ++j) {
        __m256i sum = _mm256_setzero_si256();
        for (int n = 0; n < 4; ++n) {
          const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&pairs[p[n][2 * j]]));
          const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&pairs[p[n][2 * j + 1]]));
          const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
          sum = _mm256_add_epi32(sum, _mm256_madd_epi16(both, _mm256_permutevar8x32_epi32(weights[n], spread[j])));
        }
        result[j] = _mm256_srai_epi32(_mm256_add_epi32(sum, round), kResultShift);
      }
      const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(result[0], result[1]),
                                                _mm256_packs_epi32(result[2], result[3]));
      const __m256i out = _mm256_permutevar8x32_epi32(
          _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(bytes, inOrder), dropSpare), close);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(out));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm256_extracti128_si256(out, 1));
    }
    return i;
  }
#endif

  void ConvertOneByOne(const std::uint8_t* s, std::uint8_t* d, int count) const {
    const std::array<std::int16_t, 8>* pairs = Pairs.data();
    std::uint32_t previous = 0;
    std::uint8_t previousBgr[3] = {};
    for (int i = 0; i < count; ++i, s += 4, d += 3) {
      // Runs of one colour are common (backgrounds, flat tints).
      std::uint32_t cmyk;
      std::memcpy(&cmyk, s, 4);
      if (i > 0 && cmyk == previous) {
        d[0] = previousBgr[0], d[1] = previousBgr[1], d[2] = previousBgr[2];
        continue;
      }
      previous = cmyk;
      const std::int32_t cc = Cell[0][s[0]], cm = Cell[1][s[1]], cy = Cell[2][s[2]], ck = Cell[3][s[3]];
      // The cell's axes in order of falling position give the tetrahedron:
      // a path from the cell's first node through three more, one axis each.
      // Sorted without branches on keys of position and axis (ties may go
      // either way: their weight is zero).
      std::int32_t a = (cc & 0xFF) << 2 | 0, b = (cm & 0xFF) << 2 | 1, c = (cy & 0xFF) << 2 | 2;
      const std::int32_t ab = std::max(a, b), ba = std::min(a, b);
      a = ab, b = ba;
      const std::int32_t bc = std::max(b, c), cb = std::min(b, c);
      b = bc, c = cb;
      const std::int32_t ab2 = std::max(a, b), ba2 = std::min(a, b);
      a = ab2, b = ba2;
      const std::int32_t fa = a >> 2, fb = b >> 2, fc = c >> 2;
      const std::size_t p0 = std::size_t((cc >> 8) + (cm >> 8) + (cy >> 8) + (ck >> 8));
      const std::size_t p1 = p0 + std::size_t(Stride[a & 3]), p2 = p1 + std::size_t(Stride[b & 3]),
                        p3 = p2 + std::size_t(Stride[c & 3]);
      const std::int32_t fk = ck & 0xFF;
      // Eight weights, one per node of the two black slices; they sum to
      // kFractionOne² and each fits 16 bits.
      const std::int32_t w[4] = {kFractionOne - fa, fa - fb, fb - fc, fc};
      const std::size_t p[4] = {p0, p1, p2, p3};
#if defined(__SSE2__)
      __m128i sum = _mm_setzero_si128();
      for (int n = 0; n < 4; ++n) {
        const __m128i pair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&pairs[p[n]]));
        const std::int32_t weights = (w[n] * (kFractionOne - fk)) | (w[n] * fk) << 16;
        sum = _mm_add_epi32(sum, _mm_madd_epi16(pair, _mm_set1_epi32(weights)));
      }
      sum = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(kRound)), kResultShift);
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sum, sum), _mm_setzero_si128());
      const std::uint32_t bgr = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
      d[0] = static_cast<std::uint8_t>(bgr), d[1] = static_cast<std::uint8_t>(bgr >> 8),
      d[2] = static_cast<std::uint8_t>(bgr >> 16);
      previousBgr[0] = d[0], previousBgr[1] = d[1], previousBgr[2] = d[2];
#else
      for (int ch = 0; ch < 3; ++ch) {
        std::int32_t v = 0;
        for (int n = 0; n < 4; ++n)
          v += pairs[p[n]][ch * 2] * (w[n] * (kFractionOne - fk)) + pairs[p[n]][ch * 2 + 1] * (w[n] * fk);
        d[ch] = static_cast<std::uint8_t>(std::clamp((v + kRound) >> kResultShift, 0, 255));
        previousBgr[ch] = d[ch];
      }
#endif
    }
  }
};

struct TCmykTransforms {
  TLcmsContext Context;
  TCmykTable ToBgr;
  TLcmsTransform FromBgr;
  bool Ready = false;
};

void Build(TCmykTransforms& t) {
  const std::vector<std::uint8_t> bytes = EmbeddedCmykProfile();
  if (bytes.empty() || t.Context.Get() == nullptr) return;
  cmsContext context = t.Context.Get();
  TLcmsProfile cmyk(cmsOpenProfileFromMemTHR(context, bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
  TLcmsProfile srgb(cmsCreate_sRGBProfileTHR(context));
  if (!cmyk || !srgb || cmsGetColorSpace(cmyk.get()) != cmsSigCmykData) return;
  // The _REV layouts read and write ink inverted, as the buffer stores it;
  // the sRGB side is in the buffer's blue, green, red order.
  constexpr cmsUInt32Number kFlags = cmsFLAGS_BLACKPOINTCOMPENSATION;
  // The table's nodes come from the unoptimised floating-point pipeline.
  const TLcmsTransform toBgr(cmsCreateTransformTHR(context, cmyk.get(), TYPE_CMYK_DBL, srgb.get(), TYPE_BGR_DBL,
                                                   INTENT_RELATIVE_COLORIMETRIC, kFlags | cmsFLAGS_NOOPTIMIZE));
  t.FromBgr.reset(cmsCreateTransformTHR(context, srgb.get(), TYPE_BGR_8, cmyk.get(), TYPE_CMYK_8_REV,
                                        INTENT_RELATIVE_COLORIMETRIC, kFlags));
  t.Ready = toBgr && t.FromBgr && t.ToBgr.Build(toBgr.get());
}

// Built once; neither the table nor a LittleCMS transform keeps per-call
// state, so the workers of an asynchronous load share them.
const TCmykTransforms& Transforms() {
  static TCmykTransforms transforms;
  static std::once_flag once;
  std::call_once(once, [] { Build(transforms); });
  return transforms;
}

}  // namespace

std::vector<std::uint8_t> EmbeddedCmykProfile() {
  std::vector<std::uint8_t> out;
  z_stream z{};
  // 16 + window bits: the blob is a gzip file as gzip(1) writes it.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(kCmykProfileGz);
  z.avail_in = static_cast<uInt>(kCmykProfileGzSize);
  int status = Z_OK;
  while (status == Z_OK && out.size() < kMaxProfileBytes) {
    const std::size_t done = out.size();
    out.resize(done + 65536);
    z.next_out = out.data() + done;
    z.avail_out = 65536;
    status = inflate(&z, Z_NO_FLUSH);
    out.resize(done + (65536 - z.avail_out));
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) out.clear();
  return out;
}

bool CmykTransformsAvailable() { return Transforms().Ready; }

bool TransformCmykInvToBgr(const std::uint8_t* cmyk, std::uint8_t* bgr, int count) {
  const TCmykTransforms& t = Transforms();
  if (!t.Ready) return false;
  if (count > 0) t.ToBgr.Convert(cmyk, bgr, count);
  return true;
}

bool TransformBgrToCmykInv(const std::uint8_t* bgr, std::uint8_t* cmyk, int count) {
  const TCmykTransforms& t = Transforms();
  if (!t.Ready) return false;
  if (count > 0) cmsDoTransform(t.FromBgr.get(), bgr, cmyk, static_cast<cmsUInt32Number>(count));
  return true;
}

}  // namespace tintavo::image
