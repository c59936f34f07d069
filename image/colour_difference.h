#pragma once

#include <cstdint>

#include "image/colour_spaces.h"

namespace tintavo::image {

// CIE 1976 colour difference: the distance in L*a*b*.
double DeltaE76(const TLab& a, const TLab& b);
// CIEDE2000 with the reference conditions' weights kL = kC = kH = 1.
double DeltaE2000(const TLab& a, const TLab& b);

// WCAG 2.x relative luminance of an sRGB colour (0 … 1) and the contrast
// ratio of two colours (1 … 21), lighter over darker.
double RelativeLuminance(std::uint8_t r, std::uint8_t g, std::uint8_t b);
double ContrastRatio(double luminanceA, double luminanceB);

// What WCAG 2.x makes of a contrast ratio: AA asks 4.5 for normal text and
// 3 for large text, AAA asks 7 and 4.5.
struct TContrastVerdict {
  bool AaNormal = false, AaLarge = false, AaaNormal = false, AaaLarge = false;
};
TContrastVerdict JudgeContrast(double ratio);

}  // namespace tintavo::image
