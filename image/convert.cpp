/*
 * Turns rows of several source layouts into blue, green, red pixels, and converts single colours
 * between sRGB bytes, CIE L*a*b* and YCbCr. ConvertRow calls whatever function the hook holds;
 * DefaultConvertRow picks a routine by kind: GrayToBgr, RgbToBgr, CmykInvToBgr or a per-pixel
 * loop. RgbToBgr runs an SSSE3 pass when the processor has it, then a 64-bit word pass on
 * little-endian machines, then a byte loop, each starting where the previous one stopped. CMYK
 * rows use the plain formulas, an installed transform or the profile transform, depending on the
 * colour-management setting and on whether the transform could be built.
 */
#include "image/convert.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "image/cmyk_transform.h"
#include "image/cpu_features.h"
#include "image/params.h"
#include "image/settings.h"

namespace tintavo::image {
namespace {

// Never null: SetConvertRowHook puts DefaultConvertRow back when given null, so ConvertRow calls
// through it unchecked.
TConvertRowProc gConvertRowHook = &DefaultConvertRow;
// Null until SetCmykTransform installs one; CmykInvToBgr then falls through to the profile
// transform.
TCmykToBgrProc gCmykTransform = nullptr;

constexpr double kD65X = 0.95047;
constexpr double kD65Y = 1.0;
constexpr double kD65Z = 1.08883;

// Linear light 0 … 1 to the sRGB coded value: a straight segment near black, a 1/2.4 power above
// it.
double SrgbGamma(double v) {
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

// The inverse of SrgbGamma, from a coded value back to linear light.
double SrgbLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// A 64-bit mask of whole bytes: 0xFF at each listed byte position.
constexpr std::uint64_t ByteMask(std::initializer_list<int> bytes) {
  // ORs 0xFF into each listed byte, so ByteMask({0, 3}) has bytes 0 and 3 set and all others
  // clear.
  std::uint64_t m = 0;
  for (int b : bytes) m |= std::uint64_t(0xFF) << (8 * b);
  return m;
}

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

void Store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

}  // namespace

void GrayToBgr(const std::uint8_t* s, std::uint8_t* d, int n) {
  int i = 0;
  if constexpr (kLittleEndian) {
    // Eight gray bytes become three 64-bit words of 24 bytes, each gray byte
    // repeated three times by a multiply.
    for (; i + 8 <= n; i += 8, s += 8, d += 24) {
      // A whole 8-byte load (memcpy sidesteps alignment and aliasing); byte k of g is gray pixel k
      // on a little-endian machine.
      const std::uint64_t g = Load64(s);
      const std::uint64_t g0 = g & 0xFF, g1 = (g >> 8) & 0xFF, g2 = (g >> 16) & 0xFF, g3 = (g >> 24) & 0xFF;
      const std::uint64_t g4 = (g >> 32) & 0xFF, g5 = (g >> 40) & 0xFF, g6 = (g >> 48) & 0xFF, g7 = g >> 56;
      // Each gray value is at most 0xFF, so multiplying it by a constant with 0x01 in three bytes
      // copies it into those bytes without carries. Pixel 2's three copies straddle the first two
      // words, which is why the next store starts with a bare g2.
      Store64(d, g0 * 0x0000000000010101u | g1 * 0x0000010101000000u | g2 * 0x0101000000000000u);
      Store64(d + 8, g2 | g3 * 0x0000000001010100u | g4 * 0x0001010100000000u | g5 * 0x0100000000000000u);
      Store64(d + 16, g5 * 0x0000000000000101u | g6 * 0x0000000101010000u | g7 * 0x0101010000000000u);
    }
  }
  // Finishes the last n mod 8 pixels (all of them on big-endian machines). In place, with the gray
  // bytes in the last n bytes of the row (s = d + 2n), pixel i writes up to byte 3i + 3 while the
  // next unread gray byte is at 2n + i + 1; since i ≤ n − 1 the writes never pass the input still
  // to be read, and the same holds for the 8-pixel steps while i + 8 ≤ n.
  for (; i < n; ++i, ++s, d += 3) {
    const std::uint8_t v = *s;
    d[0] = v, d[1] = v, d[2] = v;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Sixteen pixels, three 16-byte words, per step: every output word gathers
// its bytes from the input words next to it with one shuffle each, and all
// three are loaded before any is stored, so a row may be converted in place
// (a store overlapping the next load would stall each step). Returns the
// pixels done.
__attribute__((target("ssse3"))) int RgbToBgrSsse3(const std::uint8_t* s, std::uint8_t* d, int n) {
  // Index −1 (high bit set) gives 0; the parts are combined with OR.
  const __m128i aTo0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
  // Lane 15 of the first output word is the blue of pixel 5, the first byte of b.
  const __m128i bTo0 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
  const __m128i aTo1 = _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i bTo1 = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
  const __m128i cTo1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
  const __m128i bTo2 = _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i cTo2 = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
  int i = 0;
  for (; i + 16 <= n; i += 16, s += 48, d += 48) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i o0 = _mm_or_si128(_mm_shuffle_epi8(a, aTo0), _mm_shuffle_epi8(b, bTo0));
    const __m128i o1 =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, aTo1), _mm_shuffle_epi8(b, bTo1)), _mm_shuffle_epi8(c, cTo1));
    const __m128i o2 = _mm_or_si128(_mm_shuffle_epi8(b, bTo2), _mm_shuffle_epi8(c, cTo2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), o0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), o1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), o2);
  }
  // A multiple of 16; the caller handles the remaining pixels.
  return i;
}
#endif

