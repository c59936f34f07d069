/*
 * Measures colour difference two ways: the plain L*a*b* distance, and CIEDE2000, which first
 * stretches a* for pairs of low chroma and then weights the lightness, chroma and hue differences
 * and adds a cross term between chroma and hue. It also turns 8-bit sRGB into WCAG relative
 * luminance, two luminances into a contrast ratio, and a ratio into four pass/fail verdicts. None
 * of the functions share state.
 */
#include "image/colour_difference.h"

#include <cmath>
#include <numbers>

namespace tintavo::image {
namespace {

constexpr double kPi = std::numbers::pi;
double Radians(double degrees) { return degrees * kPi / 180.0; }
double Degrees(double radians) { return radians * 180.0 / kPi; }

// Hue angle in degrees 0 … 360; a colour without chroma has hue 0.
double HueAngle(double b, double a) {
  // The test also catches signed zeros: atan2(-0.0, -0.0) is -π, which would otherwise come out as
  // 180.
  if (a == 0 && b == 0) return 0;
  double h = Degrees(std::atan2(b, a));
  return h < 0 ? h + 360.0 : h;
}

}  // namespace

double DeltaE76(const TLab& a, const TLab& b) {
  return std::sqrt((a.L - b.L) * (a.L - b.L) + (a.A - b.A) * (a.A - b.A) + (a.B - b.B) * (a.B - b.B));
}

double DeltaE2000(const TLab& x, const TLab& y) {
  const double c1 = std::hypot(x.A, x.B), c2 = std::hypot(y.A, y.B);
  const double cMean = (c1 + c2) / 2.0;
  const double cMean7 = std::pow(cMean, 7.0);
  // Grey pairs (cMean 0) give g = 0.5, so a* is stretched by half; at cMean 25 the root is √0.5
  // and g ≈ 0.146; very vivid pairs bring g near 0.
  const double g = 0.5 * (1.0 - std::sqrt(cMean7 / (cMean7 + std::pow(25.0, 7.0))));
  const double a1 = (1.0 + g) * x.A, a2 = (1.0 + g) * y.A;
  const double cp1 = std::hypot(a1, x.B), cp2 = std::hypot(a2, y.B);
  const double hp1 = HueAngle(x.B, a1), hp2 = HueAngle(y.B, a2);

  const double dL = y.L - x.L;
  const double dC = cp2 - cp1;
  double dh = 0;
  // If either colour has no chroma its hue means nothing, so the hue difference stays 0.
  if (cp1 * cp2 != 0) {
    dh = hp2 - hp1;
    if (dh > 180.0)
      dh -= 360.0;
    else if (dh < -180.0)
      dh += 360.0;
  }
  const double dH = 2.0 * std::sqrt(cp1 * cp2) * std::sin(Radians(dh / 2.0));

  const double lMean = (x.L + y.L) / 2.0;
  const double cpMean = (cp1 + cp2) / 2.0;
  double hMean = hp1 + hp2;
  // With a zero chroma that hue is 0, so the unhalved sum is just the other colour's hue.
  if (cp1 * cp2 != 0) {
    // The mean of two hues goes the short way round the circle.
    if (std::abs(hp1 - hp2) <= 180.0)
      hMean /= 2.0;
    else
      hMean = hMean < 360.0 ? (hMean + 360.0) / 2.0 : (hMean - 360.0) / 2.0;
  }
  const double t = 1.0 - 0.17 * std::cos(Radians(hMean - 30.0)) + 0.24 * std::cos(Radians(2.0 * hMean)) +
                   0.32 * std::cos(Radians(3.0 * hMean + 6.0)) - 0.20 * std::cos(Radians(4.0 * hMean - 63.0));
  const double dTheta = 30.0 * std::exp(-((hMean - 275.0) / 25.0) * ((hMean - 275.0) / 25.0));
  const double cpMean7 = std::pow(cpMean, 7.0);
  const double rc = 2.0 * std::sqrt(cpMean7 / (cpMean7 + std::pow(25.0, 7.0)));
  const double l50 = (lMean - 50.0) * (lMean - 50.0);
  const double sl = 1.0 + 0.015 * l50 / std::sqrt(20.0 + l50);
  const double sc = 1.0 + 0.045 * cpMean;
  const double sh = 1.0 + 0.015 * cpMean * t;
  const double rt = -std::sin(Radians(2.0 * dTheta)) * rc;
  const double l = dL / sl, c = dC / sc, h = dH / sh;
  return std::sqrt(l * l + c * c + h * h + rt * c * h);
}

double RelativeLuminance(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // WCAG 2.x writes the curve's threshold as 0.03928, the sRGB standard as
  // 0.04045; no 8-bit value lies between them.
  return 0.2126 * SrgbToLinear(r / 255.0) + 0.7152 * SrgbToLinear(g / 255.0) + 0.0722 * SrgbToLinear(b / 255.0);
}

double ContrastRatio(double a, double b) {
  const double lighter = a > b ? a : b, darker = a > b ? b : a;
  // White against black gives 1.05 / 0.05 = 21.
  return (lighter + 0.05) / (darker + 0.05);
}

TContrastVerdict JudgeContrast(double ratio) {
  // The fields follow the struct's order, and AAA large text shares AA normal text's 4.5; a ratio
  // of 5 gives true, true, false, true.
  return {ratio >= 4.5, ratio >= 3.0, ratio >= 7.0, ratio >= 4.5};
}

}  // namespace tintavo::image
