#pragma once

#include <cstdint>

namespace tintavo::image {

// What the colour read-out shows for one canvas colour value (0x00BBGGRR, or
// −1 for "no pixel"): the value as a signed decimal, its red, green and blue
// parts, and hue, saturation and value on the read-out's 0…99 scale.
struct TPickResult {
  std::int32_t Value = 0;
  int R = 0;
  int G = 0;
  int B = 0;
  int H = 0;  // 0 … 359
  int S = 0;  // 0 … 99
  int V = 0;  // 0 … 99
  friend bool operator==(const TPickResult&, const TPickResult&) = default;
};

// The one place the read-out's numbers are computed; the window and the
// command-line tool both call it.
TPickResult PickColor(std::int32_t canvasColor);

}  // namespace tintavo::image