void RgbToBgr(const std::uint8_t* s, std::uint8_t* d, int n) {
  int i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (HasSsse3()) {
    i = RgbToBgrSsse3(s, d, n);
    // Advances by the pixels done so the word and byte loops carry on from there.
    s += std::size_t(i) * 3;
    d += std::size_t(i) * 3;
  }
#endif
  if constexpr (kLittleEndian) {
    // Eight pixels are three whole 64-bit words; red and blue trade places by
    // shifting 16 bits either way, green stays, and the bytes that cross a
    // word boundary come from the neighbouring word. All three words are
    // loaded before any is stored, so a row may be converted in place.
    constexpr std::uint64_t kKeepA = ByteMask({1, 4, 7}), kDownA = ByteMask({0, 3}), kUpA = ByteMask({2, 5});
    // Green keeps its place in each word; the Down masks take the bytes that move 16 bits lower,
    // the Up masks the bytes that move 16 bits higher, and the bytes that cross a word boundary
    // are patched in separately.
    constexpr std::uint64_t kKeepB = ByteMask({2, 5}), kDownB = ByteMask({1, 4}), kUpB = ByteMask({3, 6});
    constexpr std::uint64_t kKeepC = ByteMask({0, 3, 6}), kDownC = ByteMask({2, 5}), kUpC = ByteMask({4, 7});
    for (; i + 8 <= n; i += 8, s += 24, d += 24) {
      const std::uint64_t a = Load64(s), b = Load64(s + 8), c = Load64(s + 16);
      // Byte 6 takes the blue of pixel 2, the first byte of b.
      Store64(d, (a & kKeepA) | ((a >> 16) & kDownA) | ((a << 16) & kUpA) | ((b & 0xFF) << 48));
      // Byte 0 takes the red of pixel 2 (byte 6 of a), byte 7 the blue of pixel 5 (byte 1 of c).
      Store64(d + 8, (a >> 48 & 0xFF) | (b & kKeepB) | ((b >> 16) & kDownB) | ((b << 16) & kUpB) |
                         ((c >> 8 & 0xFF) << 56));
      // Byte 1 takes the red of pixel 5, the last byte of b.
      Store64(d + 16, (c & kKeepC) | ((b >> 56) << 8) | ((c >> 16) & kDownC) | ((c << 16) & kUpC));
    }
  }
  // Byte-by-byte tail; reading all three bytes before writing keeps it correct when s and d are
  // the same row.
  for (; i < n; ++i, s += 3, d += 3) {
    const std::uint8_t r = s[0], g = s[1], b = s[2];
    d[0] = b, d[1] = g, d[2] = r;
  }
}

