#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"

namespace tintavo::image {

// One layer of a layered document: its picture and what the document keeps
// about it.
struct TIELayer {
  TIEBitmap Bitmap;
  // Where the layer sits on the document's canvas.
  int PosX = 0;
  int PosY = 0;
  bool Visible = true;
  std::string Name;
  // Properties a document stores for a layer that this program only keeps.
  std::vector<std::uint8_t> Properties;
  std::vector<std::uint8_t> UserData;
};

// The layers a view holds: empty for an ordinary picture. One layer is
// current; colours are picked from it.
class TIELayerList {
 public:
  int Count() const { return static_cast<int>(layers_.size()); }
  bool Empty() const { return layers_.empty(); }
  TIELayer& At(int index) { return *layers_.at(static_cast<std::size_t>(index)); }
  // The current layer's index, -1 when there are none.
  int CurrentIndex() const { return current_; }
  void SetCurrent(int index) {
    if (index >= 0 && index < Count()) current_ = index;
  }
  TIELayer* Current() { return current_ >= 0 && current_ < Count() ? layers_[std::size_t(current_)].get() : nullptr; }
  // Appends a layer and makes it current.
  TIELayer& Add() {
    layers_.push_back(std::make_unique<TIELayer>());
    current_ = Count() - 1;
    return *layers_.back();
  }
  void Clear() {
    layers_.clear();
    current_ = -1;
  }

 private:
  std::vector<std::unique_ptr<TIELayer>> layers_;
  int current_ = -1;
};

}  // namespace tintavo::image
