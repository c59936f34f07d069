#include "io/truncation.h"

#include <algorithm>
#include <cstring>

namespace tintavo::io {

namespace {

// What Fill takes for `kind` to paint `background`: the colour itself for the
// colour kinds, its brightness for the gray ones, the first entry of a palette.
double FillValueFor(image::TIEPixelKind kind, image::TColor background) {
  const int luma = (image::ColorRed(background) * 299 + image::ColorGreen(background) * 587 +
                    image::ColorBlue(background) * 114 + 500) / 1000;
  switch (kind) {
    case image::ie1g:
      return luma >= 128 ? 1 : 0;
    case image::ie8g:
      return luma;
    case image::ie16gray:
      return luma * 257;
    case image::ie32f:
      return luma / 255.0;
    case image::ie8p:
      return 0;
    default:
      return background;
  }
}

}  // namespace

void FillMissingRows(image::TIEBitmap& bitmap, int firstRow, image::TColor background) {
  const int height = bitmap.Height();
  firstRow = std::max(firstRow, 0);
  if (firstRow >= height || bitmap.Width() <= 0) return;
  image::TIEBitmap row;
  if (!row.Allocate(bitmap.Width(), 1, bitmap.PixelFormat())) return;
  row.Fill(FillValueFor(bitmap.PixelFormat(), background));
  const auto bytes = static_cast<std::size_t>(std::min(row.RowBytes(), bitmap.RowBytes()));
  for (int y = firstRow; y < height; ++y) std::memcpy(bitmap.Scanline(y), row.Scanline(0), bytes);
}

}  // namespace tintavo::io
