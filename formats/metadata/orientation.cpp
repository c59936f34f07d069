/*
 * Turns a bitmap, with its alpha plane, or a mask upright for an orientation value from 2 to 8.
 * Each function first copies the pixels into a snapshot. For orientations 5 to 8 it reallocates
 * the target with width and height swapped. Orient then fills every target pixel from the source
 * pixel that Source computes. Other orientation values, and bitmaps whose depth is neither 1 nor a
 * multiple of 8, are left unchanged.
 */
#include "formats/metadata/orientation.h"

#include <cstring>
#include <memory>
#include <vector>

namespace tintavo::formats {
namespace {

// Where displayed pixel (x, y) of a picture of w × h stored pixels comes from,
// for each orientation value; the displayed size is swapped for 5 … 8.
struct SourcePixel {
  int X, Y;
};

// For example, orientation 6 with w = 4 and h = 3 gives a 3 × 4 picture, and its displayed (0, 0)
// comes from stored (0, 2), the bottom-left pixel.
SourcePixel Source(int orientation, int x, int y, int w, int h) {
  switch (orientation) {
    case 2:
      return {w - 1 - x, y};
    case 3:
      return {w - 1 - x, h - 1 - y};
    case 4:
      return {x, h - 1 - y};
    case 5:
      return {y, x};
    case 6:
      return {y, h - 1 - x};
    case 7:
      return {w - 1 - y, h - 1 - x};
    case 8:
      return {w - 1 - y, x};
    default:
      return {x, y};
  }
}

// Orientations 5 to 8 exchange the axes.
bool Swaps(int orientation) { return orientation >= 5 && orientation <= 8; }

// Rows of a plane as pointers; `bits` per pixel (1 or a multiple of 8).
void Orient(const std::vector<const std::uint8_t*>& from, const std::vector<std::uint8_t*>& to, int w, int h,
            int bits, int orientation) {
  const int outW = Swaps(orientation) ? h : w;
  const int outH = Swaps(orientation) ? w : h;
  // Bytes per pixel; a 1-bit plane uses the bit path instead.
  const int bytes = bits / 8;
  for (int y = 0; y < outH; ++y) {
    std::uint8_t* row = to[static_cast<std::size_t>(y)];
    for (int x = 0; x < outW; ++x) {
      const SourcePixel s = Source(orientation, x, y, w, h);
      const std::uint8_t* src = from[static_cast<std::size_t>(s.Y)];
      if (bits == 1) {
        // Pixels are packed most significant bit first. Each target bit is set or cleared on its
        // own because eight pixels share a byte that may hold old data.
        const bool bit = (src[s.X >> 3] >> (7 - (s.X & 7))) & 1;
        const auto mask = static_cast<std::uint8_t>(0x80 >> (x & 7));
        if (bit)
          row[x >> 3] |= mask;
        else
          row[x >> 3] &= static_cast<std::uint8_t>(~mask);
      } else {
        std::memcpy(row + static_cast<std::size_t>(x) * bytes, src + static_cast<std::size_t>(s.X) * bytes,
                    static_cast<std::size_t>(bytes));
      }
    }
  }
}

}  // namespace

void ApplyOrientation(image::TIEBitmap& bitmap, int orientation) {
  if (orientation < 2 || orientation > 8 || bitmap.IsEmpty()) return;
  const int w = bitmap.Width(), h = bitmap.Height();
  const int bits = bitmap.BitCount();
  if (bits != 1 && bits % 8 != 0) return;
  // A snapshot is needed because the target rows are the bitmap's own rows, written in place when
  // the size does not change.
  image::TIEBitmap source;
  source.SetLocation(image::ieInMemory);
  source.Assign(bitmap);
  std::unique_ptr<image::TIEBitmap> alpha;
  if (bitmap.HasAlphaPlane()) {
    alpha = std::make_unique<image::TIEBitmap>();
    alpha->SetLocation(image::ieInMemory);
    alpha->Assign(*bitmap.AlphaPlane());
  }
  const int outW = Swaps(orientation) ? h : w;
  const int outH = Swaps(orientation) ? w : h;
  // Only swapped orientations reallocate, and a failed allocation leaves the bitmap as it was.
  if (Swaps(orientation) && !bitmap.Allocate(outW, outH, source.PixelFormat())) return;
  // The palette goes to the target so that indexed pixels keep their colours.
  if (source.PaletteCount() > 0) source.CopyPaletteTo(bitmap);
  std::vector<const std::uint8_t*> from(static_cast<std::size_t>(h));
  std::vector<std::uint8_t*> to(static_cast<std::size_t>(outH));
  for (int y = 0; y < h; ++y) from[static_cast<std::size_t>(y)] = source.Scanline(y);
  for (int y = 0; y < outH; ++y) to[static_cast<std::size_t>(y)] = bitmap.Scanline(y);
  Orient(from, to, w, h, bits, orientation);
  if (alpha) {
    image::TIEBitmap* plane = bitmap.AlphaPlane();
    if (plane == nullptr || !plane->Allocate(outW, outH, alpha->PixelFormat())) return;
    const int alphaBits = alpha->BitCount();
    // The same row vectors are reused to turn the alpha plane with its own depth.
    for (int y = 0; y < h; ++y) from[static_cast<std::size_t>(y)] = alpha->Scanline(y);
    for (int y = 0; y < outH; ++y) to[static_cast<std::size_t>(y)] = plane->Scanline(y);
    Orient(from, to, w, h, alphaBits, orientation);
  }
}

void ApplyOrientation(image::TIEMask& mask, int orientation) {
  if (orientation < 2 || orientation > 8 || mask.Width <= 0 || mask.Height <= 0 || mask.Plane() == nullptr) return;
  const int w = mask.Width, h = mask.Height, depth = mask.Depth;
  image::TIEMask source;
  if (!source.Allocate(w, h, depth)) return;
  // The whole plane, RowBytes × h, is copied before Allocate replaces it.
  std::memcpy(source.Plane(), mask.Plane(), static_cast<std::size_t>(mask.RowBytes) * static_cast<std::size_t>(h));
  // Saved and restored around the reallocation, because turning the mask does not change whether
  // every pixel is opaque.
  const bool allOpaque = mask.AllOpaque;
  const int outW = Swaps(orientation) ? h : w;
  const int outH = Swaps(orientation) ? w : h;
  if (!mask.Allocate(outW, outH, depth)) return;
  std::vector<const std::uint8_t*> from(static_cast<std::size_t>(h));
  std::vector<std::uint8_t*> to(static_cast<std::size_t>(outH));
  for (int y = 0; y < h; ++y) from[static_cast<std::size_t>(y)] = source.RowAddress(y);
  for (int y = 0; y < outH; ++y) to[static_cast<std::size_t>(y)] = mask.RowAddress(y);
  Orient(from, to, w, h, depth, orientation);
  mask.AllOpaque = allOpaque;
}

}  // namespace tintavo::formats
