#pragma once

#include <QImage>

#include <cstdint>
#include <vector>

#include "image/device_bitmap.h"

namespace tintavo::app {

// Wraps the device bitmap's rows in a QImage without copying. The QImage is
// valid only while the device bitmap keeps its size and depth.
QImage WrapDeviceBitmap(image::TDeviceBitmap& bitmap);

// Pre-reduced copies of one image (1/2, 1/4, … of its size, each filtered
// with the triangle filter), so a repaint at any zoom below 100 % reads at
// most about four source pixels per screen pixel. Built once per image, on
// first need; levels whose total would pass half of the image buffer are
// skipped (low-depth images start at a coarser level).
class TViewPyramid {
 public:
  // Drops every level; the next Level() call rebuilds from `bitmap`.
  void Reset();
  // The level to paint from at `scale` (zoom ÷ 100, below 1), or null when
  // the full image itself is the best source. Builds missing levels.
  const QImage* LevelFor(image::TDeviceBitmap& bitmap, double scale);
  // Bytes held by the levels.
  std::int64_t Bytes() const;
  // The first level kept for a buffer of `bitsPerPixel` (1 = half size).
  static int FirstLevelFor(int bitsPerPixel);

 private:
  void Build(image::TDeviceBitmap& bitmap);

  bool built_ = false;
  int firstLevel_ = 1;
  // levels_[i] is level firstLevel_ + i.
  std::vector<QImage> levels_;
};

// Reduces `source` (any depth the device bitmap has, or an RGB32 QImage) by
// `factor` in each direction with the triangle filter; the result is RGB32,
// ceil(size ÷ factor) large.
QImage ReduceWithTriangle(image::TDeviceBitmap& source, int factor);
QImage ReduceWithTriangle(const QImage& source, int factor);

}  // namespace tintavo::app
