/*
 * Declares a bitmap that owns one block of rows and stores them bottom-up. Scanline maps a
 * top-down row number onto that block. The palette only applies in the 1-bit format.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "image/bitmap.h"

namespace tintavo::image {

// A plain bottom-up raster for drawing code: 1-bit (black, white) or 24-bit,
// rows padded to 4 bytes.
class TIEDibbitmap final : public TIEBaseBitmap {
 public:
  std::uint8_t* Scanline(int row) override {
    // Row 0 is the last row in memory: with height 4 it starts at 3 × rowBytes_.
    return pixels_.get() + std::int64_t(rowBytes_) * (height_ - 1 - row);
  }
  int BitCount() override { return PixelKindBits(format_); }
  int Height() override { return height_; }
  int Width() override { return width_; }
  TIEPixelKind PixelFormat() override { return format_; }
  int RowBytes() override { return rowBytes_; }
  // A 24-bit raster has no palette, so callers get null.
  TRGB* Palette() override { return format_ == ie1g ? palette_ : nullptr; }
  void GetPaletteEntry(int index, TRGB& entry) override;
  void SetPaletteEntry(int index, TColor color) override;
  int PaletteCount() override { return format_ == ie1g ? 2 : 0; }
  bool Allocate(int width, int height, TIEPixelKind format) override;
  void Assign(TIEBaseBitmap& source) override;
  void CopyPaletteTo(TIEBaseBitmap& target) override;

  std::uint8_t* Bits() { return pixels_.get(); }

 protected:
  void ReplacePalette(const TRGB* entries, int count) override;

 private:
  int width_ = 0;
  int height_ = 0;
  int rowBytes_ = 0;
  TIEPixelKind format_ = ieEmpty;
  // Black and white until Allocate resets them to the same pair.
  TRGB palette_[2] = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  std::unique_ptr<std::uint8_t[]> pixels_;
};

}  // namespace tintavo::image
