#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "image/pixel_block.h"
#include "image/pixel_format.h"

namespace tintavo::image {

// The device bitmap the view paints from: 1, 8, 24 or 32 bits per pixel, rows
// padded to 4 bytes and stored top-down in one block, so a QImage can wrap
// them without copying. 1- and 8-bit rasters carry a 256-entry colour table.
class TDeviceBitmap {
 public:
  TDeviceBitmap() = default;
  TDeviceBitmap(const TDeviceBitmap&) = delete;
  TDeviceBitmap& operator=(const TDeviceBitmap&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  int BitsPerPixel() const { return bits_; }
  int RowBytes() const { return static_cast<int>(RowBytesFor(width_, bits_)); }

  // Changes the pixel depth (1, 8, 24 or 32); the pixels are not converted.
  // Returns false when the new storage cannot be had (the raster is then 0 × 0).
  bool SetBitsPerPixel(int bits);
  // Changes the size; contents are undefined afterwards. False on failure.
  bool SetSize(int width, int height);

  std::uint8_t* ScanLine(int row) { return pixels_.Data() + std::int64_t(row) * RowBytes(); }
  const std::uint8_t* ScanLine(int row) const { return pixels_.Data() + std::int64_t(row) * RowBytes(); }
  std::uint8_t* Bits() { return pixels_.Data(); }

  std::array<TRGB, 256>& ColorTable() { return table_; }
  const std::array<TRGB, 256>& ColorTable() const { return table_; }
  // The table holds entry i = (i, i, i) for every i.
  bool HasGrayRamp() const;
  void LoadGrayRamp();

  // The canvas pixel read: 0x00BBGGRR, or −1 outside the raster.
  std::int32_t CanvasPixel(int x, int y) const;

  // Bumped on every change the painter must notice (size, depth, pixels).
  std::uint64_t Generation() const { return generation_; }
  void MarkModified() { ++generation_; }

 private:
  bool Reallocate(int width, int height, int bits);

  int width_ = 0;
  int height_ = 0;
  int bits_ = 24;
  TPixelBlock pixels_;
  std::array<TRGB, 256> table_{};
  std::uint64_t generation_ = 0;
};

}  // namespace tintavo::image
