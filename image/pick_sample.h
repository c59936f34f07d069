#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "image/pick.h"

namespace tintavo::image {

// The canvas colour (0x00BBGGRR) at image column x, row y, or −1 where
// there is no pixel.
using TCanvasColorAt = std::function<std::int32_t(int x, int y)>;

// The mean colour of the `size` × `size` square centred on (x, y), taken
// over the pixels of the square that lie inside the image (a square at an
// edge or a corner averages fewer pixels; pixels outside never darken it).
// Each component is rounded to the nearest integer, halves up. −1 when the
// square holds no pixel at all; `size` 1 is the pixel itself.
std::int32_t SampleMean(int x, int y, int size, const TCanvasColorAt& colorAt);

// The ways a picked colour is written out for the clipboard and scripts.
enum class TPickTextFormat {
  Hex,      // "#RRGGBB"
  Rgb,      // "R, G, B"
  Decimal,  // the colour value as the read-out shows it
  Hsv,      // "H, S, V" on the read-out's scales (0…359, 0…99, 0…99)
};

std::string PickText(const TPickResult& pick, TPickTextFormat format);

}  // namespace tintavo::image
