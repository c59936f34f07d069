/*
 * Allocates and fills the 1-bit or 24-bit bottom-up raster. Allocate is the single place that
 * sizes the storage and resets the two-entry palette. Assign copies rows from another bitmap of
 * the same format through that path.
 */
#include "image/dib_bitmap.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tintavo::image {

bool TIEDibbitmap::Allocate(int width, int height, TIEPixelKind format) {
  pixels_.reset();
  width_ = height_ = rowBytes_ = 0;
  format_ = ieEmpty;
  // Everything is cleared first, so any refusal leaves an empty raster with no format.
  if (width < 1 || height < 1 || (format != ie1g && format != ie24RGB)) return false;
  const std::int64_t rowBytes = RowBytesFor(width, PixelKindBits(format));
  if (rowBytes > INT32_MAX) return false;
  // nothrow new turns an out-of-memory failure into a false return.
  pixels_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(rowBytes * height)]);
  if (!pixels_) return false;
  width_ = width;
  height_ = height;
  rowBytes_ = static_cast<int>(rowBytes);
  format_ = format;
  palette_[0] = TRGB{0, 0, 0};
  palette_[1] = TRGB{255, 255, 255};
  return true;
}

void TIEDibbitmap::GetPaletteEntry(int index, TRGB& entry) {
  // Out-of-range indices, and every index of a 24-bit raster (count 0), are ignored.
  if (index >= 0 && index < PaletteCount()) entry = palette_[index];
}

void TIEDibbitmap::SetPaletteEntry(int index, TColor color) {
  if (index >= 0 && index < PaletteCount()) palette_[index] = ColorToRGB(color);
}

void TIEDibbitmap::ReplacePalette(const TRGB* entries, int count) {
  for (int i = 0; i < std::min(count, PaletteCount()); ++i) palette_[i] = entries[i];
}

void TIEDibbitmap::CopyPaletteTo(TIEBaseBitmap& target) {
  // At most the two entries this raster holds are passed on; 24-bit rasters pass nothing.
  if (PaletteCount() > 0 && &target != this) ReplacePaletteOf(target, palette_, 2);
}

void TIEDibbitmap::Assign(TIEBaseBitmap& source) {
  if (&source == this) return;
  const TIEPixelKind format = source.PixelFormat() == ie1g ? ie1g : ie24RGB;
  // Any source other than ie1g or ie24RGB is ignored.
  if (source.PixelFormat() != format) return;
  if (!Allocate(source.Width(), source.Height(), format)) return;
  // Copies the shorter of the two row lengths, so a source with wider padding is never read past
  // this raster's rows.
  const std::size_t bytes = static_cast<std::size_t>(std::min(rowBytes_, source.RowBytes()));
  for (int y = 0; y < height_; ++y) std::memcpy(Scanline(y), source.Scanline(y), bytes);
}

}  // namespace tintavo::image
