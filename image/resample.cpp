/*
 * Resizes a bitmap in place, resizing its alpha plane separately in the same way. Each plane is
 * drawn into a new buffer of the requested size and then assigned back over the original. Drawing
 * uses nearest-pixel copying, or bilinear interpolation when filtering is asked for and the format
 * is 8-bit gray or 24-bit colour.
 */
#include "image/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace tintavo::image {
namespace {

void NearestInto(TIEBitmap& source, TIEBitmap& target) {
  const int sw = source.Width(), sh = source.Height();
  const int tw = target.Width(), th = target.Height();
  const int bits = source.BitCount();
  std::vector<int> columns(static_cast<std::size_t>(tw));
  // The column map is built once for all rows, in 64 bits: 3 source columns mapped onto 5 target
  // columns give 0, 0, 1, 1, 2.
  for (int x = 0; x < tw; ++x) columns[x] = static_cast<int>(std::int64_t(x) * sw / tw);
  for (int y = 0; y < th; ++y) {
    const std::uint8_t* in = source.Scanline(static_cast<int>(std::int64_t(y) * sh / th));
    std::uint8_t* out = target.Scanline(y);
    if (bits == 1) {
      // The target row is cleared first because bits are only ever set, never cleared.
      std::memset(out, 0, static_cast<std::size_t>(target.RowBytes()));
      for (int x = 0; x < tw; ++x)
        if (in[columns[x] >> 3] & (0x80 >> (columns[x] & 7))) out[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
    } else {
      const int bytes = bits / 8;
      for (int x = 0; x < tw; ++x) std::memcpy(out + std::size_t(x) * bytes, in + std::size_t(columns[x]) * bytes, std::size_t(bytes));
    }
  }
}

void BilinearInto(TIEBitmap& source, TIEBitmap& target, int channels) {
  const int sw = source.Width(), sh = source.Height();
  const int tw = target.Width(), th = target.Height();
  for (int y = 0; y < th; ++y) {
    // Maps pixel centres, clamped at the top edge. For 2 rows scaled to 4, fy is 0, 0.25, 0.75 and
    // 1.25, and the last row uses row 1 for both neighbours.
    const double fy = std::max(0.0, (y + 0.5) * sh / th - 0.5);
    const int y0 = std::min(static_cast<int>(fy), sh - 1);
    const int y1 = std::min(y0 + 1, sh - 1);
    const double wy = fy - y0;
    const std::uint8_t* r0 = source.Scanline(y0);
    const std::uint8_t* r1 = source.Scanline(y1);
    std::uint8_t* out = target.Scanline(y);
    for (int x = 0; x < tw; ++x) {
      const double fx = std::max(0.0, (x + 0.5) * sw / tw - 0.5);
      const int x0 = std::min(static_cast<int>(fx), sw - 1);
      const int x1 = std::min(x0 + 1, sw - 1);
      const double wx = fx - x0;
      for (int c = 0; c < channels; ++c) {
        const double top = r0[x0 * channels + c] * (1 - wx) + r0[x1 * channels + c] * wx;
        const double bottom = r1[x0 * channels + c] * (1 - wx) + r1[x1 * channels + c] * wx;
        // Rounds to the nearest value; a weighted mix of bytes stays within 0 … 255.
        out[x * channels + c] = static_cast<std::uint8_t>(std::lround(top * (1 - wy) + bottom * wy));
      }
    }
  }
}

void ResamplePlane(TIEBitmap& bitmap, int width, int height, bool filtered) {
  if (bitmap.IsEmpty() || width <= 0 || height <= 0) return;
  // Filtering first converts anything other than 8-bit gray to 24-bit colour, in place.
  if (filtered && bitmap.PixelFormat() != image::ie8g) bitmap.ChangePixelFormat(image::ie24RGB);
  TIEBitmap scaled;
  scaled.SetLocation(image::ieInMemory);
  // A failed allocation leaves the plane at its old size.
  if (!scaled.Allocate(width, height, bitmap.PixelFormat())) return;
  if (bitmap.PaletteCount() > 0) bitmap.CopyPaletteTo(scaled);
  const auto format = bitmap.PixelFormat();
  if (filtered && (format == image::ie24RGB || format == image::ie8g))
    BilinearInto(bitmap, scaled, format == image::ie8g ? 1 : 3);
  else
    NearestInto(bitmap, scaled);
  bitmap.Assign(scaled);
}

}  // namespace

void ResampleBitmap(TIEBitmap& bitmap, int width, int height, bool filtered) {
  std::unique_ptr<TIEBitmap> alpha;
  if (bitmap.HasAlphaPlane()) {
    alpha = std::make_unique<TIEBitmap>();
    alpha->SetLocation(image::ieInMemory);
    alpha->Assign(*bitmap.AlphaPlane());
    // The alpha copy is resized on its own and written back after the picture.
    ResamplePlane(*alpha, width, height, filtered);
  }
  ResamplePlane(bitmap, width, height, filtered);
  if (alpha) bitmap.AlphaPlane()->Assign(*alpha);
}

}  // namespace tintavo::image
