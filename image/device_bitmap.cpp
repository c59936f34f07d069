/*
 * Manages the pixel storage of the device bitmap. Every depth or size change passes through
 * Reallocate, which bumps the generation, drops the old pixels and takes new ones. On failure it
 * leaves a 0 × 0 raster that still has the requested depth.
 */
#include "image/device_bitmap.h"

#include <new>

namespace tintavo::image {

bool TDeviceBitmap::Reallocate(int width, int height, int bits) {
  // The generation is bumped before any check, so a failed or empty reallocation still counts as a
  // change.
  ++generation_;
  pixels_.Reset();
  width_ = 0;
  height_ = 0;
  bits_ = bits;
  // A zero or negative size is a success with no pixels.
  if (width <= 0 || height <= 0) return true;
  // Row offsets are ints: a row longer than that cannot be addressed.
  if (RowBytesFor(width, bits) > INT32_MAX) return false;
  const std::int64_t size = RowBytesFor(width, bits) * std::int64_t(height);
  if (!pixels_.Allocate(size, TPixelBlock::TFillOrder::FrontToBack)) return false;
  width_ = width;
  height_ = height;
  return true;
}

bool TDeviceBitmap::SetBitsPerPixel(int bits) {
  // Any unsupported depth is treated as 24.
  if (bits != 1 && bits != 8 && bits != 24 && bits != 32) bits = 24;
  if (bits == bits_) return true;
  if (bits == 1) {
    // A new 1-bit raster gets a black-and-white table, which CanvasPixel reads through entries 0
    // and 1.
    table_[0] = TRGB{0, 0, 0};
    table_[1] = TRGB{255, 255, 255};
  }
  return Reallocate(width_, height_, bits);
}

bool TDeviceBitmap::SetSize(int width, int height) {
  if (width == width_ && height == height_) return true;
  return Reallocate(width, height, bits_);
}

bool TDeviceBitmap::HasGrayRamp() const {
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    if (!(table_[i] == TRGB{v, v, v})) return false;
  }
  return true;
}

void TDeviceBitmap::LoadGrayRamp() {
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    table_[i] = TRGB{v, v, v};
  }
}

std::int32_t TDeviceBitmap::CanvasPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_ || !pixels_) return -1;
  const std::uint8_t* row = ScanLine(y);
  switch (bits_) {
    case 1:
      // Pixels are packed most significant bit first: x = 10 is in byte 1 under mask 0x80 >> 2.
      return static_cast<std::int32_t>(RGBToColor(table_[(row[x >> 3] & (0x80 >> (x & 7))) ? 1 : 0]));
    case 8:
      return static_cast<std::int32_t>(RGBToColor(table_[row[x]]));
    case 32: {
      const std::uint8_t* p = row + std::int64_t(x) * 4;
      return static_cast<std::int32_t>(MakeColor(p[2], p[1], p[0]));
    }
    default: {
      const std::uint8_t* p = row + std::int64_t(x) * 3;
      return static_cast<std::int32_t>(MakeColor(p[2], p[1], p[0]));
    }
  }
}

}  // namespace tintavo::image
