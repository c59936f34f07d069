#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"

namespace tintavo::image {

// One layer of a layered document as a reader returns it: its own bitmap
// (with the layer's transparency as alpha plane) placed on the canvas. The
// image view shows such layers stacked over its background; the core only
// carries them from the reader to whoever asked.
struct TIELayer {
  std::unique_ptr<TIEBitmap> Bitmap = std::make_unique<TIEBitmap>();
  // Top left corner on the canvas; may be negative or past the canvas.
  int PosX = 0;
  int PosY = 0;
  // 0 (clear) … 255 (opaque).
  int Opacity = 255;
  bool Visible = true;
  std::string Name;
  // The layer starts a clipping group rather than being clipped to the one below.
  bool ClippingBase = true;
  // A user mask of the layer before it: an 8-bit gray bitmap, hidden.
  bool IsMask = false;
};

using TIELayerList = std::vector<TIELayer>;

}  // namespace tintavo::image
