#pragma once

// Compares a rendering with a picture of the same drawing made by another
// renderer: renderers round edges and place dashes differently, so a pixel
// counts as matched when a pixel of close colour lies near its place.

#include <algorithm>
#include <cstdlib>

#include "image/bitmap.h"

namespace tintavo::test {

// A part of a picture: columns left to right - 1, rows top to bottom - 1.
struct TArea {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// Share of the pixels of `a` inside `area` with no pixel of colour within
// `channelTolerance` per channel in `b` at most `reach` pixels away.
inline double UnmatchedShare(image::TIEBitmap& a, image::TIEBitmap& b, TArea area, int reach = 1,
                             int channelTolerance = 48) {
  area.Left = std::max(area.Left, 0);
  area.Top = std::max(area.Top, 0);
  area.Right = std::min(area.Right, a.Width());
  area.Bottom = std::min(area.Bottom, a.Height());
  if (area.Right <= area.Left || area.Bottom <= area.Top) return 0;
  int unmatched = 0;
  for (int y = area.Top; y < area.Bottom; ++y)
    for (int x = area.Left; x < area.Right; ++x) {
      const image::TColor c = a.GetPixelColor(x, y);
      bool found = false;
      for (int dy = -reach; dy <= reach && !found; ++dy)
        for (int dx = -reach; dx <= reach && !found; ++dx) {
          const int X = x + dx, Y = y + dy;
          if (X < 0 || Y < 0 || X >= b.Width() || Y >= b.Height()) continue;
          const image::TColor d = b.GetPixelColor(X, Y);
          found = std::abs(image::ColorRed(c) - image::ColorRed(d)) <= channelTolerance &&
                  std::abs(image::ColorGreen(c) - image::ColorGreen(d)) <= channelTolerance &&
                  std::abs(image::ColorBlue(c) - image::ColorBlue(d)) <= channelTolerance;
        }
      unmatched += !found;
    }
  return static_cast<double>(unmatched) / (static_cast<double>(area.Right - area.Left) * (area.Bottom - area.Top));
}

// The same over the whole of `a`.
inline double UnmatchedShare(image::TIEBitmap& a, image::TIEBitmap& b, int reach = 1, int channelTolerance = 48) {
  return UnmatchedShare(a, b, TArea{0, 0, a.Width(), a.Height()}, reach, channelTolerance);
}

}  // namespace tintavo::test
