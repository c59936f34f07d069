#include "image/cmyk_transform.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <utility>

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
constexpr int kFractionBits = 12;
constexpr int kFractionOne = 1 << kFractionBits;
constexpr double kNodeScale = 16.0;
constexpr double kNodeLimit = 2047.0;

// The CMYK → colour direction as a table of the profile's colours at every
// grid node, interpolated tetrahedrally in cyan, magenta, yellow and
// linearly in black: the same scheme LittleCMS uses for 8-bit data, with the
// per-pixel work cut down to table look-ups and integer sums.
class TCmykTable {
 public:
  // Node colour channels blue, green, red in sixteenths of a level, padded
  // to four. Values beyond 0 … 255 are kept (within ±2047 levels): near the
  // gamut's edge a clipped node would pull its neighbours' colours with it.
  std::vector<std::array<std::int16_t, 4>> Nodes;
  // Per stored byte: the offset of the cell's first node along each axis and
  // the position inside the cell (0 … kFractionOne).
  std::array<std::int32_t, 256> Offset[4];
  std::array<std::int32_t, 256> Fraction[4];
  std::int32_t Stride[4] = {};

  bool Build(cmsHTRANSFORM toBgrDouble) {
    // Axis order in the table: black outermost, then cyan, magenta, yellow.
    Stride[2] = 1;
    Stride[1] = kNodes;
    Stride[0] = kNodes * kNodes;
    Stride[3] = kNodes * kNodes * kNodes;
    for (int axis = 0; axis < 4; ++axis)
      for (int v = 0; v < 256; ++v) {
        // Stored byte v lies at v × 16 / 255 along the axis.
        const int scaled = v * (kNodes - 1) * kFractionOne / 255;
        int cell = scaled >> kFractionBits;
        int fraction = scaled & (kFractionOne - 1);
        if (cell == kNodes - 1) cell = kNodes - 2, fraction = kFractionOne;
        Offset[axis][v] = cell * Stride[axis];
        Fraction[axis][v] = fraction;
      }
    Nodes.assign(std::size_t(kNodes) * kNodes * kNodes * kNodes, {});
    std::vector<double> ink(Nodes.size() * 4);
    for (int k = 0; k < kNodes; ++k)
      for (int c = 0; c < kNodes; ++c)
        for (int m = 0; m < kNodes; ++m)
          for (int y = 0; y < kNodes; ++y) {
            const std::size_t node = std::size_t(k) * Stride[3] + c * Stride[0] + m * Stride[1] + y;
            // Node i is stored byte i × 255 / 16: ink 100 − i × 100 / 16 %.
            const int index[4] = {c, m, y, k};
            for (int axis = 0; axis < 4; ++axis) ink[node * 4 + axis] = 100.0 - index[axis] * 100.0 / (kNodes - 1);
          }
    std::vector<double> bgr(Nodes.size() * 3);
    cmsDoTransform(toBgrDouble, ink.data(), bgr.data(), static_cast<cmsUInt32Number>(Nodes.size()));
    for (std::size_t node = 0; node < Nodes.size(); ++node)
      for (int ch = 0; ch < 3; ++ch) {
        const double v = std::clamp(bgr[node * 3 + ch] * 255.0, -kNodeLimit, kNodeLimit) * kNodeScale;
        Nodes[node][ch] = static_cast<std::int16_t>(std::lround(v));
      }
    return true;
  }

  void Convert(const std::uint8_t* s, std::uint8_t* d, int count) const {
    const std::array<std::int16_t, 4>* nodes = Nodes.data();
    for (int i = 0; i < count; ++i, s += 4, d += 3) {
      // The cell's axes in order of falling position give the tetrahedron:
      // a path from the cell's first node through three more, one axis each.
      struct Step {
        std::int32_t fraction, stride;
      } a{Fraction[0][s[0]], Stride[0]}, b{Fraction[1][s[1]], Stride[1]}, c{Fraction[2][s[2]], Stride[2]};
      if (a.fraction < b.fraction) std::swap(a, b);
      if (b.fraction < c.fraction) std::swap(b, c);
      if (a.fraction < b.fraction) std::swap(a, b);
      const std::int32_t w0 = kFractionOne - a.fraction, w1 = a.fraction - b.fraction, w2 = b.fraction - c.fraction,
                         w3 = c.fraction;
      const std::size_t p0 = std::size_t(Offset[0][s[0]] + Offset[1][s[1]] + Offset[2][s[2]] + Offset[3][s[3]]);
      const std::size_t p1 = p0 + std::size_t(a.stride), p2 = p1 + std::size_t(b.stride),
                        p3 = p2 + std::size_t(c.stride);
      const std::size_t k = std::size_t(Stride[3]);
      const std::int64_t fk = Fraction[3][s[3]];
      for (int ch = 0; ch < 3; ++ch) {
        const std::int32_t low = w0 * nodes[p0][ch] + w1 * nodes[p1][ch] + w2 * nodes[p2][ch] + w3 * nodes[p3][ch];
        const std::int32_t high =
            w0 * nodes[p0 + k][ch] + w1 * nodes[p1 + k][ch] + w2 * nodes[p2 + k][ch] + w3 * nodes[p3 + k][ch];
        // Scale: 16 (node) × 4096 (tetrahedron) × 4096 (black) = 2^28.
        const std::int64_t v = std::int64_t(low) * (kFractionOne - fk) + std::int64_t(high) * fk;
        d[ch] = static_cast<std::uint8_t>(std::clamp<std::int64_t>((v + (std::int64_t{1} << 27)) >> 28, 0, 255));
      }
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