void PlainCmykInvToBgr(const std::uint8_t* s, std::uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 4, d += 3) {
    // Inverted ink, so k = 255 means no black. Example: (200, 100, 0, 128) gives red 200 × 128 /
    // 255 = 100, green 50, blue 0.
    const unsigned k = s[3];
    d[2] = static_cast<std::uint8_t>(s[0] * k / 255);
    d[1] = static_cast<std::uint8_t>(s[1] * k / 255);
    d[0] = static_cast<std::uint8_t>(s[2] * k / 255);
  }
}

void PlainBgrToCmykInv(const std::uint8_t* s, std::uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 3, d += 4) {
    const unsigned b = s[0], g = s[1], r = s[2];
    // The brightest channel becomes the inverted black, and the other inks are scaled so that
    // channel reaches 255. Example: blue 0, green 50, red 100 gives k = 100, then red (25500 + 50)
    // / 100 = 255, green (12750 + 50) / 100 = 128, blue 0.
    const unsigned k = std::max({r, g, b});  // inverted black: 255 − K
    // Pure black would divide by zero, so it is written directly as inks at 255 with full black.
    if (k == 0) {
      d[0] = d[1] = d[2] = 255;
      d[3] = 0;
      continue;
    }
    d[0] = static_cast<std::uint8_t>((r * 255 + k / 2) / k);
    d[1] = static_cast<std::uint8_t>((g * 255 + k / 2) / k);
    d[2] = static_cast<std::uint8_t>((b * 255 + k / 2) / k);
    d[3] = static_cast<std::uint8_t>(k);
  }
}

void SetCmykTransform(TCmykToBgrProc toBgr) { gCmykTransform = toBgr; }

void CmykInvToBgr(const std::uint8_t* cmyk, std::uint8_t* bgr, int count) {
  // With colour management off the plain formula is used. With it on, an installed transform takes
  // precedence; otherwise the profile transform is tried, and the plain formula is used only when
  // that returns false.
  if (!GlobalSettings().ColorManagementCMYK)
    PlainCmykInvToBgr(cmyk, bgr, count);
  else if (gCmykTransform != nullptr)
    gCmykTransform(cmyk, bgr, count);
  else if (!TransformCmykInvToBgr(cmyk, bgr, count))
    PlainCmykInvToBgr(cmyk, bgr, count);
}

void BgrToCmykInv(const std::uint8_t* bgr, std::uint8_t* cmyk, int count) {
  // The reverse direction has no installed replacement, only the profile transform with the plain
  // formula as fallback.
  if (!GlobalSettings().ColorManagementCMYK || !TransformBgrToCmykInv(bgr, cmyk, count))
    PlainBgrToCmykInv(bgr, cmyk, count);
}

TRGB LabToRGB(std::uint8_t lByte, std::int8_t a, std::int8_t b) {
  // The stored L byte 0 … 255 stands for L* 0 … 100. Example: 255, a = b = 0 gives fy = fx = fz =
  // 1, so XYZ equals the D65 white and every channel comes out at 255.
  const double l = lByte * 100.0 / 255.0;
  const double fy = (l + 16.0) / 116.0;
  const double fx = fy + a / 500.0;
  const double fz = fy - b / 200.0;
  auto finv = [](double t) {
    const double t3 = t * t * t;
    // Inverse of the CIE f: the cube above the 0.008856 threshold, the linear segment below it.
    return t3 > 0.008856 ? t3 : (t - 16.0 / 116.0) / 7.787;
  };
  const double x = kD65X * finv(fx);
  const double y = kD65Y * finv(fy);
  const double z = kD65Z * finv(fz);
  const double rl = 3.2406 * x - 1.5372 * y - 0.4986 * z;
  const double gl = -0.9689 * x + 1.8758 * y + 0.0415 * z;
  const double bl = 0.0557 * x - 0.2040 * y + 1.0570 * z;
  auto out = [](double v) {
    // Linear values outside 0 … 1 (colours sRGB cannot show) are clamped before the curve is
    // applied and rounded to a byte.
    const double c = std::round(SrgbGamma(std::clamp(v, 0.0, 1.0)) * 255.0);
    return static_cast<std::uint8_t>(std::clamp(c, 0.0, 255.0));
  };
  // The arguments are given blue first, in the same order as in YCbCrToRGB.
  return TRGB{out(bl), out(gl), out(rl)};
}

