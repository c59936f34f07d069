#pragma once
#include <cstdint>
#include <optional>
#include "image/params.h"
namespace tintavo::image {
struct TSrgbColor { std::uint8_t R = 0, G = 0, B = 0; friend bool operator==(const TSrgbColor&, const TSrgbColor&) = default; };
// The sRGB value of a buffer colour of a picture whose record carries an embedded colour profile
// (or PNG colour chunks turned into one); nothing when the record carries none or the profile was rejected.
std::optional<TSrgbColor> ToSrgb(const TIOParamsVals& params, std::uint8_t r, std::uint8_t g, std::uint8_t b);
}
