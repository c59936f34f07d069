#pragma once

#include <QImage>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "image/device_bitmap.h"

namespace tintavo::app {

// Wraps the device bitmap's rows in a QImage without copying. The QImage is
// valid only while the device bitmap keeps its size and depth.
QImage WrapDeviceBitmap(image::TDeviceBitmap& bitmap);

// Pre-reduced copies of one image (1/2, 1/4, … of its size, each filtered
// with the triangle filter), so a repaint at any zoom below 100 % reads at
// most about four source pixels per screen pixel. Levels whose total would
// pass half of the image buffer are never made (low-depth images start at a
// coarser level). A level is built off the window's thread when a paint
// first needs it, together with every coarser one; the finer levels in
// between are streamed through and never held, so a fitted huge picture
// costs one small copy and the window paints straight from the buffer until
// it is there.
class TViewPyramid {
 public:
  TViewPyramid() = default;
  TViewPyramid(const TViewPyramid&) = delete;
  TViewPyramid& operator=(const TViewPyramid&) = delete;
  ~TViewPyramid();

  // Stops a build in progress and drops every level.
  void Reset();
  // Stops a build in progress; the levels made so far stay.
  void Stop();
  // The level to paint from at `scale` (zoom ÷ 100), or null when the full
  // image is the source: at 1 and above, where no kept level fits, or while
  // the level is still being built. A missing level is started on a worker
  // that reads `bitmap` until it finishes or Reset() is called, then runs
  // `ready` (on the worker).
  const QImage* LevelFor(image::TDeviceBitmap& bitmap, double scale, std::function<void()> ready = {});
  // Index of the level to paint from at `scale` (1 = half size), 0 for the
  // full image.
  static int LevelIndexFor(const image::TDeviceBitmap& bitmap, double scale);
  // Waits for a build in progress and takes its levels.
  void Finish();
  // True while a worker is building.
  bool Building() const;
  // Bytes held by the levels.
  std::int64_t Bytes() const;
  // The first level kept for a buffer of `bitsPerPixel` (1 = half size).
  static int FirstLevelFor(int bitsPerPixel);

 private:
  // Moves what a finished worker made into levels_.
  void TakeFinished();

  // levels_[k] is level k (1/2^k of the size), null until built.
  std::vector<QImage> levels_;
  std::thread worker_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> running_{false};
  mutable std::mutex lock_;
  // Levels a worker finished, by index.
  std::vector<std::pair<int, QImage>> finished_;
};

// Reduces `source` (any depth the device bitmap has, or an RGB32 QImage) by
// `factor` in each direction with the triangle filter; the result is RGB32,
// ceil(size ÷ factor) large.
QImage ReduceWithTriangle(image::TDeviceBitmap& source, int factor);
QImage ReduceWithTriangle(const QImage& source, int factor);

}  // namespace tintavo::app