void RGBToLab(TRGB rgb, std::uint8_t& lOut, std::int8_t& aOut, std::int8_t& bOut) {
  const double r = SrgbLinear(rgb.r / 255.0);
  const double g = SrgbLinear(rgb.g / 255.0);
  const double b = SrgbLinear(rgb.b / 255.0);
  // XYZ is divided by the D65 white here, so f works on ratios to the white.
  const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / kD65X;
  const double y = (0.2126 * r + 0.7152 * g + 0.0722 * b) / kD65Y;
  const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / kD65Z;
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  const double l = 116.0 * f(y) - 16.0;
  const double a = 500.0 * (f(x) - f(y));
  const double bb = 200.0 * (f(y) - f(z));
  // L* is stored scaled to 0 … 255 (L* 50 gives 127.5, rounded to 128); a* and b* are rounded and
  // clamped to a signed byte.
  lOut = static_cast<std::uint8_t>(std::clamp(std::round(l * 255.0 / 100.0), 0.0, 255.0));
  aOut = static_cast<std::int8_t>(std::clamp(std::round(a), -128.0, 127.0));
  bOut = static_cast<std::int8_t>(std::clamp(std::round(bb), -128.0, 127.0));
}

TRGB YCbCrToRGB(int y, int cb, int cr) {
  // Truncated toward zero, then clamped.
  auto t = [](double v) {
    const int i = static_cast<int>(v);
    return static_cast<std::uint8_t>(std::clamp(i, 0, 255));
  };
  // Example: Y 100 with Cr 255 gives red 100 + 1.402 × 127 = 278.05, which is truncated to 278 and
  // clamped to 255. Y 10 with Cb 0 gives blue −216.8, which is clamped to 0.
  const double r = y + 1.402 * (cr - 128);
  const double g = y - 0.34414 * (cb - 128) - 0.71414 * (cr - 128);
  const double b = y + 1.772 * (cb - 128);
  return TRGB{t(b), t(g), t(r)};
}

void DefaultConvertRow(int kind, const std::uint8_t* s, std::uint8_t* d, int n, TIOParamsVals*) {
  // Zero or negative counts write nothing.
  if (n <= 0) return;
  switch (kind) {
    case kConvertRGB:
      RgbToBgr(s, d, n);
      break;
    case kConvertBGR:
      // memmove rather than memcpy, because source and target may overlap when a row is converted
      // in place.
      std::memmove(d, s, std::size_t(n) * 3);
      break;
    case kConvertCMYKInv:
      CmykInvToBgr(s, d, n);
      break;
    case kConvertCIELab:
      for (int i = 0; i < n; ++i, s += 3, d += 3) {
        const TRGB c = LabToRGB(s[0], static_cast<std::int8_t>(s[1]), static_cast<std::int8_t>(s[2]));
        d[0] = c.b, d[1] = c.g, d[2] = c.r;
      }
      break;
    case kConvertGray8:
      GrayToBgr(s, d, n);
      break;
    case kConvertRGB48LE:
      // Only the high byte of each 16-bit word is kept; in a little-endian word that is the second
      // byte, so blue is taken from byte 5 and red from byte 1.
      for (int i = 0; i < n; ++i, s += 6, d += 3) d[0] = s[5], d[1] = s[3], d[2] = s[1];
      break;
    case kConvertRGB48BE:
      // Big-endian words hold their high byte first.
      for (int i = 0; i < n; ++i, s += 6, d += 3) d[0] = s[4], d[1] = s[2], d[2] = s[0];
      break;
    case kConvertYCbCr:
      for (int i = 0; i < n; ++i, s += 3, d += 3) {
        const TRGB c = YCbCrToRGB(s[0], s[1], s[2]);
        d[0] = c.b, d[1] = c.g, d[2] = c.r;
      }
      break;
    // Any kind not listed leaves the target untouched.
    default:
      break;
  }
}

void ConvertRow(int kind, const std::uint8_t* source, std::uint8_t* target, int count, TIOParamsVals* params) {
  gConvertRowHook(kind, source, target, count, params);
}

TConvertRowProc ConvertRowHook() { return gConvertRowHook; }
void SetConvertRowHook(TConvertRowProc hook) { gConvertRowHook = hook ? hook : &DefaultConvertRow; }

}  // namespace tintavo::image
