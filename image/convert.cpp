#include "image/convert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "image/params.h"
#include "image/settings.h"

namespace tintavo::image {
namespace {

TConvertRowProc gConvertRowHook = &DefaultConvertRow;
TCmykToBgrProc gCmykTransform = nullptr;

constexpr double kD65X = 0.95047;
constexpr double kD65Y = 1.0;
constexpr double kD65Z = 1.08883;

double SrgbGamma(double v) {
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

double SrgbLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

void RgbToBgr(const std::uint8_t* s, std::uint8_t* d, int n) {
  // Four pixels per step keeps the loop simple enough to vectorise.
  int i = 0;
  for (; i + 4 <= n; i += 4, s += 12, d += 12) {
    std::uint8_t t[12];
    t[0] = s[2], t[1] = s[1], t[2] = s[0];
    t[3] = s[5], t[4] = s[4], t[5] = s[3];
    t[6] = s[8], t[7] = s[7], t[8] = s[6];
    t[9] = s[11], t[10] = s[10], t[11] = s[9];
    std::memcpy(d, t, 12);
  }
  for (; i < n; ++i, s += 3, d += 3) {
    const std::uint8_t r = s[0], g = s[1], b = s[2];
    d[0] = b, d[1] = g, d[2] = r;
  }
}

void GrayToBgr(const std::uint8_t* s, std::uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, d += 3) {
    const std::uint8_t v = s[i];
    d[0] = v, d[1] = v, d[2] = v;
  }
}

}  // namespace

void PlainCmykInvToBgr(const std::uint8_t* s, std::uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 4, d += 3) {
    const unsigned k = s[3];
    d[2] = static_cast<std::uint8_t>(s[0] * k / 255);
    d[1] = static_cast<std::uint8_t>(s[1] * k / 255);
    d[0] = static_cast<std::uint8_t>(s[2] * k / 255);
  }
}

void BgrToCmykInv(const std::uint8_t* s, std::uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 3, d += 4) {
    const unsigned b = s[0], g = s[1], r = s[2];
    const unsigned k = std::max({r, g, b});  // inverted black: 255 − K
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
  if (gCmykTransform != nullptr && GlobalSettings().ColorManagementCMYK)
    gCmykTransform(cmyk, bgr, count);
  else
    PlainCmykInvToBgr(cmyk, bgr, count);
}

TRGB LabToRGB(std::uint8_t lByte, std::int8_t a, std::int8_t b) {
  const double l = lByte * 100.0 / 255.0;
  const double fy = (l + 16.0) / 116.0;
  const double fx = fy + a / 500.0;
  const double fz = fy - b / 200.0;
  auto finv = [](double t) {
    const double t3 = t * t * t;
    return t3 > 0.008856 ? t3 : (t - 16.0 / 116.0) / 7.787;
  };
  const double x = kD65X * finv(fx);
  const double y = kD65Y * finv(fy);
  const double z = kD65Z * finv(fz);
  const double rl = 3.2406 * x - 1.5372 * y - 0.4986 * z;
  const double gl = -0.9689 * x + 1.8758 * y + 0.0415 * z;
  const double bl = 0.0557 * x - 0.2040 * y + 1.0570 * z;
  auto out = [](double v) {
    const double c = std::round(SrgbGamma(std::clamp(v, 0.0, 1.0)) * 255.0);
    return static_cast<std::uint8_t>(std::clamp(c, 0.0, 255.0));
  };
  return TRGB{out(bl), out(gl), out(rl)};
}

void RGBToLab(TRGB rgb, std::uint8_t& lOut, std::int8_t& aOut, std::int8_t& bOut) {
  const double r = SrgbLinear(rgb.r / 255.0);
  const double g = SrgbLinear(rgb.g / 255.0);
  const double b = SrgbLinear(rgb.b / 255.0);
  const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / kD65X;
  const double y = (0.2126 * r + 0.7152 * g + 0.0722 * b) / kD65Y;
  const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / kD65Z;
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  const double l = 116.0 * f(y) - 16.0;
  const double a = 500.0 * (f(x) - f(y));
  const double bb = 200.0 * (f(y) - f(z));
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
  const double r = y + 1.402 * (cr - 128);
  const double g = y - 0.34414 * (cb - 128) - 0.71414 * (cr - 128);
  const double b = y + 1.772 * (cb - 128);
  return TRGB{t(b), t(g), t(r)};
}

void DefaultConvertRow(int kind, const std::uint8_t* s, std::uint8_t* d, int n, TIOParamsVals*) {
  if (n <= 0) return;
  switch (kind) {
    case kConvertRGB:
      RgbToBgr(s, d, n);
      break;
    case kConvertBGR:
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
      for (int i = 0; i < n; ++i, s += 6, d += 3) d[0] = s[5], d[1] = s[3], d[2] = s[1];
      break;
    case kConvertRGB48BE:
      for (int i = 0; i < n; ++i, s += 6, d += 3) d[0] = s[4], d[1] = s[2], d[2] = s[0];
      break;
    case kConvertYCbCr:
      for (int i = 0; i < n; ++i, s += 3, d += 3) {
        const TRGB c = YCbCrToRGB(s[0], s[1], s[2]);
        d[0] = c.b, d[1] = c.g, d[2] = c.r;
      }
      break;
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
