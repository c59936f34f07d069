/*
 * Implements the transparency plane: allocation, pixel access in 1- or 8-bit rows stored
 * bottom-up, filling, and the two summaries kept in public fields. The bounding box and AllOpaque
 * are not updated by SetPixel or Fill; a caller runs UpdateBounds and CheckAllOpaque after
 * writing.
 */
#include "image/mask.h"

#include <cstring>
#include <new>

#include "image/pixel_format.h"

namespace tintavo::image {

bool TIEMask::Allocate(int width, int height, int bitsPerPixel) {
  // Everything is reset first, so any failure below leaves a 0 × 0 mask with no plane.
  plane_.reset();
  planeBytes_ = 0;
  Width = 0;
  Height = 0;
  RowBytes = 0;
  // Any depth other than 8, such as 4 or 24, gives a 1-bit plane.
  Depth = bitsPerPixel == 8 ? 8 : 1;
  BoxLeft = BoxTop = kEmptyBoxLow;
  BoxRight = BoxBottom = 0;
  AllOpaque = false;
  if (width <= 0 || height <= 0) return false;
  const std::int64_t rowBytes = RowBytesFor(width, Depth);
  const std::int64_t size = rowBytes * height;
  // RowBytes is an int, so a wider row is refused.
  if (rowBytes > INT32_MAX) return false;
  // Uses nothrow so that an oversized plane makes Allocate return false instead of throwing.
  plane_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)]);
  if (!plane_) return false;
  // Zero means fully transparent.
  std::memset(plane_.get(), 0, static_cast<std::size_t>(size));
  planeBytes_ = size;
  Width = width;
  Height = height;
  RowBytes = static_cast<int>(rowBytes);
  return true;
}

bool TIEMask::IsConsistent() const {
  if (!plane_ || Width <= 0 || Height <= 0 || (Depth != 1 && Depth != 8)) return false;
  // Catches public fields edited after Allocate that would reach past the plane.
  return RowBytes >= RowBytesFor(Width, Depth) && std::int64_t(RowBytes) * Height <= planeBytes_;
}

void TIEMask::SetPixel(int x, int y, int value) {
  if (!plane_ || x < 0 || y < 0 || x >= Width || y >= Height) return;
  std::uint8_t* row = RowAddress(y);
  if (Depth == 1) {
    // Bits go from the most significant bit first: x = 10 is byte 1, bit 0x20.
    const auto bit = static_cast<std::uint8_t>(0x80 >> (x & 7));
    if (value != 0)
      row[x >> 3] |= bit;
    else
      row[x >> 3] &= static_cast<std::uint8_t>(~bit);
  } else {
    // Only the low byte is kept: 300 is stored as 44.
    row[x] = static_cast<std::uint8_t>(value);
  }
}

int TIEMask::GetPixel(int x, int y) const {
  if (!plane_ || x < 0 || y < 0 || x >= Width || y >= Height) return 0;
  const std::uint8_t* row = RowAddress(y);
  if (Depth == 1) return (row[x >> 3] & (0x80 >> (x & 7))) ? 1 : 0;
  return row[x];
}

void TIEMask::Fill(int value) {
  if (!plane_) return;
  const int byte = Depth == 1 ? (value != 0 ? 0xFF : 0) : (value & 0xFF);
  // Padding bytes are filled too.
  std::memset(plane_.get(), byte, std::size_t(RowBytes) * Height);
}

void TIEMask::UpdateBounds() {
  // The empty box has left and top at the maximum and right and bottom at 0, so BoxEmpty holds
  // until the first nonzero pixel moves all four.
  BoxLeft = BoxTop = kEmptyBoxLow;
  BoxRight = BoxBottom = 0;
  for (int y = 0; y < Height; ++y) {
    for (int x = 0; x < Width; ++x) {
      if (GetPixel(x, y) == 0) continue;
      if (x < BoxLeft) BoxLeft = x;
      if (x > BoxRight) BoxRight = x;
      if (y < BoxTop) BoxTop = y;
      if (y > BoxBottom) BoxBottom = y;
    }
  }
}

void TIEMask::CheckAllOpaque() {
  AllOpaque = plane_ != nullptr;
  // No plane leaves AllOpaque false. The break leaves the row loop, and the outer condition then
  // stops the scan.
  for (int y = 0; y < Height && AllOpaque; ++y)
    for (int x = 0; x < Width; ++x)
      if (GetPixel(x, y) != (Depth == 1 ? 1 : 255)) {
        AllOpaque = false;
        break;
      }
}

}  // namespace tintavo::image
