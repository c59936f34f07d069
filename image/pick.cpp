#include "image/pick.h"

namespace tintavo::image {

namespace {

// c ÷ 255 × 99 rounded to the nearest integer, halves to even. Done in
// integers so no floating-point rounding mode can change the answer.
int ScaleTo99(int c) {
  const int num = c * 99;
  int q = num / 255;
  const int twiceRem = 2 * (num % 255);
  if (twiceRem > 255 || (twiceRem == 255 && (q & 1) != 0)) ++q;
  return q;
}

}  // namespace

TPickResult PickColor(std::int32_t canvasColor) {
  TPickResult out;
  const auto c = static_cast<std::uint32_t>(canvasColor);
  out.Value = canvasColor;
  out.R = static_cast<int>(c & 0xFF);
  out.G = static_cast<int>((c >> 8) & 0xFF);
  out.B = static_cast<int>((c >> 16) & 0xFF);

  const int r = ScaleTo99(out.R);
  const int g = ScaleTo99(out.G);
  const int b = ScaleTo99(out.B);
  int v = r;
  if (g > v) v = g;
  if (b > v) v = b;
  int m = r;
  if (g < m) m = g;
  if (b < m) m = b;
  const int d = v - m;
  const int s = v == 0 ? 0 : d * 99 / v;
  int h = 0;
  if (s != 0) {
    // C++ division truncates towards zero, as the hue formula wants.
    if (r == v)
      h = (g - b) * 60 / d;
    else if (g == v)
      h = (b - r) * 60 / d + 120;
    else
      h = (r - g) * 60 / d + 240;
    if (h < 0) h += 360;
  }
  out.H = h;
  out.S = s;
  out.V = v;
  return out;
}

}  // namespace tintavo::image
