#pragma once

#include <cstdint>
#include <memory>

namespace tintavo::image {

// A 1- or 8-bit transparency plane handed from a reader to the loading front.
// Rows are padded to 4 bytes and stored bottom-up; a set bit or 255 is opaque.
class TIEMask {
 public:
  static constexpr int kEmptyBoxLow = 2147483647;

  int Width = 0;
  int Height = 0;
  int Depth = 1;
  int RowBytes = 0;
  int BoxLeft = kEmptyBoxLow;
  int BoxTop = kEmptyBoxLow;
  int BoxRight = 0;
  int BoxBottom = 0;
  bool AllOpaque = false;

  // Frees the old plane, zero-fills the new one, resets the box and AllOpaque.
  // False (and 0 × 0) when the plane cannot be had.
  bool Allocate(int width, int height, int bitsPerPixel);
  std::uint8_t* Plane() { return plane_.get(); }
  const std::uint8_t* Plane() const { return plane_.get(); }
  std::uint8_t* RowAddress(int row) { return plane_.get() + std::int64_t(RowBytes) * (Height - 1 - row); }
  const std::uint8_t* RowAddress(int row) const {
    return plane_.get() + std::int64_t(RowBytes) * (Height - 1 - row);
  }

  // Out-of-range coordinates are ignored (Set) or read as 0 (Get).
  void SetPixel(int x, int y, int value);
  int GetPixel(int x, int y) const;
  void Fill(int value);
  // The public fields still describe the plane that was allocated.
  bool IsConsistent() const;
  bool BoxEmpty() const { return BoxLeft > BoxRight || BoxTop > BoxBottom; }
  void UpdateBounds();
  void CheckAllOpaque();

 private:
  std::unique_ptr<std::uint8_t[]> plane_;
  std::int64_t planeBytes_ = 0;
};

}  // namespace tintavo::image
