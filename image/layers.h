#pragma once

#include <cstdint>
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
  // Properties a document stores for a layer that this program only keeps.
  std::vector<std::uint8_t> Properties;
  std::vector<std::uint8_t> UserData;
};

// The layers a view holds: empty for an ordinary picture. One layer is
// current (the one added last, unless set otherwise); colours are picked
// from it.
class TIELayerList : public std::vector<TIELayer> {
 public:
  int Count() const { return static_cast<int>(size()); }
  TIELayer& At(int index) { return at(static_cast<std::size_t>(index)); }
  int CurrentIndex() const { return current_ >= 0 && current_ < Count() ? current_ : Count() - 1; }
  void SetCurrent(int index) {
    if (index >= 0 && index < Count()) current_ = index;
  }
  TIELayer* Current() { return empty() ? nullptr : &At(CurrentIndex()); }
  // Appends a layer and makes it current.
  TIELayer& Add() {
    emplace_back();
    current_ = Count() - 1;
    return back();
  }
  void Clear() {
    clear();
    current_ = -1;
  }

 private:
  int current_ = -1;
};

}  // namespace tintavo::image
